// Sockets and the registry on Linux.
//
// Sockets are objects of the handle table (Kind::Socket) over non-blocking
// capable TCP descriptors, so that a closed socket's value is refused with
// WSAENOTSOCK and never reaches a later one. Errors are the Winsock codes
// of the errno values (EINPROGRESS and EAGAIN: WSAEWOULDBLOCK). A send
// never raises SIGPIPE (MSG_NOSIGNAL). closesocket ends no call another
// thread is making on the socket (posix.h); the descriptor closes once the
// last such call has left.
//
// The registry holds the keys of the TCP/IP port monitor only, read from
// the port map: "SYSTEM\CurrentControlSet\Control\Print\Monitors\Standard
// TCP/IP Port\Ports\NAME" opens for a map line "NAME TCP:host[:port]", with
// HostName (REG_SZ, brackets of an IPv6 address dropped), IPAddress (REG_SZ,
// empty), PortNumber (REG_DWORD: the port, 9100 when none is given,
// 0xFFFFFFFF when it is not a number from 1 to 65535) and Protocol
// (REG_DWORD 1, raw); text the library refuses as a TCP: name gives values
// it refuses too (key_of). Every other key is missing (2).
#include "platform/posix/posix.h"
#include "protocol/port_names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace vorn::posix {

Socket::~Socket() {
    if (fd >= 0) ::close(fd);
}

using emulation::fail_socket;

namespace {

int wsa_error_from_errno(int e) {
    switch (e) {
    case EAGAIN:
    case EINPROGRESS:
    case EALREADY: return WSAEWOULDBLOCK;
    case EINTR: return WSAEINTR;
    case EFAULT: return WSAEFAULT;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTSOCK:
    case EBADF: return WSAENOTSOCK;
    default: return WSAEINVAL;
    }
}

int fail_errno() { return fail_socket(wsa_error_from_errno(errno)); }

std::shared_ptr<Socket> find_socket(SOCKET s) {
    std::lock_guard<std::mutex> lock(table_lock());
    Object *o = objects().find(reinterpret_cast<HANDLE>(s), Kind::Socket);
    return o ? o->socket : nullptr;
}

// The calls below on a socket: var, the Socket s names (held while the call
// runs), else SOCKET_ERROR with WSAENOTSOCK.
#define VORN_FIND_SOCKET(s, var) \
    std::shared_ptr<Socket> var = find_socket(s); \
    if (!var) return fail_socket(WSAENOTSOCK)

// "TCP:host[:port]" as the monitor's values, split where the library splits
// a TCP: name, so that text it refuses as a name gives values it refuses:
// brackets are dropped only around an address with a colon, else the host
// keeps them (an unclosed "[::1" among them); a port that is not 1 to 65535
// in at most five digits, or an empty one, is 0xFFFFFFFF.
RegistryKey key_of(const std::string &target) {
    RegistryKey k;
    std::string rest = target.substr(tcp_prefix_length);
    size_t close = rest[0] == '[' ? rest.find(']') : std::string::npos;
    size_t end;                                                 // where the host ends
    if (close != std::string::npos && rest.find(':') < close) { // "[v6 address]"
        k.host = rest.substr(1, close - 1);
        end = close + 1;
    } else if (rest[0] == '[') { // kept as written
        k.host = rest;
        end = rest.size();
    } else {
        end = std::min(rest.find(':'), rest.size());
        k.host = rest.substr(0, end);
    }
    k.port = protocol::DEFAULT_PRINTER_PORT;
    if (end < rest.size()) {
        std::string port = rest[end] == ':' ? rest.substr(end + 1) : "";
        bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        unsigned long n = digits ? std::stoul(port) : 0;
        k.port = n >= 1 && n <= 65535 ? DWORD(n) : 0xFFFFFFFFu;
    }
    return k;
}

} // namespace

int WSAAPI WSAStartup(WORD, LPWSADATA data) { return emulation::wsa_startup(data); }

int WSAAPI getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA *hints, PADDRINFOA *result) {
    int r = ::getaddrinfo(node, service, hints, result);
    if (r != 0) *result = nullptr;
    return r == 0 ? 0 : WSAHOST_NOT_FOUND;
}

void WSAAPI freeaddrinfo(PADDRINFOA list) {
    if (list) ::freeaddrinfo(list);
}

SOCKET WSAAPI socket(int family, int type, int protocol) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail_errno();
        return INVALID_SOCKET;
    }
    auto sock = std::make_shared<Socket>();
    sock->fd = fd;
    std::lock_guard<std::mutex> lock(table_lock());
    Object o{Kind::Socket};
    o.socket = std::move(sock);
    return reinterpret_cast<SOCKET>(objects().add(std::move(o)));
}

int WSAAPI connect(SOCKET s, const struct sockaddr *address, int length) {
    VORN_FIND_SOCKET(s, sock);
    if (::connect(sock->fd, address, socklen_t(length)) != 0) return fail_errno();
    return 0;
}

int WSAAPI ioctlsocket(SOCKET s, long command, u_long *argument) {
    VORN_FIND_SOCKET(s, sock);
    if (int error = emulation::nonblocking_request_error(command, argument)) return fail_socket(error);
    int flags = ::fcntl(sock->fd, F_GETFL);
    if (flags < 0) return fail_errno();
    flags = *argument ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (::fcntl(sock->fd, F_SETFL, flags) != 0) return fail_errno();
    return 0;
}

int WSAAPI setsockopt(SOCKET s, int level, int name, const char *value, int length) {
    VORN_FIND_SOCKET(s, sock);
    if (::setsockopt(sock->fd, level, name, value, socklen_t(length)) != 0) return fail_errno();
    return 0;
}

