# What `cmake --install` lays out on every platform beside the library
# itself: include/port/ (the public header and the types it uses),
# lib/cmake/VornUSBComm/ (the package config and its version file),
# share/java/ (the jar). On Windows the DLL and its import libraries come
# from import_libs.cmake; on Linux the library and its links go to lib/.
include(CMakePackageConfigHelpers)
math(EXPR VORN_PACKAGE_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
if(WIN32)
    set(VORN_PACKAGE_PLATFORM windows)
else()
    set(VORN_PACKAGE_PLATFORM linux)
    install(TARGETS VornUSBComm LIBRARY DESTINATION lib)
endif()

set(_vorn_config_dir ${CMAKE_BINARY_DIR}/package)
configure_file(${CMAKE_SOURCE_DIR}/cmake/VornUSBCommConfig.cmake.in
    ${_vorn_config_dir}/VornUSBCommConfig.cmake @ONLY)
# A consumer of another pointer size is turned away: it could not load the
# library.
write_basic_package_version_file(${_vorn_config_dir}/VornUSBCommConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

install(FILES ${CMAKE_SOURCE_DIR}/include/port/port_api.h ${CMAKE_SOURCE_DIR}/include/port/win_types.h
    DESTINATION include/port)
install(FILES ${_vorn_config_dir}/VornUSBCommConfig.cmake ${_vorn_config_dir}/VornUSBCommConfigVersion.cmake
    DESTINATION lib/cmake/VornUSBComm)
install(FILES ${VORN_JAR_FILE} DESTINATION share/java)
