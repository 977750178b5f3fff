# The README's BIRD reload script against a running BIRD 2 and the server, in a network
# namespace of its own.
add_test(NAME roa_bird_reload_script
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/bird_reload.sh $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR})
set_tests_properties(roa_bird_reload_script PROPERTIES TIMEOUT 120)