int WSAAPI getsockopt(SOCKET s, int level, int name, char *value, int *length) {
    VORN_FIND_SOCKET(s, sock);
    if (!length) return fail_socket(WSAEFAULT);
    socklen_t len = socklen_t(*length);
    if (::getsockopt(sock->fd, level, name, value, &len) != 0) return fail_errno();
    *length = int(len);
    if (level == SOL_SOCKET && name == SO_ERROR && value && len >= sizeof(int)) {
        int e;
        std::memcpy(&e, value, sizeof e);
        if (e) e = wsa_error_from_errno(e); // the Winsock code, as there
        std::memcpy(value, &e, sizeof e);
    }
    return 0;
}

int WSAAPI WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID, DWORD, LPDWORD returned, LPWSAOVERLAPPED ov,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    VORN_FIND_SOCKET(s, sock);
    if (int error = emulation::keepalive_request_error(code, in, in_size, ov)) return fail_socket(error);
    tcp_keepalive k;
    std::memcpy(&k, in, sizeof k);
    int on = k.onoff != 0, idle = int((k.keepalivetime + 999) / 1000),
        interval = int((k.keepaliveinterval + 999) / 1000);
    if (::setsockopt(sock->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        (on && (::setsockopt(sock->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
                ::setsockopt(sock->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)))
        return fail_errno();
    if (returned) *returned = 0;
    return 0;
}

int WSAAPI send(SOCKET s, const char *data, int length, int flags) {
    VORN_FIND_SOCKET(s, sock);
    for (;;) {
        ssize_t n = ::send(sock->fd, data, size_t(length), flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? fail_errno() : int(n);
    }
}

int WSAAPI recv(SOCKET s, char *buffer, int length, int flags) {
    VORN_FIND_SOCKET(s, sock);
    for (;;) {
        ssize_t n = ::recv(sock->fd, buffer, size_t(length), flags);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? fail_errno() : int(n);
    }
}

int WSAAPI WSAPoll(LPWSAPOLLFD sockets, ULONG count, INT ms) {
    if (int error = emulation::poll_error(sockets, count)) return fail_socket(error);
    std::vector<std::shared_ptr<Socket>> held(count);
    std::vector<pollfd> fds(count);
    for (ULONG i = 0; i < count; i++) {
        held[i] = find_socket(sockets[i].fd);
        fds[i].fd = held[i] ? held[i]->fd : -1;
        fds[i].events = sockets[i].events;
        fds[i].revents = 0;
    }
    int ready = 0;
    for (ULONG i = 0; i < count; i++) // an unknown socket is ready at once, as POLLNVAL
        if (!held[i]) sockets[i].revents = POLLNVAL, ready++;
    if (ready) return ready;
    int n;
    do n = ::poll(fds.data(), nfds_t(count), ms);
    while (n < 0 && errno == EINTR); // the limit starts again: callers bound their own waits
    if (n < 0) return fail_errno();
    for (ULONG i = 0; i < count; i++) sockets[i].revents = short(fds[i].revents);
    return n;
}

int WSAAPI shutdown(SOCKET s, int how) {
    VORN_FIND_SOCKET(s, sock);
    if (::shutdown(sock->fd, how) != 0) return fail_errno();
    return 0;
}

int WSAAPI closesocket(SOCKET s) {
    std::shared_ptr<Socket> sock;
    std::lock_guard<std::mutex> lock(table_lock());
    HANDLE h = reinterpret_cast<HANDLE>(s);
    Object *o = objects().find(h, Kind::Socket);
    if (!o) return fail_socket(WSAENOTSOCK);
    sock = o->socket; // closes after the lock is given back, if last
    objects().remove(h);
    return 0;
}

int WSAAPI WSAGetLastError() { return emulation::wsa_last_error(); }

LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD, REGSAM, PHKEY result) {
    std::string name;
    if (LONG error = emulation::monitor_port_of(key, subkey, protocol::MONITOR_PORTS_KEY, result, &name)) return error;
    for (auto &m : read_port_map()) {
        if (!is_network_mapping(m) || !same_name(m.name, name)) continue;
        auto k = std::make_shared<RegistryKey>(key_of(m.path));
        std::lock_guard<std::mutex> lock(table_lock());
        Object o{Kind::Key};
        o.key = std::move(k);
        *result = reinterpret_cast<HKEY>(objects().add(std::move(o)));
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    std::shared_ptr<RegistryKey> k;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        Object *o = objects().find(reinterpret_cast<HANDLE>(key), Kind::Key);
        if (!o) return ERROR_INVALID_HANDLE;
        k = o->key;
    }
    if (!name) return ERROR_FILE_NOT_FOUND;
    if (::strcasecmp(name, protocol::VALUE_HOST_NAME) == 0)
        return emulation::registry_value(REG_SZ, k->host.c_str(), DWORD(k->host.size() + 1), type, data, size);
    if (::strcasecmp(name, protocol::VALUE_IP_ADDRESS) == 0)
        return emulation::registry_value(REG_SZ, "", 1, type, data, size);
    DWORD raw = protocol::PROTOCOL_RAW;
    if (::strcasecmp(name, protocol::VALUE_PORT_NUMBER) == 0)
        return emulation::registry_value(REG_DWORD, &k->port, sizeof k->port, type, data, size);
    if (::strcasecmp(name, protocol::VALUE_PROTOCOL) == 0)
        return emulation::registry_value(REG_DWORD, &raw, sizeof raw, type, data, size);
    return ERROR_FILE_NOT_FOUND;
}

LONG WINAPI RegCloseKey(HKEY key) {
    std::lock_guard<std::mutex> lock(table_lock());
    return objects().remove(reinterpret_cast<HANDLE>(key), Kind::Key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

} // namespace vorn::posix
