# The main program `korvane`: its entry, the UI shell helpers, and the staged UI files.

korvane_stage_data(korvane_ui ${CMAKE_SOURCE_DIR}/ui/browser ui/browser)
