// A listening TCP socket, as the raw TCP port (tcp_port.cpp) and the live
// view (live_view.cpp) both open one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace vprinter {

// Listens at host (a numeric IPv4 or IPv6 address) and port (0: a free one),
// non-blocking, with SO_REUSEADDR and the given backlog. The descriptor, with
// *taken the port it listens on; -1 with errno on failure.
inline int open_listener(const std::string &host, int port, int backlog, int *taken) {
    sockaddr_storage ss{};
    socklen_t len;
    bool v6 = host.find(':') != std::string::npos;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return errno = EINVAL, -1;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return errno = EINVAL, -1;
        len = sizeof *a;
    }
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        int error = errno;
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    }
    *taken = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

}  // namespace vprinter
