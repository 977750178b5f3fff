# The service unit passes systemd's own check, and the Debian package that cpack makes from this
# build holds what an installation needs, is clean for lintian, and installs, upgrades and purges.
add_test(NAME packaging_systemd_unit
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/systemd_unit.sh
          $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR}/packaging/morvane.service)
set_tests_properties(packaging_systemd_unit PROPERTIES TIMEOUT 60)
add_test(NAME packaging_deb
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/deb_package.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(packaging_deb PROPERTIES TIMEOUT 120)
