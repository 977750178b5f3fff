# BIND 9, Knot DNS and NSD as secondaries of the DNS listener, in a network namespace of their
# own.
add_test(NAME dns_secondaries
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/dnsserver/secondaries.sh $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR})
set_tests_properties(dns_secondaries PROPERTIES TIMEOUT 300)
