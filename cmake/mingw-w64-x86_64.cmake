# Cross-builds 64-bit Windows programs with Debian's mingw-w64 compiler of the
# posix thread model (g++-mingw-w64-x86-64-posix: std::thread and friends on
# winpthreads), linked statically so that a program needs no DLL beside it.
# The programs run here under wine64 (Debian's wine64), which CMake puts in
# front of every test program (cmake/wine.cmake gives it its prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
find_program(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
find_program(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "${mingw_triplet}-g++-posix not found (tools/setup windows installs it)")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthreads built into every program.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Debian's wine64 puts its loader in /usr/lib/wine; the wine package adds
# wrappers on PATH.
find_program(KALP_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KALP_WINE NAMES wine64 wine)
if(KALP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KALP_WINE})
endif()
