# The registry explorer (StaticRoot/) in Debian's chromium against the real server.
# scripts/setup-browser installs what the test needs.
find_program(MORVANE_NODE node)
if(NOT MORVANE_NODE)
  message(STATUS "node not found: the browser test is not registered")
  return()
endif()
add_test(NAME browser_explorer COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/run)
set_tests_properties(browser_explorer PROPERTIES
  TIMEOUT 300
  SKIP_RETURN_CODE 77
  ENVIRONMENT "MORVANE_BINARY=$<TARGET_FILE:morvane>;MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};MORVANE_SCREENSHOT=${CMAKE_BINARY_DIR}/explorer-object.png")
