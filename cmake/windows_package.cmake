# The Windows package: `cpack` (run in build-win/) zips the staged program tree into
# package/korvane-VERSION-win64.zip, one folder that runs from wherever it is unzipped (korvane.exe
# and korvane_wsp.exe once they build here, korvane_tesk.exe, the reset tool in halden_util/halden,
# the UI in ui/browser). The programs find all of it, and their logs folder, beside the executable.
#
# korvane/ stages the UI; it is added here when the list above has not added it yet.
if(NOT TARGET korvane_ui)
  add_subdirectory(korvane)
endif()

install(DIRECTORY ${KORVANE_DIST_DIR}/ DESTINATION .
  PATTERN "logs" EXCLUDE
  PATTERN "restapi_log" EXCLUDE
  PATTERN "last_configuration.json" EXCLUDE)
# The programs are linked statically, so the package needs no MinGW runtime DLLs; their symbols
# stay in the build tree.
if(CMAKE_STRIP)
  install(CODE "
    file(GLOB_RECURSE programs \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.exe\")
    foreach(program \${programs})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${program}\")
    endforeach()
  ")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bluetooth LE development boards on USB probes: discovery, demonstrations, live streams")
set(CPACK_SYSTEM_NAME win64)
# One top folder, so that unzipping never scatters the files among others.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
