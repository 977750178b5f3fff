# StayRTR, the RTR cache that operators feed from /api/roa/json, polls twice and gets 304 the
# second time, then takes a new commit's entries; inside a network namespace of its own.
add_test(NAME roa_stayrtr_poll
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/stayrtr_poll.sh
          $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR}/tests/fixtures/roa)
set_tests_properties(roa_stayrtr_poll PROPERTIES TIMEOUT 120)
