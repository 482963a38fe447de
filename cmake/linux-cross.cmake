# Cross build of the Linux library for an ARM till with Debian's cross
# compilers, included by the toolchain file of an architecture once it has
# set CMAKE_SYSTEM_PROCESSOR and VORN_LINUX_TRIPLET. Test programs run under
# qemu-user-static with the cross toolchain's C library as their root; its
# program is named after the processor (qemu-aarch64-static, qemu-arm-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VORN_LINUX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_LINUX_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_LINUX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_LINUX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${CMAKE_SYSTEM_PROCESSOR}-static;-L;/usr/${VORN_LINUX_TRIPLET})
