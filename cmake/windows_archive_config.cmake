# cmake -DOUT=<dir> -DPROJECT_VERSION=<x.y.z> -P windows_archive_config.cmake:
# the CMake package of the Windows archive, which holds both DLLs (x86/,
# x64/): the install tree's config, and a version file that accepts either
# pointer size, each consumer getting its own half.
include(CMakePackageConfigHelpers)
string(REGEX MATCH "^[0-9]+" PROJECT_VERSION_MAJOR "${PROJECT_VERSION}")
set(VORN_PACKAGE_PLATFORM windows)
set(VORN_PACKAGE_BITS 32/64)
configure_file(${CMAKE_CURRENT_LIST_DIR}/VornUSBCommConfig.cmake.in ${OUT}/VornUSBCommConfig.cmake @ONLY)
write_basic_package_version_file(${OUT}/VornUSBCommConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
