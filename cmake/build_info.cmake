# The version (from project()) and the commit the build is made from, as a generated source file
# of the server library. The commit is read on every build and the file is rewritten only when
# its text changes, so a new commit relinks the program and rebuilds nothing else.
find_program(MORVANE_GIT git)
set(MORVANE_BUILD_INFO ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(morvane_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${MORVANE_BUILD_INFO}
          -DVERSION=${PROJECT_VERSION} -DGIT=${MORVANE_GIT}
          -P ${CMAKE_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${MORVANE_BUILD_INFO}
  VERBATIM)
target_sources(morvane_server PRIVATE ${MORVANE_BUILD_INFO})
add_dependencies(morvane_server morvane_build_info)
