# The Java side: compiles jpos/PortComm/USBWinComm.java into a jar and has
# javac write its JNI header, which the natives are compiled against (a
# signature that differs from the Java declaration does not compile).
# Defines the interface target vorn_jni: jni.h, the machine-dependent types,
# and the generated header.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
find_program(VORN_JAVAC javac REQUIRED)
find_program(VORN_JAR jar REQUIRED)
get_filename_component(_javac_real "${VORN_JAVAC}" REALPATH)
get_filename_component(_jdk_bin "${_javac_real}" DIRECTORY)
get_filename_component(VORN_JDK_HOME "${_jdk_bin}" DIRECTORY)
if(NOT EXISTS "${VORN_JDK_HOME}/include/jni.h")
    message(FATAL_ERROR "no jni.h under ${VORN_JDK_HOME}/include (install a JDK: bash scripts/install-deps.sh)")
endif()

set(VORN_JAVA_SOURCES ${CMAKE_SOURCE_DIR}/java/jpos/PortComm/USBWinComm.java
                      ${CMAKE_SOURCE_DIR}/java/jpos/PortComm/NativeLoader.java)
set(VORN_JAVA_OUT ${CMAKE_BINARY_DIR}/java)
set(VORN_JNI_HEADER ${VORN_JAVA_OUT}/include/jpos_PortComm_USBWinComm.h)
set(VORN_JAR_FILE ${CMAKE_BINARY_DIR}/VornUSBComm.jar)
add_custom_command(
    OUTPUT ${VORN_JNI_HEADER} ${VORN_JAR_FILE}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VORN_JAVA_OUT}/classes
    COMMAND ${VORN_JAVAC} --release 8 -Xlint:-options -h ${VORN_JAVA_OUT}/include -d ${VORN_JAVA_OUT}/classes
            ${VORN_JAVA_SOURCES}
    COMMAND ${VORN_JAR} cf ${VORN_JAR_FILE} -C ${VORN_JAVA_OUT}/classes .
    DEPENDS ${VORN_JAVA_SOURCES}
    COMMENT "javac: USBWinComm.java, its JNI header and VornUSBComm.jar")
add_custom_target(vorn_java DEPENDS ${VORN_JNI_HEADER} ${VORN_JAR_FILE})

add_library(vorn_jni INTERFACE)
add_dependencies(vorn_jni vorn_java)
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_jni_md ${CMAKE_SOURCE_DIR}/bridge/jni_win64) # the JDK here brings no Windows types
elseif(WIN32)
    set(_jni_md ${CMAKE_SOURCE_DIR}/bridge/jni_win32)
else()
    set(_jni_md ${VORN_JDK_HOME}/include/linux)
endif()
target_include_directories(vorn_jni INTERFACE ${VORN_JDK_HOME}/include ${_jni_md} ${VORN_JAVA_OUT}/include)
