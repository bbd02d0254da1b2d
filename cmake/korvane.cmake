# Shared compile settings and helpers for every target of the project.

add_library(korvane_options INTERFACE)
target_compile_options(korvane_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_include_directories(korvane_options INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(korvane_options INTERFACE
  KORVANE_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL)

if(KORVANE_SANITIZE)
  target_compile_options(korvane_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(korvane_options INTERFACE -fsanitize=address,undefined)
endif()
if(KORVANE_FUZZ)
  target_compile_options(korvane_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(korvane_options INTERFACE -fsanitize=address,undefined)
endif()
if(KORVANE_SANITIZE OR KORVANE_FUZZ)
  # clang 14 cannot emit the function-type check into split coroutines (the car-access requests):
  # "Cannot represent a difference across sections".
  target_compile_options(korvane_options INTERFACE -fno-sanitize=function)
endif()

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
