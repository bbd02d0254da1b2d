# The main program `korvane`: its entry, the UI shell helpers, and the staged UI files.

if(TARGET korvane_web AND TARGET korvane_startup AND TARGET korvane_demo_ws)
  add_library(korvane_app STATIC
    korvane_ui.cpp
    korvane_launch.cpp
    korvane_restapi.cpp)
  target_link_libraries(korvane_app PUBLIC korvane_web korvane_startup korvane_common korvane_options
    korvane_halden_util korvane_ble_device korvane_ble_wire korvane_tesk_lib)

  add_executable(korvane korvane.cpp)
  target_link_libraries(korvane PRIVATE korvane_app korvane_demo_ws)
  korvane_stage(korvane)
  # The proxy program is started from beside korvane, so staging one stages both.
  if(TARGET korvane_wsp)
    add_dependencies(korvane korvane_wsp)
  endif()
endif()

korvane_stage_data(korvane_ui ${CMAKE_SOURCE_DIR}/ui/browser ui/browser)
