# Real RTR clients against the cache: rtrdump (StayRTR's client) at every protocol version,
# BIRD 2's rpki protocol, incremental update included, and OpenBGPD, inside a private network
# namespace.
add_test(NAME rtr_clients
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/rtr/rtr_clients.sh $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR})
set_tests_properties(rtr_clients PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
