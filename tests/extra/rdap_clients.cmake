# RDAP answers of the real server validated with ajv-cli against a schema written from RFC 9083
# (and the bootstrap files against RFC 9224's form), and read by the npm RDAP clients rdapper
# and node-rdap; tests/rdap-clients/run installs the pinned packages.
find_program(MORVANE_NODE node)
if(NOT MORVANE_NODE)
  message(STATUS "node not found: the RDAP client test is not registered")
  return()
endif()
add_test(NAME rdap_clients COMMAND ${CMAKE_SOURCE_DIR}/tests/rdap-clients/run)
set_tests_properties(rdap_clients PROPERTIES
  TIMEOUT 300
  SKIP_RETURN_CODE 77
  ENVIRONMENT "MORVANE_BINARY=$<TARGET_FILE:morvane>;MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
