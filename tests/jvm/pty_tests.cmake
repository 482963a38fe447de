# The real-JVM tests on the posix library: the same class USBWinComm loads
# libVornUSBComm.so of this build and drives pseudo-terminals standing for
# serial printers, made by the test-only natives of vorn.test.PtyControl
# (libvorn_pty_control.so). The port map the library reads is the file
# named by VORNUSBCOMM_PORTS, which PtyControl writes.
set(VORN_JAVA ${VORN_JDK_HOME}/bin/java)
set(_pty_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/java/vorn/test/Checks.java
    ${CMAKE_CURRENT_SOURCE_DIR}/java/vorn/test/PtyControl.java
    ${CMAKE_CURRENT_SOURCE_DIR}/java/vorn/test/PtyJvmTests.java)
set(_pty_classes ${CMAKE_CURRENT_BINARY_DIR}/pty_classes)
set(_pty_include ${CMAKE_CURRENT_BINARY_DIR}/pty_include)
set(_pty_header ${_pty_include}/vorn_test_PtyControl.h)
set(_pty_stamp ${CMAKE_CURRENT_BINARY_DIR}/pty_classes.stamp)

add_custom_command(
    OUTPUT ${_pty_header} ${_pty_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_pty_classes}
    COMMAND ${VORN_JAVAC} --release 8 -Xlint:all -Xlint:-options -Werror -cp ${VORN_JAR_FILE}
            -h ${_pty_include} -d ${_pty_classes} ${_pty_sources}
    COMMAND ${CMAKE_COMMAND} -E touch ${_pty_stamp}
    DEPENDS ${_pty_sources} ${VORN_JAR_FILE}
    COMMENT "javac: the real-JVM test classes on pseudo-terminals")
add_custom_target(vorn_pty_test_classes ALL DEPENDS ${_pty_header} ${_pty_stamp})
add_dependencies(vorn_pty_test_classes vorn_java)

add_library(vorn_pty_control SHARED pty_control.cpp)
target_include_directories(vorn_pty_control PRIVATE ${_pty_include} ${CMAKE_SOURCE_DIR})
target_link_libraries(vorn_pty_control PRIVATE VornUSBComm vorn_jni util)
set_target_properties(vorn_pty_control PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(vorn_pty_control vorn_pty_test_classes)

# Fails on a non-zero exit (any failed case) and on any complaint of
# -Xcheck:jni, which does not change the exit status.
add_test(NAME jvm_pty_natives
    COMMAND ${VORN_JAVA} -Xcheck:jni -cp ${VORN_JAR_FILE}:${_pty_classes}
            -Djava.library.path=${CMAKE_BINARY_DIR}:${CMAKE_CURRENT_BINARY_DIR} vorn.test.PtyJvmTests)
set_tests_properties(jvm_pty_natives PROPERTIES
    ENVIRONMENT VORNUSBCOMM_PORTS=${CMAKE_CURRENT_BINARY_DIR}/pty_ports
    FAIL_REGULAR_EXPRESSION "FATAL ERROR;WARNING"
    TIMEOUT 120)
