# StayRTR, the RTR cache that operators feed from /api/roa/json, polls twice and gets 304 the
# second time, then takes a new commit's entries; inside a network namespace of its own.
add_test(NAME roa_stayrtr_poll
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/stayrtr_poll.sh
          $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR}/tests/fixtures/roa)
set_tests_properties(roa_stayrtr_poll PROPERTIES TIMEOUT 120)

# OpenBGPD's bgpd -n and a running bgpd over /api/roa/openbgpd; StayRTR from
# /api/roa/rpki-client.json with its staleness check on, and with -slurm /api/roa/slurm; each
# must hold the set of our RTR listener.
add_test(NAME roa_formats_clients
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/extra/roa_formats.sh $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR})
set_tests_properties(roa_formats_clients PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
