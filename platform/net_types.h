/* The socket and registry types of the platform table's network and
 * registry slots. On Windows they are the toolchain's own (winsock2.h and
 * ws2tcpip.h come with port/win_types.h); on Linux the system's socket
 * headers, with the few Winsock names the slots use defined here. */
#ifndef VORN_PLATFORM_NET_TYPES_H
#define VORN_PLATFORM_NET_TYPES_H

#include "platform/win_defs.h"

#ifdef _WIN32

#include <mstcpip.h> /* SIO_KEEPALIVE_VALS */

/* TCP keep-alive options by number: older toolchain headers lack them. */
#define VORN_TCP_KEEPIDLE 3
#define VORN_TCP_KEEPCNT 16
#define VORN_TCP_KEEPINTVL 17
/* Longest retransmission of unacknowledged data, in seconds. */
#define VORN_TCP_GIVE_UP 5 /* TCP_MAXRT */
#define VORN_TCP_GIVE_UP_SCALE 1
#define VORN_SHUTDOWN_SEND SD_SEND

#else

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#define WSAAPI

typedef uint32_t ULONG;
typedef int INT;

typedef uintptr_t SOCKET;
#define INVALID_SOCKET (~(SOCKET)0)
#define SOCKET_ERROR (-1)
typedef struct addrinfo ADDRINFOA, *PADDRINFOA;
typedef struct WSAPOLLFD {
    SOCKET fd;
    short events;
    short revents;
} WSAPOLLFD, *LPWSAPOLLFD;
typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char rest[400];
} WSADATA, *LPWSADATA;
typedef OVERLAPPED *LPWSAOVERLAPPED;
typedef void(WSAAPI *LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD moved, LPWSAOVERLAPPED ov, DWORD flags);
/* The keep-alive times of a socket, in milliseconds (WSAIoctl). */
struct tcp_keepalive {
    ULONG onoff, keepalivetime, keepaliveinterval;
};
#define SIO_KEEPALIVE_VALS 0x98000004u
#define WSAENOPROTOOPT 10042
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))

#define WSAEINTR 10004
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAENOTSOCK 10038
#define WSAEAFNOSUPPORT 10047
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSAHOST_NOT_FOUND 11001

#define VORN_TCP_KEEPIDLE TCP_KEEPIDLE
#define VORN_TCP_KEEPCNT TCP_KEEPCNT
#define VORN_TCP_KEEPINTVL TCP_KEEPINTVL
#define VORN_TCP_GIVE_UP TCP_USER_TIMEOUT /* in milliseconds */
#define VORN_TCP_GIVE_UP_SCALE 1000
#define VORN_SHUTDOWN_SEND SHUT_WR

typedef struct vorn_registry_key *HKEY, **PHKEY;
typedef DWORD REGSAM;
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define KEY_READ 0x20019u
#define REG_SZ 1u
#define REG_DWORD 4u

#endif

#endif
