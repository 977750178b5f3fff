# The /api/events stream read by the eventsource package from npm, reconnecting with
# Last-Event-ID after the server went away; tests/events/run installs the client first
# (scripts/setup-events).
find_program(MORVANE_NODE node)
if(NOT MORVANE_NODE)
  message(STATUS "node not found: the event-stream client test is not registered")
  return()
endif()
add_test(NAME events_eventsource COMMAND ${CMAKE_SOURCE_DIR}/tests/events/run)
set_tests_properties(events_eventsource PROPERTIES
  TIMEOUT 120
  SKIP_RETURN_CODE 77
  ENVIRONMENT "MORVANE_BINARY=$<TARGET_FILE:morvane>;MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
