# The Windows build: every layer, korvane.exe, korvane_wsp.exe, korvane_tesk.exe and the reset tool
# stand-in, with the tests that run without the board simulator, and the package.
#
# The header-only libraries come from the build machine's own packages: only their folders are
# linked into one include folder, so the build machine's C library headers stay out of sight.
set(KORVANE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KORVANE_HOST_HEADERS})
foreach(dir nlohmann spdlog fmt boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${KORVANE_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${KORVANE_HOST_HEADERS})
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE ${KORVANE_HOST_HEADERS})
# spdlog and fmt compiled into each program from their headers.
target_compile_definitions(spdlog::spdlog INTERFACE FMT_HEADER_ONLY)
# Boost.Asio and Beast from their headers, for Windows 10 and later (Winsock 2 and its extensions).
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${KORVANE_HOST_HEADERS})
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# Unity builds, as in the Linux trees: each target's sources compiled in batches, so the Beast, JSON
# and logging templates are parsed, instantiated and optimised once per batch. A source whose
# names clash with another's in a batch sets SKIP_UNITY_BUILD_INCLUSION.
option(KORVANE_UNITY "Compile each target's sources in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${KORVANE_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
# windows.h defines min and max as macros, which a batch would carry into the sources after it.
# Every unit names the Windows version (not only those that link Asio), so that the precompiled
# header sets, which read it, suit every target that reuses them.
target_compile_definitions(korvane_options INTERFACE NOMINMAX _WIN32_WINNT=0x0A00)
if(KORVANE_UNITY)
  # GCC takes a batched source for a header and warns of its internal types in coroutine frames.
  target_compile_options(korvane_options INTERFACE -Wno-subobject-linkage)
endif()

# GCC 12 reports std::string copies it inlined as overlapping (a false -Wrestrict at -O2 and up).
target_compile_options(korvane_options INTERFACE -Wno-restrict)

add_subdirectory(platform)
add_subdirectory(common)
add_subdirectory(tesk)
add_subdirectory(web)
add_subdirectory(rtls)
add_subdirectory(ble_device)
add_subdirectory(startup)
add_subdirectory(halden_util)
add_subdirectory(car_access)
add_subdirectory(wsp)
add_subdirectory(tools/haldenreset)
add_subdirectory(tools/korvane_tesk)

if(KORVANE_TESTS)
  # GoogleTest from Debian's source package, built with the cross compiler.
  set(KORVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KORVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  enable_testing()
  add_subdirectory(tests)
endif()
include(cmake/windows_package.cmake)

# A source that reaches the Windows headers (itself or through the project's headers it includes)
# is compiled on its own: the full windows.h defines macros such as `interface`, `ERROR` and
# `near` that would break the sources after it in a batch. Asio's own Winsock headers are lean
# and stay batched, and so does <io.h>: the C runtime's file calls define none of those macros,
# and MinGW's own <unistd.h> includes it.
set(korvane_windows_header_regex "<(windows|winsock2|ws2tcpip|setupapi|iphlpapi|afunix|mswsock|cfgmgr32|tlhelp32|shellapi|shlobj|winbase|processthreadsapi|devguid|devpkey|initguid|direct|conio)\\.h>")
function(korvane_unbatch_windows_sources dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${source})
        set(source ${source_dir}/${source})
      endif()
      korvane_reaches_include(windows "${korvane_windows_header_regex}" windows ${source})
      if(windows)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    korvane_unbatch_windows_sources(${subdir})
  endforeach()
endfunction()
if(KORVANE_UNITY)
  korvane_unbatch_windows_sources(${CMAKE_SOURCE_DIR})
endif()
