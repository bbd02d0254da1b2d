# Shared compile settings and helpers for every target of the project.

add_library(korvane_options INTERFACE)
target_compile_options(korvane_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_include_directories(korvane_options INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(korvane_options INTERFACE
  KORVANE_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL)

# One sanitizer per tree: ASan with UBSan, or TSan. A fuzz tree without a sanitizer instruments
# every unit for coverage only, which is what libFuzzer needs to run fast; with ASan the fuzz
# targets are built to replay inputs under it.
if(KORVANE_SANITIZE AND KORVANE_TSAN)
  message(FATAL_ERROR "KORVANE_SANITIZE and KORVANE_TSAN need separate build trees")
endif()
if(KORVANE_SANITIZE)
  target_compile_options(korvane_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(korvane_options INTERFACE -fsanitize=address,undefined)
endif()
if(KORVANE_TSAN)
  target_compile_options(korvane_options INTERFACE -fsanitize=thread)
  target_link_options(korvane_options INTERFACE -fsanitize=thread)
endif()
if(KORVANE_SANITIZE OR KORVANE_FUZZ)
  # clang 14 cannot emit the function-type check into split coroutines (the car-access requests):
  # "Cannot represent a difference across sections".
  target_compile_options(korvane_options INTERFACE -fno-sanitize=function)
endif()

if(KORVANE_FUZZ AND NOT KORVANE_SANITIZE AND NOT KORVANE_TSAN)
  set(KORVANE_FUZZ_COVERAGE ON)
  # What -fsanitize=fuzzer-no-link turns on, spelt out: clang 14 heeds the ignore list only then.
  target_compile_options(korvane_options INTERFACE
    -fsanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table
    -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/fuzz/coverage_ignore.txt)
endif()

# lld links the many test programs in a fraction of the time of the default linker.
find_program(KORVANE_LLD ld.lld)
if(KORVANE_LLD)
  target_link_options(korvane_options INTERFACE -fuse-ld=lld)
endif()

# Precompiled headers: nlohmann/json reaches nearly every unit through common/json_text.hpp, and
# Beast makes each unit of the web layer slow. Each set is compiled once per tree, in a target of
# its own, and reused by every target that names it (korvane_pch). Only system headers go in, so a
# set never needs rebuilding.
set(korvane_pch_std
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread> <variant> <vector>)
# The libraries and programs, which all link spdlog through korvane_common.
set(KORVANE_PCH_BASE ${korvane_pch_std} <nlohmann/json.hpp> <fmt/format.h> <spdlog/logger.h>)
set(KORVANE_PCH_BEAST ${KORVANE_PCH_BASE}
  <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
# The tests; black-box ones link no spdlog, so it stays out. Tests that speak HTTP or WebSocket
# themselves take Beast too (korvane_reaches_beast picks them).
set(KORVANE_PCH_TEST ${korvane_pch_std} <nlohmann/json.hpp> <gtest/gtest.h>)
set(KORVANE_PCH_TEST_BEAST ${KORVANE_PCH_TEST}
  <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)

# The tests' own code: GCC compiles it at -Og in a third of the time -O2 takes, and it runs fast
# enough; the libraries and programs a test drives keep the tree's optimisation.
set(KORVANE_TEST_OPTIMIZE $<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<CONFIG:RelWithDebInfo,Release>>:-Og>)

# korvane_reaches_include(out regex key sources...): sets `out` to TRUE when one of the sources has
# an include line that matches `regex`, itself or through the project's headers it includes (quoted
# includes, looked up from the source tree's root and beside the includer), else FALSE. Each file's
# include lines are read once per configuration, and what a file gives for a regex is kept under
# `key`.
function(korvane_reaches_include out regex key)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending file)
    if(NOT IS_ABSOLUTE ${file})
      set(file ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endif()
    if(file IN_LIST seen OR NOT EXISTS ${file})
      continue()
    endif()
    list(APPEND seen ${file})
    get_property(read GLOBAL PROPERTY korvane_include_lines_${file} SET)
    if(NOT read)
      file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
      set(local)
      get_filename_component(here ${file} DIRECTORY)
      foreach(line IN LISTS lines)
        if(line MATCHES "\"([^\"]+)\"")
          foreach(candidate ${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1} ${here}/${CMAKE_MATCH_1})
            if(EXISTS ${candidate})
              list(APPEND local ${candidate})
            endif()
          endforeach()
        endif()
      endforeach()
      set_property(GLOBAL PROPERTY korvane_include_lines_${file} "${lines}")
      set_property(GLOBAL PROPERTY korvane_includes_${file} "${local}")
    endif()
    get_property(known GLOBAL PROPERTY korvane_${key}_${file} SET)
    if(NOT known)
      get_property(lines GLOBAL PROPERTY korvane_include_lines_${file})
      set(hit FALSE)
      foreach(line IN LISTS lines)
        if(line MATCHES "${regex}")
          set(hit TRUE)
          break()
        endif()
      endforeach()
      set_property(GLOBAL PROPERTY korvane_${key}_${file} ${hit})
    endif()
    get_property(hit GLOBAL PROPERTY korvane_${key}_${file})
    if(hit)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_property(local GLOBAL PROPERTY korvane_includes_${file})
    list(APPEND pending ${local})
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# korvane_reaches_beast(out sources...): whether one of the sources reaches Boost.Asio or Beast.
function(korvane_reaches_beast out)
  korvane_reaches_include(beast "<boost/(beast|asio)[/.>]" beast ${ARGN})
  set(${out} ${beast} PARENT_SCOPE)
endfunction()

# korvane_pch(target SET): `target` uses the precompiled set SET (base, beast, test or test_beast).
function(korvane_pch target set)
  if(NOT KORVANE_PCH)
    return()
  endif()
  set(anchor korvane_pch_${set})
  if(NOT TARGET ${anchor})
    string(TOUPPER ${set} upper)
    if(NOT DEFINED KORVANE_PCH_${upper})
      message(FATAL_ERROR "korvane_pch: no header set ${set}")
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/pch/${set}.cpp "// The unit that compiles the ${set} header set.\n")
    add_library(${anchor} OBJECT ${CMAKE_BINARY_DIR}/pch/${set}.cpp)
    target_link_libraries(${anchor} PRIVATE korvane_options nlohmann_json::nlohmann_json Threads::Threads)
    if(set MATCHES "^test")
      target_link_libraries(${anchor} PRIVATE GTest::gtest)
      target_compile_options(${anchor} PRIVATE ${KORVANE_TEST_OPTIMIZE})
    else()
      target_link_libraries(${anchor} PRIVATE spdlog::spdlog)
    endif()
    if(set MATCHES "beast")
      target_link_libraries(${anchor} PRIVATE Boost::headers)
    endif()
    target_precompile_headers(${anchor} PRIVATE ${KORVANE_PCH_${upper}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${anchor})
endfunction()

# korvane_stage(target [SUBDIR dir]): copy a built executable into the staged program tree.
function(korvane_stage target)
  cmake_parse_arguments(ARG "" "SUBDIR" "" ${ARGN})
  set(dest ${KORVANE_DIST_DIR})
  if(ARG_SUBDIR)
    set(dest ${KORVANE_DIST_DIR}/${ARG_SUBDIR})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dest}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${dest}/
    VERBATIM)
endfunction()

# korvane_stage_data(name source_dir dest_subdir): mirror a data folder into the staged tree.
function(korvane_stage_data name src dest)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${src}/*)
  add_custom_target(${name} ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${src} ${KORVANE_DIST_DIR}/${dest}
    DEPENDS ${files}
    VERBATIM)
endfunction()

# korvane_embed_text(target input header namespace function): compile the bytes of `input` into
# `target` as `std::string_view namespace::function()`, declared in `header`; rebuilt when the
# input changes.
function(korvane_embed_text target input header namespace function)
  get_filename_component(name ${input} NAME_WE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DHEADER=${header} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
