// A printer's end of a raw TCP connection for the tests, on loopback only:
// listens on 127.0.0.1 (or ::1) at a free port, accepts one connection, and
// reads, answers, stalls, closes or resets it on the test's word. Every wait
// is bounded.
#ifndef VORN_TESTS_SUPPORT_TCP_FAR_END_H
#define VORN_TESTS_SUPPORT_TCP_FAR_END_H

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::testsupport {

class TcpFarEnd {
  public:
    // receive_buffer > 0 keeps the far end's receive buffer small, so that a
    // reader that stops stalls the writer soon.
    explicit TcpFarEnd(bool ipv6 = false, int receive_buffer = 0) {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return;
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receive_buffer > 0) // inherited by the accepted connection
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_storage a{};
        socklen_t len;
        if (ipv6) {
            auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            len = sizeof *a6;
        } else {
            auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a4;
        }
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(listener_, 4) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                           : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    }
    ~TcpFarEnd() {
        if (conn_ >= 0) ::close(conn_);
        if (listener_ >= 0) ::close(listener_);
    }
    TcpFarEnd(const TcpFarEnd &) = delete;
    TcpFarEnd &operator=(const TcpFarEnd &) = delete;

    bool listening() const { return listener_ >= 0; }
    int port() const { return port_; }
    int listener() const { return listener_; }

    // Takes the next connection, within ms.
    bool accept(int ms = 3000) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        if (conn_ >= 0) ::close(conn_);
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }

    // Reads until n bytes came, the sender closed, or ms passed; at most
    // chunk bytes a read with pause_ms between reads (a slow printer).
    std::string read(size_t n, int ms = 3000, size_t chunk = 65536, int pause_ms = 0) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, left) != 1) break;
            char buf[65536];
            ssize_t r = ::recv(conn_, buf, std::min({sizeof buf, n - got.size(), chunk}), 0);
            if (r <= 0) break;
            got.append(buf, size_t(r));
            if (pause_ms) ::usleep(useconds_t(pause_ms) * 1000);
        }
        return got;
    }
    // Reads everything until the sender's FIN (or ms), then closes its end
    // as a printer does at the end of a job; what it read.
    std::string read_to_end(int ms = 12000, size_t chunk = 65536, int pause_ms = 0) {
        std::string got = read(SIZE_MAX, ms, chunk, pause_ms);
        close();
        return got;
    }
    bool send(const std::string &bytes) {
        return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Ends the connection with a FIN, or with a reset.
    void close() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }
    void reset() {
        linger l{1, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

  private:
    int listener_ = -1, conn_ = -1, port_ = 0;
};

} // namespace vorn::testsupport

#endif
