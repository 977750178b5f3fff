# dig and kdig against the DNS listener, in a network namespace of their own.
add_test(NAME dns_clients
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/dnsserver/clients.sh $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR})
set_tests_properties(dns_clients PROPERTIES TIMEOUT 120)
