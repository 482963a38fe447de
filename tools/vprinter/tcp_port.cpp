// The printer's network interface (tcp_port.h).
#include "tcp_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vprinter {

namespace {
constexpr int BACKLOG = 8;
}

bool parse_listen_address(const std::string &text, std::string *host, int *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || colon + 6 < text.size()) return false;
    std::string h = text.substr(0, colon), p = text.substr(colon + 1);
    if (p.find_first_not_of("0123456789") != std::string::npos) return false;
    int n = std::stoi(p);
    if (n > 65535) return false;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    else if (h.find(':') != std::string::npos) return false;  // IPv6 only in brackets
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, h.c_str(), &a4) != 1 && inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
    *host = h;
    *port = n;
    return true;
}

TcpPort::~TcpPort() {
    close_connection();
    if (listener_ >= 0) ::close(listener_);
}

bool TcpPort::listen(const std::string &address, std::string *error) {
    std::string host;
    int port = 0;
    if (!parse_listen_address(address, &host, &port)) {
        *error = "not an address and port: " + address;
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len;
    bool v6 = host.find(':') != std::string::npos;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(listener_, BACKLOG) != 0) {
        *error = "cannot listen at " + address + ": " + std::strerror(errno);
        return false;
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&ss), &len);
    int taken = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    address_ = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(taken);
    return true;
}

bool TcpPort::accept() {
    if (conn_ >= 0) return true;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn_ < 0) return false;
    int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // answers go at once
    return true;
}

long TcpPort::receive(uint8_t *buf, size_t size) {
    for (;;) {
        ssize_t n = ::recv(conn_, buf, size, 0);
        if (n > 0) return long(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return -1;
        close_connection();  // the client closed, or reset: end of the job
        return 0;
    }
}

size_t TcpPort::send(const uint8_t *data, size_t n) {
    size_t done = 0;
    while (conn_ >= 0 && done < n) {
        ssize_t w = ::send(conn_, data + done, n - done, MSG_NOSIGNAL);
        if (w > 0) done += size_t(w);
        else if (w < 0 && errno == EINTR) continue;
        else break;
    }
    return done;
}

void TcpPort::close_connection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
}

}  // namespace vprinter
