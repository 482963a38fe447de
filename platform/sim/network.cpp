// The simulator's sockets and registry: no network and no registry keys,
// so that a network name fails to open as it does on a machine without
// either.
#include "platform/sim/world.h"

namespace vorn::sim::detail {

namespace {
int fail_socket_call(int code) {
    emulation::set_last_error(DWORD(code));
    return SOCKET_ERROR;
}
} // namespace

int WSAAPI WSAStartup(WORD, LPWSADATA) { return 0; }
int WSAAPI getaddrinfo(PCSTR, PCSTR, const ADDRINFOA *, PADDRINFOA *result) {
    if (result) *result = nullptr;
    return WSAHOST_NOT_FOUND;
}
void WSAAPI freeaddrinfo(PADDRINFOA) {}
SOCKET WSAAPI socket(int, int, int) {
    emulation::set_last_error(WSAENETDOWN);
    return INVALID_SOCKET;
}
int WSAAPI connect(SOCKET, const struct sockaddr *, int) { return fail_socket_call(WSAENOTSOCK); }
int WSAAPI ioctlsocket(SOCKET, long, u_long *) { return fail_socket_call(WSAENOTSOCK); }
int WSAAPI setsockopt(SOCKET, int, int, const char *, int) { return fail_socket_call(WSAENOTSOCK); }
int WSAAPI getsockopt(SOCKET, int, int, char *, int *) { return fail_socket_call(WSAENOTSOCK); }
int WSAAPI send(SOCKET, const char *, int, int) { return fail_socket_call(WSAENOTSOCK); }
int WSAAPI recv(SOCKET, char *, int, int) { return fail_socket_call(WSAENOTSOCK); }
int WSAAPI WSAPoll(LPWSAPOLLFD, ULONG, INT) { return fail_socket_call(WSAEINVAL); }
int WSAAPI shutdown(SOCKET, int) { return fail_socket_call(WSAENOTSOCK); }
int WSAAPI closesocket(SOCKET) { return fail_socket_call(WSAENOTSOCK); }
int WSAAPI WSAGetLastError() { return int(emulation::last_error()); }

LONG WINAPI RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY result) {
    if (result) *result = nullptr;
    return ERROR_FILE_NOT_FOUND;
}
LONG WINAPI RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return ERROR_FILE_NOT_FOUND; }
LONG WINAPI RegCloseKey(HKEY) { return ERROR_INVALID_HANDLE; }

} // namespace vorn::sim::detail
