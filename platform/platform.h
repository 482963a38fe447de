/* The operating-system services the library rests on, as one table.
 *
 * Port code never calls the operating system directly: every call goes
 * through `vorn::os()`, the table below. The win32 backend fills it with the
 * real system calls, the posix backend (Linux tills) with real Linux
 * devices, where platform/posix/posix.h says how each contract holds there,
 * and the simulator (platform/sim/sim.h) with scripted devices in virtual
 * time for the host tests.
 *
 * Contracts hold for every backend, and for a table with a slot replaced. "Last-error" is the calling thread's own
 * value (GetLastError); a slot that fails sets it unless said otherwise, a
 * slot that succeeds may leave it as it was. */
#ifndef VORN_PLATFORM_PLATFORM_H
#define VORN_PLATFORM_PLATFORM_H

#include "platform/win_defs.h"
#include "platform/net_types.h"

#include <string>

namespace vorn {

/* Every slot of the table, each named once with its signature and its
 * contract: VORN_PLATFORM_SLOTS(X) calls X(result, calling convention,
 * name, (parameters)) for each slot in order. The table below, each
 * backend's table, the recording layer's list of operations and the
 * replacement of single slots are all generated from it, so a backend fills every slot
 * with its function of the same name and a slot cannot be filled with
 * another's function of the same signature. */
#define VORN_PLATFORM_SLOTS(X) \
    /* ---- files and devices ---- */ \
\
    /* Opens a device path. Returns a handle, or INVALID_HANDLE_VALUE with \
     * last-error set (2 no such device, 5 already open without sharing). */ \
    X(HANDLE, WINAPI, CreateFileA, \
      (LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags, HANDLE tmpl)) \
    /* Releases a device handle or an event. FALSE with 6 for 0, -1 or an \
     * unknown handle. */ \
    X(BOOL, WINAPI, CloseHandle, (HANDLE h)) \
\
    /* ---- serial configuration: FALSE with last-error on a handle that is no \
     * open serial port (6 for invalid handles) ---- */ \
    X(BOOL, WINAPI, PurgeComm, (HANDLE h, DWORD flags)) \
    X(BOOL, WINAPI, SetupComm, (HANDLE h, DWORD in_queue, DWORD out_queue)) \
    X(BOOL, WINAPI, GetCommState, (HANDLE h, LPDCB dcb)) \
    X(BOOL, WINAPI, SetCommState, (HANDLE h, LPDCB dcb)) \
    X(BOOL, WINAPI, GetCommTimeouts, (HANDLE h, LPCOMMTIMEOUTS t)) \
    X(BOOL, WINAPI, SetCommTimeouts, (HANDLE h, LPCOMMTIMEOUTS t)) \
\
    /* ---- requests ---- \
     * Events: CreateEventA returns a new event or NULL with last-error. \
     * ReadFile/WriteFile set *count to 0 first (when count is given), then \
     * return TRUE when the request finished at once (count = bytes moved), or \
     * FALSE with last-error (a write refused at once moved nothing; a read \
     * that ends at once with 234 has its count in the OVERLAPPED, which a \
     * GetOverlappedResult without waiting collects); 997 (ERROR_IO_PENDING) \
     * means the request runs on and will signal ov->hEvent when it ends. A \
     * handle opened without FILE_FLAG_OVERLAPPED never reports 997: the call \
     * returns when the request has finished or failed. The OVERLAPPED, its \
     * event and the buffer must stay valid until a pending request has \
     * ended. */ \
    X(HANDLE, WINAPI, CreateEventA, (LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial, LPCSTR name)) \
    X(BOOL, WINAPI, ReadFile, (HANDLE h, LPVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov)) \
    X(BOOL, WINAPI, WriteFile, (HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov)) \
    X(BOOL, WINAPI, DeviceIoControl, \
      (HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned, LPOVERLAPPED ov)) \
    /* WAIT_OBJECT_0 when signalled within ms (INFINITE: no limit), \
     * WAIT_TIMEOUT when not, WAIT_FAILED with last-error for a bad handle. */ \
    X(DWORD, WINAPI, WaitForSingleObject, (HANDLE h, DWORD ms)) \
    /* Once the request has ended: *count = bytes it moved (also after a \
     * failure), TRUE, or FALSE with the request's code as last-error. While \
     * it runs: with wait FALSE, FALSE with 996 (ERROR_IO_INCOMPLETE); with \
     * wait TRUE, blocks until it ends. */ \
    X(BOOL, WINAPI, GetOverlappedResult, (HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait)) \
    /* Cancels the requests that the calling thread issued on h; they end \
     * with 995 (ERROR_OPERATION_ABORTED) unless they ended already, not \
     * within the call but some time after it: wait for each (a waiting \
     * GetOverlappedResult) before releasing its OVERLAPPED, event or buffer. \
     * Requests of other threads run on. */ \
    X(BOOL, WINAPI, CancelIo, (HANDLE h)) \
    /* Cancels the requests on h whatever thread issued them (ov NULL: all of \
     * them; else the one of that OVERLAPPED), a plain request that blocks \
     * another thread included: each ends with 995 and the bytes it moved, \
     * some time after the call, as after CancelIo. FALSE with 6 for an \
     * unknown handle; FALSE with 1168 (ERROR_NOT_FOUND) when none ran. */ \
    X(BOOL, WINAPI, CancelIoEx, (HANDLE h, LPOVERLAPPED ov)) \
\
    /* ---- USB device interfaces ---- \
     * GetClassDevs returns a list or INVALID_HANDLE_VALUE with last-error. \
     * EnumDeviceInterfaces fills the record for an index, FALSE with 259 \
     * past the end. GetDeviceInterfaceDetail with no block reports the size \
     * needed (FALSE, 122); with a block of that size whose cbSize is the fixed \
     * part, fills DevicePath and returns TRUE. */ \
    X(HDEVINFO, WINAPI, SetupDiGetClassDevsA, (const GUID *cls, PCSTR enumerator, HWND parent, DWORD flags)) \
    X(BOOL, WINAPI, SetupDiEnumDeviceInterfaces, \
      (HDEVINFO list, PSP_DEVINFO_DATA dev, const GUID *cls, DWORD index, PSP_DEVICE_INTERFACE_DATA data)) \
    X(BOOL, WINAPI, SetupDiGetDeviceInterfaceDetailA, \
      (HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, \
       PDWORD required, PSP_DEVINFO_DATA dev)) \
    X(BOOL, WINAPI, SetupDiDestroyDeviceInfoList, (HDEVINFO list)) \
\
    /* ---- print spooler ---- \
     * Level 2 listing of the local machine's ports into buf. *needed gets the \
     * bytes required, *returned the records written. FALSE with 122 when buf \
     * is too small (then *returned is 0). */ \
    X(BOOL, WINAPI, EnumPortsA, (LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned)) \
\
    /* ---- network: the system's TCP sockets, Winsock's calls and results ---- \
     * Socket calls that fail return SOCKET_ERROR (socket: INVALID_SOCKET) \
     * with the code in last-error, which WSAGetLastError also reads: \
     * WSAEWOULDBLOCK for a non-blocking socket that cannot go on now (a \
     * connect under way included), WSAECONNRESET/WSAECONNABORTED for a \
     * connection reset, WSAECONNREFUSED, WSAETIMEDOUT, WSAEHOSTUNREACH, \
     * WSAENETUNREACH at connect, WSAENOTSOCK for an unknown socket. A send \
     * on a broken connection fails; it never raises a signal. WSAStartup \
     * returns 0 or the code; the library calls it once per process before \
     * any other socket call. getaddrinfo returns 0 with a list for \
     * freeaddrinfo, or a non-zero code (nothing to free). */ \
    X(int, WSAAPI, WSAStartup, (WORD version, LPWSADATA data)) \
    X(int, WSAAPI, getaddrinfo, (PCSTR node, PCSTR service, const ADDRINFOA *hints, PADDRINFOA *result)) \
    X(void, WSAAPI, freeaddrinfo, (PADDRINFOA list)) \
    X(SOCKET, WSAAPI, socket, (int family, int type, int protocol)) \
    /* A socket made non-blocking (ioctlsocket FIONBIO 1) fails a connect \
     * that has not completed yet with WSAEWOULDBLOCK: WSAPoll reports it \
     * writable once it ends, and getsockopt SO_ERROR says how (0: made). */ \
    X(int, WSAAPI, connect, (SOCKET s, const struct sockaddr *address, int length)) \
    X(int, WSAAPI, ioctlsocket, (SOCKET s, long command, u_long *argument)) \
    X(int, WSAAPI, setsockopt, (SOCKET s, int level, int name, const char *value, int length)) \
    X(int, WSAAPI, getsockopt, (SOCKET s, int level, int name, char *value, int *length)) \
    /* SIO_KEEPALIVE_VALS alone (a struct tcp_keepalive in, nothing out, \
     * no OVERLAPPED): keep-alive on, its idle time and probe interval in \
     * ms; 0 or SOCKET_ERROR (WSAEINVAL for any other code). */ \
    X(int, WSAAPI, WSAIoctl, \
      (SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned, \
       LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE done)) \
    /* The bytes the system took (at least 1), or SOCKET_ERROR. */ \
    X(int, WSAAPI, send, (SOCKET s, const char *data, int length, int flags)) \
    /* The bytes read (at least 1); 0 once the far end has closed its side; \
     * SOCKET_ERROR. */ \
    X(int, WSAAPI, recv, (SOCKET s, char *buffer, int length, int flags)) \
    /* Waits up to ms (-1: no limit) until one of the sockets is ready as \
     * asked (POLLRDNORM, POLLWRNORM) or has failed (POLLERR, POLLHUP, and \
     * POLLNVAL for an unknown socket, in revents). The number ready, 0 when \
     * the time ran out, or SOCKET_ERROR. */ \
    X(int, WSAAPI, WSAPoll, (LPWSAPOLLFD sockets, ULONG count, INT ms)) \
    X(int, WSAAPI, shutdown, (SOCKET s, int how)) \
    /* Releases the socket; a call running on it in another thread ends. */ \
    X(int, WSAAPI, closesocket, (SOCKET s)) \
    X(int, WSAAPI, WSAGetLastError, (void)) \
\
    /* ---- registry, read only: results are the code (ERROR_SUCCESS, 2 no \
     * such key or value, 234 the value larger than the size given) ---- */ \
    X(LONG, WINAPI, RegOpenKeyExA, (HKEY key, LPCSTR subkey, DWORD options, REGSAM access, PHKEY result)) \
    X(LONG, WINAPI, RegQueryValueExA, \
      (HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)) \
    X(LONG, WINAPI, RegCloseKey, (HKEY key)) \
\
    /* ---- memory ---- \
     * Process heap: HeapAlloc returns a block (zeroed with HEAP_ZERO_MEMORY) \
     * or NULL; it does not set last-error. */ \
    X(HANDLE, WINAPI, GetProcessHeap, (void)) \
    X(LPVOID, WINAPI, HeapAlloc, (HANDLE heap, DWORD flags, SIZE_T size)) \
    X(BOOL, WINAPI, HeapFree, (HANDLE heap, DWORD flags, LPVOID p)) \
    /* The library's allocator: the C runtime's malloc and free (msvcrt.dll in \
     * the DLL), whose blocks callers of the port list give back with free. \
     * mem_alloc returns NULL when out of memory; mem_free(NULL) does nothing. */ \
    X(void *, , mem_alloc, (size_t size)) \
    X(void, , mem_free, (void *p)) \
\
    /* ---- thread state, time, user interface ---- */ \
    X(DWORD, WINAPI, GetLastError, (void)) \
    X(void, WINAPI, SetLastError, (DWORD code)) \
    /* Pauses the calling thread for ms. */ \
    X(void, WINAPI, Sleep, (DWORD ms)) \
    /* Milliseconds on a monotonic clock, wrapping at 2^32 (a difference of \
     * two readings is exact below 49 days). */ \
    X(DWORD, WINAPI, GetTickCount, (void)) \
    /* Shows a modal box and returns when it is closed. */ \
    X(int, WINAPI, MessageBoxA, (HWND owner, LPCSTR text, LPCSTR caption, UINT style)) \
\
    /* ---- fault guard ---- \
     * Runs fn(ctx) on the calling thread. Returns false when it returned \
     * normally, true when a fault was raised inside it (a processor fault \
     * such as an access through a bad pointer, or a raised exception); then \
     * fn was abandoned at the fault and execution resumes here. Faults \
     * raised outside fn are not caught. */ \
    X(bool, , run_guarded, (void (*fn)(void *ctx), void *ctx)) \
    VORN_PLATFORM_LINUX_SLOTS(X)

#ifdef _WIN32
#define VORN_PLATFORM_LINUX_SLOTS(X)
#else
/* Linux only: how port names reach devices there. */
#define VORN_PLATFORM_LINUX_SLOTS(X) \
    /* The port map that opens use now, as text for a technician: the file \
     * and whether it was read, each name and its path, each line that is no \
     * mapping and why, and the paths of the names the map does not cover; \
     * one line each, every line ending in a newline. Never fails. */ \
    X(std::string, , port_map_text, (void))
#endif

/* Declares a slot as a function of the enclosing namespace, and names that
 * function in a table: a backend writes
 *   VORN_PLATFORM_SLOTS(VORN_DECLARE_SLOT)
 * in its namespace and fills its table with
 *   { VORN_PLATFORM_SLOTS(VORN_SLOT_ENTRY) }. */
#define VORN_DECLARE_SLOT(result, cc, name, params) result cc name params;
#define VORN_SLOT_ENTRY(result, cc, name, params) name,

#define VORN_SLOT_MEMBER(result, cc, name, params) result(cc *name) params;
struct PlatformOps {
    VORN_PLATFORM_SLOTS(VORN_SLOT_MEMBER)
};
#undef VORN_SLOT_MEMBER

/* The table in force. Port code calls through it. */
PlatformOps &os();

} // namespace vorn

#endif
