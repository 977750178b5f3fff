# BIRD 2 and BIRD 1 parse the ROA tables that the server answers, included into router
# configurations as operators include them. The script installs BIRD 2 or unpacks BIRD 1 when
# it can, and skips only when it cannot.
add_test(NAME roa_bird_check
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/roa/bird_check.sh $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR})
set_tests_properties(roa_bird_check PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
