// The platform table filled with the real system calls.
#include "platform/platform.h"

#include <cstdlib>

namespace vorn {
bool win32_run_guarded(void (*fn)(void *), void *ctx); // fault_guard_win32.cpp

namespace {
void *crt_alloc(size_t size) { return std::malloc(size); }
void crt_free(void *p) { std::free(p); }

PlatformOps g_table = {
    ::CreateFileA, ::CloseHandle, ::PurgeComm, ::SetupComm, ::GetCommState, ::SetCommState,
    ::GetCommTimeouts, ::SetCommTimeouts, ::CreateEventA, ::ReadFile, ::WriteFile,
    ::DeviceIoControl, ::WaitForSingleObject, ::GetOverlappedResult, ::CancelIo,
    ::SetupDiGetClassDevsA, ::SetupDiEnumDeviceInterfaces, ::SetupDiGetDeviceInterfaceDetailA,
    ::SetupDiDestroyDeviceInfoList, ::EnumPortsA, ::GetProcessHeap, ::HeapAlloc, ::HeapFree,
    crt_alloc, crt_free, ::GetLastError, ::SetLastError, ::Sleep, ::MessageBoxA,
    win32_run_guarded,
};
} // namespace

PlatformOps &os() { return g_table; }

} // namespace vorn
