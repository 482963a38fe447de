// Small JNI helpers of the test-only native libraries.
#ifndef VORN_TESTS_JVM_JNI_HELPERS_H
#define VORN_TESTS_JVM_JNI_HELPERS_H

#include <jni.h>

#include <string>

namespace vorn::jvmtest {

// Throws a Java exception of class cls, unless one is pending already.
inline void throw_java(JNIEnv *env, const char *cls, const std::string &message) {
    if (env->ExceptionCheck()) return;
    jclass c = env->FindClass(cls);
    if (c) env->ThrowNew(c, message.c_str());
}

// The string's characters, "" for null or when they cannot be had.
inline std::string utf(JNIEnv *env, jstring s) {
    if (!s) return {};
    const char *chars = env->GetStringUTFChars(s, nullptr);
    if (!chars) return {};
    std::string out(chars);
    env->ReleaseStringUTFChars(s, chars);
    return out;
}

} // namespace vorn::jvmtest

#endif
