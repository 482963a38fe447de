/* Machine-dependent JNI types for the 64-bit Windows build, where the JDK at
 * hand (a Linux one) brings none. Windows is LLP64: long stays 32 bits, so
 * jint is a long as on 32-bit Windows; jlong is 64 bits. x64 has a single
 * calling convention, so JNICALL adds nothing. JNIEXPORT adds nothing
 * either: the module-definition file is the library's only export list. */
#ifndef VORN_BRIDGE_JNI_MD_H
#define VORN_BRIDGE_JNI_MD_H

#define JNIEXPORT
#define JNIIMPORT
#define JNICALL

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
