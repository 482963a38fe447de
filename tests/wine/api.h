// The DLL's exports (the PM functions and the Java natives), called through
// GetProcAddress pointers. On 32-bit Windows every call goes through the
// stdcall thunk (stdcall_thunk.S), which checks that the callee removed
// exactly its arguments from the stack and fails the current case if ESP
// moved. 64-bit Windows has one calling convention, which a call through a
// pointer typed from the argument count makes exactly.
#ifndef VORN_TESTS_WINE_API_H
#define VORN_TESTS_WINE_API_H

#include <windows.h>

#include <jni.h>

#include <cstdint>

#if defined(__i386__)
// result_high (may be NULL) receives EDX: the upper half of a 64-bit result.
extern "C" int vorn_stdcall_thunk(const void *fn, const uintptr_t *args, DWORD count, DWORD *result,
                                  DWORD *result_high);
#endif

namespace wt {

// What a call returned and the thread's last-error right after it. Before
// each call the last-error is set to kErrorSentinel, so err == kErrorSentinel
// means the function left it alone.
struct Call {
    DWORD ret;
    DWORD err;
    DWORD ret_high; // the upper half of a jlong (EDX on 32-bit, RAX's upper half on 64-bit)
};
constexpr DWORD kErrorSentinel = 0x5EED0001;

// Loads the DLL and looks up every export; false (with the reason printed)
// when the DLL or any export is missing.
bool load_api(const char *dll_path);

Call pm_open(const char *name, HANDLE *handle);
Call pm_close(HANDLE handle);
Call pm_read(HANDLE handle, void *buffer, DWORD size, DWORD *count);
Call pm_write(HANDLE handle, const void *data, LONG length, DWORD *count);
Call pm_get_properties(HANDLE handle, DCB *dcb);
// The DCB by value: its 7 dwords pushed on 32-bit; the address of a copy on
// 64-bit, as that convention passes a record wider than 8 bytes.
Call pm_set_properties(HANDLE handle, const DCB &dcb);
Call pm_set_timeouts(HANDLE handle, DWORD read_interval, DWORD read_multiplier, DWORD read_constant,
                     DWORD write_multiplier, DWORD write_constant);
Call pm_set_read_timeouts(HANDLE handle, DWORD read_interval, DWORD read_multiplier, DWORD read_constant);
Call pm_set_write_timeouts(HANDLE handle, DWORD write_multiplier, DWORD write_constant);
Call pm_enumerate(char ***list, DWORD *count);
Call pm_query_status(HANDLE handle, BYTE *status, DWORD *answered);

// The natives of jpos.PortComm.USBWinComm, given a JNI environment.
Call jni_open_device(JNIEnv *env, jobject self, jstring name); // jlong: ret, ret_high
Call jni_close_device(JNIEnv *env, jobject self);
Call jni_write_data(JNIEnv *env, jobject self, jbyteArray data);
Call jni_read_data(JNIEnv *env, jobject self, jobject lock);
Call jni_query_status(JNIEnv *env, jobject self, jbyteArray status);

// free of msvcrt.dll, the C runtime the DLL allocates with (what
// PMEnumeratePorts hands out goes back through it); nullptr when it is not
// loaded.
typedef void(__cdecl *FreeFn)(void *);
FreeFn msvcrt_free();

} // namespace wt

#endif
