# `cpack` (run in build/) makes a Debian package of the staged tree: the program under
# /opt/korvane, `korvane` on the PATH through a link in /usr/bin. An installed program writes its
# logs into the user's state folder, as /opt is not the user's to write.
install(DIRECTORY ${KORVANE_DIST_DIR}/ DESTINATION opt/korvane USE_SOURCE_PERMISSIONS
  PATTERN "logs" EXCLUDE
  PATTERN "last_configuration.json" EXCLUDE)
# The staged programs carry debug information for the developers' own runs; the package does not.
install(CODE [[
  file(GLOB programs "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/opt/korvane/korvane*"
                     "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/opt/korvane/halden_util/halden/haldenreset")
  foreach(program ${programs})
    execute_process(COMMAND strip --strip-debug ${program})
  endforeach()
]])
set(korvane_path_link ${CMAKE_BINARY_DIR}/package/korvane)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
file(CREATE_LINK /opt/korvane/korvane ${korvane_path_link} SYMBOLIC)
install(FILES ${korvane_path_link} DESTINATION usr/bin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "Korvane developers <korvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bluetooth LE development boards on USB probes: discovery, demonstrations, live streams")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
