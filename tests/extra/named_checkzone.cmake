# BIND's zone checker reads the root zone's BIND answer, behind a synthetic SOA and root NS,
# with integrity checks that would look names up switched off and no network at all.
add_test(NAME dns_named_checkzone
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/named_checkzone.sh
          $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR}/tests/fixtures/dns)
set_tests_properties(dns_named_checkzone PROPERTIES TIMEOUT 120)
