# Import libraries for callers of VornUSBComm.dll, and what `cmake --install`
# lays out for them. On 32-bit Windows a C or C++ caller's compiler references
# the decorated stdcall names (PMOpenPort@8); the DLL exports them undecorated.
# Both import libraries come from VornUSBComm-import.def with --kill-at, which
# maps one to the other. 64-bit Windows has one calling convention and no
# decoration: there both come from VornUSBComm.def itself.
#   libVornUSBComm.dll.a  MinGW (GNU dlltool)
#   VornUSBComm.lib       MSVC-style linkers (llvm-dlltool, short import format)
# Before either is made, the build checks the decorated list against the
# export list and against the names the compiler emits for the prototypes.
#
# vorn_import: in-tree callers link this (the MinGW import library, the
# source tree's headers; it builds the DLL and the import libraries first).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(VORN_IMPORT_DEF ${CMAKE_SOURCE_DIR}/VornUSBComm.def)
    set(_vorn_decorated FALSE)
    set(_vorn_gnu_dlltool x86_64-w64-mingw32-dlltool)
    set(_vorn_llvm_machine i386:x86-64)
else()
    set(VORN_IMPORT_DEF ${CMAKE_SOURCE_DIR}/cmake/VornUSBComm-import.def)
    set(_vorn_decorated TRUE)
    set(_vorn_gnu_dlltool i686-w64-mingw32-dlltool)
    set(_vorn_llvm_machine i386)
endif()
set(VORN_IMPLIB_MINGW ${CMAKE_BINARY_DIR}/libVornUSBComm.dll.a)
set(VORN_IMPLIB_MSVC ${CMAKE_BINARY_DIR}/VornUSBComm.lib)

if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL ${_vorn_gnu_dlltool})
endif()
find_program(VORN_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
foreach(tool CMAKE_DLLTOOL VORN_LLVM_DLLTOOL)
    if(NOT ${tool})
        message(FATAL_ERROR "${tool} not found (${_vorn_gnu_dlltool}, llvm-dlltool-14): bash scripts/install-deps.sh")
    endif()
endforeach()

# An object whose undefined symbols are the decorated names of every export.
add_library(vorn_import_names OBJECT ${CMAKE_SOURCE_DIR}/cmake/import_names.c)
target_include_directories(vorn_import_names PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(vorn_import_names PRIVATE vorn_jni)

set(_vorn_import_checked ${CMAKE_BINARY_DIR}/import-def.checked)
add_custom_command(
    OUTPUT ${_vorn_import_checked}
    COMMAND ${CMAKE_COMMAND}
            -DEXPORT_DEF=${CMAKE_SOURCE_DIR}/VornUSBComm.def
            -DIMPORT_DEF=${VORN_IMPORT_DEF}
            -DNAMES_OBJECT=$<TARGET_OBJECTS:vorn_import_names>
            -DNM=${CMAKE_NM}
            -DSTAMP=${_vorn_import_checked}
            -DDECORATED=${_vorn_decorated}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_import_def.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/VornUSBComm.def ${VORN_IMPORT_DEF}
            ${CMAKE_SOURCE_DIR}/cmake/check_import_def.cmake
            vorn_import_names $<TARGET_OBJECTS:vorn_import_names>
    COMMENT "Checking VornUSBComm-import.def against VornUSBComm.def and the prototypes")

add_custom_command(
    OUTPUT ${VORN_IMPLIB_MINGW} ${VORN_IMPLIB_MSVC}
    COMMAND ${CMAKE_DLLTOOL} -d ${VORN_IMPORT_DEF} -D VornUSBComm.dll -k -l ${VORN_IMPLIB_MINGW}
    COMMAND ${VORN_LLVM_DLLTOOL} -m ${_vorn_llvm_machine} -d ${VORN_IMPORT_DEF} -D VornUSBComm.dll -k -l ${VORN_IMPLIB_MSVC}
    DEPENDS ${VORN_IMPORT_DEF} ${_vorn_import_checked}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Import libraries libVornUSBComm.dll.a and VornUSBComm.lib")
add_custom_target(vorn_import_libs ALL DEPENDS ${VORN_IMPLIB_MINGW} ${VORN_IMPLIB_MSVC})
add_dependencies(vorn_import_libs VornUSBComm)

add_library(vorn_import INTERFACE)
target_include_directories(vorn_import INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(vorn_import INTERFACE ${VORN_IMPLIB_MINGW})
# A reference the import library does not name fails the link instead of
# being bound to a near name.
target_link_options(vorn_import INTERFACE -Wl,--disable-stdcall-fixup)
add_dependencies(vorn_import vorn_import_libs)

# The installed tree: the import libraries in lib/, the DLL in bin/, and
# what every platform installs (package.cmake).
install(FILES ${VORN_IMPLIB_MINGW} ${VORN_IMPLIB_MSVC} DESTINATION lib)
install(FILES $<TARGET_FILE:VornUSBComm> DESTINATION bin)
include(${CMAKE_SOURCE_DIR}/cmake/package.cmake)
