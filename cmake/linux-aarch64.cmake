# Cross build for 64-bit ARM Linux (Debian arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VORN_LINUX_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
