// The simulator's platform table.
#include "platform/sim/world.h"

namespace vorn::sim {
namespace detail {

const PlatformOps sim_ops = {
    s_CreateFileA, s_CloseHandle, s_PurgeComm, s_SetupComm, s_GetCommState, s_SetCommState,
    s_GetCommTimeouts, s_SetCommTimeouts, s_CreateEventA, s_ReadFile, s_WriteFile,
    s_DeviceIoControl, s_WaitForSingleObject, s_GetOverlappedResult, s_CancelIo,
    s_SetupDiGetClassDevsA, s_SetupDiEnumDeviceInterfaces, s_SetupDiGetDeviceInterfaceDetailA,
    s_SetupDiDestroyDeviceInfoList, s_EnumPortsA, s_GetProcessHeap, s_HeapAlloc, s_HeapFree,
    s_mem_alloc, s_mem_free, s_GetLastError, s_SetLastError, s_Sleep, s_MessageBoxA,
    s_run_guarded,
};

PlatformOps g_table = sim_ops;

} // namespace detail

const PlatformOps &table() { return detail::sim_ops; }

} // namespace vorn::sim

vorn::PlatformOps &vorn::os() { return sim::detail::g_table; }
