# Start-up services both programs share, and the program entries.

add_library(korvane_startup STATIC
  korvane_config.cpp
  program_log.cpp
  cli.cpp
  free_port.cpp)
target_link_libraries(korvane_startup PUBLIC korvane_common korvane_options)

find_package(simdjson REQUIRED)

add_library(korvane_wsp_core STATIC
  wsp/report_filter.cpp
  wsp/proxy_relay.cpp
  wsp/websocket_server_client.cpp
  wsp/wsp_resource.cpp)
target_link_libraries(korvane_wsp_core PUBLIC korvane_web korvane_startup simdjson::simdjson)

add_executable(korvane_wsp korvane_wsp.cpp)
target_link_libraries(korvane_wsp PRIVATE korvane_wsp_core)
korvane_stage(korvane_wsp)
