# GoogleTest for the test programs: GTest::gtest, GTest::gtest_main and
# (but for Windows) GTest::gmock. On the host, its packaged libraries; when
# cross-compiling (Windows, ARM Linux), its packaged sources built with the
# cross compiler.
if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest REQUIRED) # imported targets of the including directory
    return()
endif()
include_guard(GLOBAL) # the built targets are global: build them once
set(VORN_GTEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest sources for cross-built test programs")
if(NOT EXISTS ${VORN_GTEST_SOURCES}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in ${VORN_GTEST_SOURCES}: bash scripts/install-deps.sh")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
if(WIN32)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
else()
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
endif()
add_subdirectory(${VORN_GTEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
