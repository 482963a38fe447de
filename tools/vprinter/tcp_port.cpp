// The printer's network interface (tcp_port.h).
#include "tcp_port.h"

#include "listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vprinter {

namespace {
// Carries a byte stream over one TCP connection at a time. After listen() has opened the listener,
// accept() takes a client, and receive() and send() work on it until receive() meets its end and
// closes it; accept() can then take the next. Both descriptors are -1 when there is none, and the
// other methods go by that.
constexpr int BACKLOG = 8;
}

bool parse_listen_address(const std::string &text, std::string *host, int *port) {
    size_t colon = text.rfind(':');
    // Allows one to five characters after the last colon, which with the digit check below keeps
    // stoi from throwing.
    if (colon == std::string::npos || colon + 1 >= text.size() || colon + 6 < text.size()) return false;
    std::string h = text.substr(0, colon), p = text.substr(colon + 1);
    if (p.find_first_not_of("0123456789") != std::string::npos) return false;
    int n = std::stoi(p);
    if (n > 65535) return false;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    else if (h.find(':') != std::string::npos) return false;  // IPv6 only in brackets
    in6_addr a6;
    in_addr a4;
    // Only numeric addresses pass, not host names; the parsed forms are dropped. "[::1]:9100"
    // gives "::1" and 9100.
    if (inet_pton(AF_INET, h.c_str(), &a4) != 1 && inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
    *host = h;
    *port = n;
    return true;
}

TcpPort::~TcpPort() {
    close_connection();
    if (listener_ >= 0) ::close(listener_);
}

bool TcpPort::listen(const std::string &host, int port, std::string *error) {
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    int taken = 0;
    listener_ = open_listener(host, port, BACKLOG, &taken);
    if (listener_ < 0) {
        *error = "cannot listen at " + shown + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    address_ = shown + ":" + std::to_string(taken);
    return true;
}

bool TcpPort::accept() {
    if (conn_ >= 0) return true;
    // Non-blocking mode is what lets receive() return -1 instead of waiting.
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn_ < 0) return false;
    int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // answers go at once
    return true;
}

// The size must not be zero, as recv would then return 0 and the connection be closed as ended.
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
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and by
        // default end the process.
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
