// The platform table filled with the real system calls.
#include "platform/platform.h"

#include <cstdlib>

namespace vorn {
bool win32_run_guarded(void (*fn)(void *), void *ctx); // fault_guard_win32.cpp

namespace {
void *crt_alloc(size_t size) { return std::malloc(size); }
void crt_free(void *p) { std::free(p); }

// The SDK declares these with a const DCB / mutable name; adapt the types only.
BOOL WINAPI set_comm_state(HANDLE h, LPDCB dcb) { return ::SetCommState(h, dcb); }
BOOL WINAPI enum_ports(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed,
                       LPDWORD returned) {
    return ::EnumPortsA(server, level, buf, size, needed, returned);
}

PlatformOps g_table = {
    ::CreateFileA, ::CloseHandle, ::PurgeComm, ::SetupComm, ::GetCommState, set_comm_state,
    ::GetCommTimeouts, ::SetCommTimeouts, ::CreateEventA, ::ReadFile, ::WriteFile,
    ::DeviceIoControl, ::WaitForSingleObject, ::GetOverlappedResult, ::CancelIo,
    ::SetupDiGetClassDevsA, ::SetupDiEnumDeviceInterfaces, ::SetupDiGetDeviceInterfaceDetailA,
    ::SetupDiDestroyDeviceInfoList, enum_ports, ::GetProcessHeap, ::HeapAlloc, ::HeapFree,
    crt_alloc, crt_free, ::GetLastError, ::SetLastError, ::Sleep, ::MessageBoxA,
    win32_run_guarded,
};
} // namespace

PlatformOps &os() { return g_table; }

} // namespace vorn
