# Cross build for 32-bit ARM Linux, hard-float ABI (Debian armhf, ARMv7).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VORN_LINUX_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
