# The whois service through the clients its users run: the Debian whois client and bgpq4,
# inside a network namespace of their own.
add_test(NAME whois_clients_check
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/whois/clients_check.sh $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR})
set_tests_properties(whois_clients_check PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
