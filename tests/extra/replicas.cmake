# Two servers behind a private nginx on loopback, as the README's Deployment section sets them
# up: a stream of requests goes on while one server stops on SIGINT and the other moves to a new
# commit on SIGHUP; no request may fail and no answer may mix two commits.
add_test(NAME replicas_nginx
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/replicas.sh
          $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR}/tests/fixtures/roa)
set_tests_properties(replicas_nginx PROPERTIES TIMEOUT 180)
