# Cross build for 32-bit Windows with MinGW-w64 (posix threading flavour).
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
