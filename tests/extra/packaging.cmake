# The service unit passes systemd's own check, and the Debian package that cpack makes from this
# build holds what an installation needs.
add_test(NAME packaging_systemd_unit
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/extra/systemd_unit.sh
          $<TARGET_FILE:morvane> ${CMAKE_SOURCE_DIR}/packaging/morvane.service)
