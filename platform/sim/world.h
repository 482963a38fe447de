// The simulator's insides, shared by its files: the world (devices, open
// objects, requests, records), the lock that guards it, the helpers every
// slot uses, and the slots themselves. Tests use sim.h only.
#ifndef VORN_PLATFORM_SIM_WORLD_H
#define VORN_PLATFORM_SIM_WORLD_H

#include "platform/sim/sim.h"

#include <map>
#include <memory>
#include <mutex>

namespace vorn::sim::detail {

enum class Kind { Port, Event, List };

struct Object {
    Kind kind;
    Device *dev = nullptr;   // Port
    bool overlapped = false; // Port
    bool signalled = false;  // Event
    std::vector<UsbInterface> ifaces; // List: snapshot at creation
};

struct Request {
    Op op;
    HANDLE port, event;
    OVERLAPPED *ov;
    std::thread::id thread;
    uint64_t due;
    DWORD count, code, moved_if_cancelled;
    std::string data;
    void *buf;
    DWORD size;
    Device *dev;
    bool ended = false;
    bool cancelled = false; // ends at the next wait for it, not at once
};

struct World {
    uint64_t now = 0;
    bool recording = true;
    uintptr_t first_handle;  // every value from here to g_next_handle was handed out in this world
    size_t stale_calls = 0;
    std::vector<std::unique_ptr<Device>> devices;
    std::map<HANDLE, Object> objects;
    std::vector<Request> requests;
    std::vector<UsbInterface> usb;
    DWORD usb_list_error = 0;
    std::vector<std::string> spooler, spooler_later;
    bool spooler_change = false;
    std::vector<Call> calls;
    size_t counts[size_t(Op::Count_)] = {};
    std::multimap<Op, std::pair<size_t, DWORD>> faults;
    std::vector<Box> boxes;
    std::map<void *, size_t> mem, heap;
    std::vector<std::string> violations;
};

extern std::mutex g_mu;           // guards the world; every slot takes it
extern uintptr_t g_next_handle;   // across worlds: a handle value is never reused
extern World *g_world;            // never destroyed: tests may run until exit
extern thread_local DWORD t_last_error;
// Odd, so never one of the handed-out values (steps of 4).
inline HANDLE const heap_handle = reinterpret_cast<HANDLE>(uintptr_t(0xEA71));

inline World &w() { return *g_world; }
World *new_world();

DWORD clip(DWORD count, DWORD size);
bool injected(Call c);
HANDLE new_handle(Object o);
Object *find(HANDLE h, Kind k);
void finish(Request &r);
void settle();
void end_cancelled(HANDLE event);
Request *request_of(OVERLAPPED *ov);

// ---- the slots (devices.cpp, listings.cpp, system.cpp) ----
HANDLE WINAPI s_CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD, DWORD flags, HANDLE);
BOOL WINAPI s_CloseHandle(HANDLE h);
BOOL WINAPI s_PurgeComm(HANDLE h, DWORD flags);
BOOL WINAPI s_SetupComm(HANDLE h, DWORD in, DWORD out);
BOOL WINAPI s_GetCommState(HANDLE h, LPDCB dcb);
BOOL WINAPI s_SetCommState(HANDLE h, LPDCB dcb);
BOOL WINAPI s_GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t);
BOOL WINAPI s_SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t);
HANDLE WINAPI s_CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL initial, LPCSTR);
BOOL WINAPI s_ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov);
BOOL WINAPI s_WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov);
BOOL WINAPI s_DeviceIoControl(HANDLE h, DWORD code, LPVOID, DWORD, LPVOID out, DWORD out_size, LPDWORD returned,
                              LPOVERLAPPED ov);
DWORD WINAPI s_WaitForSingleObject(HANDLE h, DWORD ms);
BOOL WINAPI s_GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait);
BOOL WINAPI s_CancelIo(HANDLE h);
HDEVINFO WINAPI s_SetupDiGetClassDevsA(const GUID *, PCSTR, HWND, DWORD flags);
BOOL WINAPI s_SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID *cls, DWORD index,
                                          PSP_DEVICE_INTERFACE_DATA data);
BOOL WINAPI s_SetupDiGetDeviceInterfaceDetailA(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                               PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                               PDWORD required, PSP_DEVINFO_DATA);
BOOL WINAPI s_SetupDiDestroyDeviceInfoList(HDEVINFO list);
BOOL WINAPI s_EnumPortsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned);
HANDLE WINAPI s_GetProcessHeap();
LPVOID WINAPI s_HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
BOOL WINAPI s_HeapFree(HANDLE heap, DWORD, LPVOID p);
void *s_mem_alloc(size_t size);
void s_mem_free(void *p);
DWORD WINAPI s_GetLastError();
void WINAPI s_SetLastError(DWORD code);
void WINAPI s_Sleep(DWORD ms);
int WINAPI s_MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
bool s_run_guarded(void (*fn)(void *), void *ctx);

extern const PlatformOps sim_ops; // table.cpp
extern PlatformOps g_table;

} // namespace vorn::sim::detail

#endif
