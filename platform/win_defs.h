/* The Windows records and constants the library and its platform backends
 * use beyond those of the public header (port/win_types.h): requests,
 * device interfaces, the spooler's port records, the heap, the message box.
 * Not installed: callers never see them.
 *
 * On Windows this is the toolchain's own headers. On Linux (the simulator,
 * the posix backend) it is a small set of definitions of our own with the
 * same field names, sufficient for what the library uses. */
#ifndef VORN_PLATFORM_WIN_DEFS_H
#define VORN_PLATFORM_WIN_DEFS_H

#include "port/win_types.h"

#ifdef _WIN32

#include <setupapi.h>
#include <winspool.h>

#else

#define CALLBACK

typedef unsigned int UINT;
typedef char CHAR;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef void *HWND;
typedef void *HINSTANCE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef const char *PCSTR;
typedef BYTE *LPBYTE;
typedef DWORD *LPDWORD;
typedef DWORD *PDWORD;
typedef void *HDEVINFO;

#define INFINITE 0xFFFFFFFFu

#define ERROR_NOT_FOUND 1168u // CancelIoEx: no request to cancel

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 0x102u

#define PURGE_TXABORT 0x1u
#define PURGE_RXABORT 0x2u
#define PURGE_TXCLEAR 0x4u
#define PURGE_RXCLEAR 0x8u

#define DIGCF_PRESENT 0x2u
#define DIGCF_DEVICEINTERFACE 0x10u

#define HEAP_ZERO_MEMORY 0x8u
#define MB_OK 0x0u
#define MB_ICONERROR 0x10u
#define IDOK 1

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SP_DEVINFO_DATA *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

#pragma pack(push, 1)
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;
#pragma pack(pop)

typedef struct _PORT_INFO_2A {
    LPSTR pPortName;
    LPSTR pMonitorName;
    LPSTR pDescription;
    DWORD fPortType;
    DWORD Reserved;
} PORT_INFO_2A;

#endif /* _WIN32 */

#endif
