# The Windows program tree beyond the lower layers: korvane/ (the shell and the UI, and korvane.exe
# once its libraries build here), added here when the list above has not added it yet.
if(NOT TARGET korvane_ui)
  add_subdirectory(korvane)
endif()
