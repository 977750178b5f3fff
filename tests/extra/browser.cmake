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
# Long lists on a generated registry of 100,000 objects, timed in the page: run alone, so that
# the other tests do not take the processor it measures.
add_test(NAME browser_large_lists
  COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/run ${CMAKE_SOURCE_DIR}/tests/browser/large_lists.test.mjs)
set_tests_properties(browser_large_lists PROPERTIES
  TIMEOUT 300
  RUN_SERIAL TRUE
  SKIP_RETURN_CODE 77
  ENVIRONMENT "MORVANE_BINARY=$<TARGET_FILE:morvane>;MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
