#include "api.h"

#include "expect.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace wt {
namespace {

// An argument as the calling convention carries it: a machine word.
typedef uintptr_t Word;

struct Export {
    const char *name;
    // Counts machine words, not C parameters: a DCB passed by value on 32-bit takes several.
    DWORD argument_words;
    FARPROC address;
};

#if defined(__i386__)
// 28 / 4 = 7, so PMSetPortProperties takes 8 words on 32-bit with the handle, and 2 on 64-bit.
constexpr DWORD kDcbWords = sizeof(DCB) / 4;
#else
constexpr DWORD kDcbWords = 1; // the address of the caller's copy
#endif

enum {
    OPEN,
    CLOSE,
    READ,
    WRITE,
    GET_PROPS,
    SET_PROPS,
    SET_TIMEOUTS,
    SET_READ_TIMEOUTS,
    SET_WRITE_TIMEOUTS,
    ENUMERATE,
    QUERY_STATUS,
    JNI_OPEN,
    JNI_CLOSE,
    JNI_WRITE,
    JNI_READ,
    JNI_QUERY
};

// The counts of the Java natives include the JNIEnv and the object that come before their own
// arguments.
Export g_exports[] = {
    {"PMOpenPort", 2, nullptr},
    {"PMClosePort", 1, nullptr},
    {"PMReadPort", 4, nullptr},
    {"PMWritePort", 4, nullptr},
    {"PMGetPortProperties", 2, nullptr},
    {"PMSetPortProperties", 1 + kDcbWords, nullptr},
    {"PMSetPortTimeOuts", 6, nullptr},
    {"PMSetReadPortTimeOuts", 4, nullptr},
    {"PMSetWritePortTimeOuts", 3, nullptr},
    {"PMEnumeratePorts", 2, nullptr},
    {"PMQueryPrinterStatus", 3, nullptr},
    {"Java_jpos_PortComm_USBWinComm_openUSBDevice", 3, nullptr},
    {"Java_jpos_PortComm_USBWinComm_closeUSBDevice", 2, nullptr},
    {"Java_jpos_PortComm_USBWinComm_writeUSBData", 3, nullptr},
    {"Java_jpos_PortComm_USBWinComm_readUSBData", 3, nullptr},
    {"Java_jpos_PortComm_USBWinComm_queryPrinterStatus", 3, nullptr},
};

template <class T> Word dw(T *p) { return reinterpret_cast<Word>(p); }

#if defined(__x86_64__)
// The first four words go in registers, the rest on the stack above the
// callee's spill area; a DWORD argument is read from its word's low half.
uint64_t call_words(FARPROC address, const Word *a, DWORD count) {
    typedef Word W;
    auto f = reinterpret_cast<void (*)()>(address); // the untyped function pointer, retyped below
    // The count picks a function type with that many word parameters, and the compiler then places
    // them as the convention demands. The table's counts run from 1 to 6 here; any other reaches
    // fail.
    switch (count) {
    case 1: return reinterpret_cast<W (*)(W)>(f)(a[0]);
    case 2: return reinterpret_cast<W (*)(W, W)>(f)(a[0], a[1]);
    case 3: return reinterpret_cast<W (*)(W, W, W)>(f)(a[0], a[1], a[2]);
    case 4: return reinterpret_cast<W (*)(W, W, W, W)>(f)(a[0], a[1], a[2], a[3]);
    case 5: return reinterpret_cast<W (*)(W, W, W, W, W)>(f)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return reinterpret_cast<W (*)(W, W, W, W, W, W)>(f)(a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    fail("no call of %lu words", count);
    return 0;
}
#endif

Call invoke(int which, const Word *args, DWORD count) {
    const Export &e = g_exports[which];
    if (count != e.argument_words) fail("%s: test passes %lu words, export takes %lu", e.name, count, e.argument_words);
    DWORD result = 0, result_high = 0;
    // Set as the last step before the call, so that a value other than the sentinel afterwards
    // comes from the call.
    SetLastError(kErrorSentinel);
#if defined(__i386__)
    int moved = vorn_stdcall_thunk(reinterpret_cast<const void *>(e.address), args, count, &result, &result_high);
    // Read at once, before fail or anything else can make a system call that changes it.
    DWORD err = GetLastError();
    if (moved != 0)
        fail("%s: ESP moved by %d bytes across the call (a stdcall callee removes its %lu argument bytes)", e.name,
             moved, count * 4);
#else
    uint64_t wide = call_words(e.address, args, count);
    DWORD err = GetLastError();
    // Splits the 64-bit result: 0x0000000100000002 gives ret 2 and ret_high 1. For an export with
    // a 32-bit result the upper half carries no meaning.
    result = DWORD(wide);
    result_high = DWORD(wide >> 32);
#endif
    return {result, err, result_high};
}

Call invoke(int which, std::initializer_list<Word> args) { return invoke(which, args.begin(), DWORD(args.size())); }

} // namespace

bool load_api(const char *dll_path) {
    HMODULE dll = LoadLibraryA(dll_path);
    if (!dll) {
        std::printf("cannot load %s: last-error %lu\n", dll_path, GetLastError());
        return false;
    }
    // The loop goes on after a missing export, so one run prints all the missing names. The DLL
    // stays loaded, because the table keeps addresses inside it.
    bool all = true;
    for (Export &e : g_exports) {
        e.address = GetProcAddress(dll, e.name);
        if (!e.address) {
            std::printf("%s does not export %s\n", dll_path, e.name);
            all = false;
        }
    }
    return all;
}

Call pm_open(const char *name, HANDLE *handle) { return invoke(OPEN, {dw(name), dw(handle)}); }
Call pm_close(HANDLE handle) { return invoke(CLOSE, {dw(handle)}); }
Call pm_read(HANDLE handle, void *buffer, DWORD size, DWORD *count) {
    return invoke(READ, {dw(handle), dw(buffer), size, dw(count)});
}
Call pm_write(HANDLE handle, const void *data, LONG length, DWORD *count) {
    return invoke(WRITE, {dw(handle), dw(data), DWORD(length), dw(count)});
}
Call pm_get_properties(HANDLE handle, DCB *dcb) { return invoke(GET_PROPS, {dw(handle), dw(dcb)}); }
Call pm_set_properties(HANDLE handle, const DCB &dcb) {
    static_assert(sizeof(DCB) == 28, "the DCB is 7 dwords");
#if defined(__i386__)
    Word args[1 + kDcbWords];
    args[0] = dw(handle);
    std::memcpy(args + 1, &dcb, sizeof dcb);
    return invoke(SET_PROPS, args, DWORD(sizeof args / sizeof args[0]));
#else
    DCB copy = dcb; // the callee's to change
    return invoke(SET_PROPS, {dw(handle), dw(&copy)});
#endif
}
Call pm_set_timeouts(HANDLE handle, DWORD read_interval, DWORD read_multiplier, DWORD read_constant,
                     DWORD write_multiplier, DWORD write_constant) {
    return invoke(SET_TIMEOUTS,
                  {dw(handle), read_interval, read_multiplier, read_constant, write_multiplier, write_constant});
}
Call pm_set_read_timeouts(HANDLE handle, DWORD read_interval, DWORD read_multiplier, DWORD read_constant) {
    return invoke(SET_READ_TIMEOUTS, {dw(handle), read_interval, read_multiplier, read_constant});
}
Call pm_set_write_timeouts(HANDLE handle, DWORD write_multiplier, DWORD write_constant) {
    return invoke(SET_WRITE_TIMEOUTS, {dw(handle), write_multiplier, write_constant});
}
Call pm_enumerate(char ***list, DWORD *count) { return invoke(ENUMERATE, {dw(list), dw(count)}); }
Call pm_query_status(HANDLE handle, BYTE *status, DWORD *answered) {
    return invoke(QUERY_STATUS, {dw(handle), dw(status), dw(answered)});
}

Call jni_open_device(JNIEnv *env, jobject self, jstring name) {
    return invoke(JNI_OPEN, {dw(env), dw(self), dw(name)});
}
Call jni_close_device(JNIEnv *env, jobject self) { return invoke(JNI_CLOSE, {dw(env), dw(self)}); }
Call jni_write_data(JNIEnv *env, jobject self, jbyteArray data) {
    return invoke(JNI_WRITE, {dw(env), dw(self), dw(data)});
}
Call jni_read_data(JNIEnv *env, jobject self, jobject lock) { return invoke(JNI_READ, {dw(env), dw(self), dw(lock)}); }
Call jni_query_status(JNIEnv *env, jobject self, jbyteArray status) {
    return invoke(JNI_QUERY, {dw(env), dw(self), dw(status)});
}

FreeFn msvcrt_free() {
    HMODULE crt = GetModuleHandleA("msvcrt.dll");
    return crt ? reinterpret_cast<FreeFn>(reinterpret_cast<void (*)()>(GetProcAddress(crt, "free"))) : nullptr;
}

} // namespace wt
