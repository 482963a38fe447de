/* Machine-dependent JNI types for the 32-bit Windows build, where the JDK at
 * hand (a Linux one) brings none: 32-bit jint, 64-bit jlong, signed jbyte,
 * and natives in the platform's stdcall convention. JNIEXPORT adds nothing:
 * the module-definition file is the library's only export list. */
#ifndef VORN_BRIDGE_JNI_MD_H
#define VORN_BRIDGE_JNI_MD_H

#define JNIEXPORT
#define JNIIMPORT
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
