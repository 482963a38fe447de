// The platform table filled with the posix backend's slots.
#include "platform/posix/posix.h"

namespace vorn {
namespace {

PlatformOps g_table = {
    posix::CreateFileA, posix::CloseHandle, posix::PurgeComm, posix::SetupComm, posix::GetCommState,
    posix::SetCommState, posix::GetCommTimeouts, posix::SetCommTimeouts, posix::CreateEventA, posix::ReadFile,
    posix::WriteFile, posix::DeviceIoControl, posix::WaitForSingleObject, posix::GetOverlappedResult,
    posix::CancelIo, posix::SetupDiGetClassDevsA, posix::SetupDiEnumDeviceInterfaces,
    posix::SetupDiGetDeviceInterfaceDetailA, posix::SetupDiDestroyDeviceInfoList, posix::EnumPortsA,
    posix::GetProcessHeap, posix::HeapAlloc, posix::HeapFree, posix::mem_alloc, posix::mem_free,
    posix::GetLastError, posix::SetLastError, posix::Sleep, posix::MessageBoxA, posix::run_guarded,
};

} // namespace

PlatformOps &os() { return g_table; }

} // namespace vorn
