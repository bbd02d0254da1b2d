# Cross-compiling for 64-bit Windows on Debian with MinGW-w64 (the POSIX thread model, for
# std::thread and std::mutex). Tests run under Wine, which serves as the emulator for ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVANE_MINGW_PREFIX}-windres)
# LLVM's archiver: binutils' took 35 s of CPU for the web layer's archive alone (its symbol index
# over objects of some 40,000 sections each), llvm-ar 0.1 s.
find_program(KORVANE_LLVM_AR NAMES llvm-ar-14 llvm-ar)
find_program(KORVANE_LLVM_RANLIB NAMES llvm-ranlib-14 llvm-ranlib)
if(KORVANE_LLVM_AR AND KORVANE_LLVM_RANLIB)
  set(CMAKE_AR ${KORVANE_LLVM_AR} CACHE FILEPATH "Archiver of the Windows build")
  set(CMAKE_RANLIB ${KORVANE_LLVM_RANLIB} CACHE FILEPATH "Index of the Windows build's archives")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The Debug build is the test stage's: debug information and full optimisation cost most of the
# compile time of the Beast and JSON templates, and -Og compiles fastest of all levels (faster than
# -O0, which emits every inline function it instantiates); without debug information the objects
# and the static links are a fraction of the size. Release stays -O3 for the package.
# Set in the cache here, since CMake appends -g to the _INIT flags of its own.
set(CMAKE_C_FLAGS_DEBUG "-Og" CACHE STRING "Flags of the Windows test build")
set(CMAKE_CXX_FLAGS_DEBUG "-Og" CACHE STRING "Flags of the Windows test build")
# One self-contained .exe each: no MinGW runtime DLLs to ship or to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
find_program(KORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_WINE})
endif()
