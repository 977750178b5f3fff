# Prometheus' own checker reads the /api/metrics answer of a server that has served requests.
add_test(NAME metrics_promtool
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/promtool.sh
          $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR}/tests/fixtures/roa)
set_tests_properties(metrics_promtool PROPERTIES TIMEOUT 120)
