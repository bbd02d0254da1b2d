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
