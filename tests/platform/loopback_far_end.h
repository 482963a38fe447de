// The far end of a TCP connection on 127.0.0.1 for the socket cases of the
// slot-contract suite, made with the system's own sockets (not the table's):
// a listener, the one connection the suite makes to it, bytes either way.
#ifndef VORN_TESTS_PLATFORM_LOOPBACK_FAR_END_H
#define VORN_TESTS_PLATFORM_LOOPBACK_FAR_END_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace vorn::slots {

#ifdef _WIN32
using system_socket = SOCKET;
using system_pollfd = WSAPOLLFD;
inline const system_socket no_socket = INVALID_SOCKET;
inline void start_sockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
inline void stop_sockets() { WSACleanup(); }
inline int poll_sockets(system_pollfd *fds, unsigned n, int ms) { return WSAPoll(fds, n, ms); }
inline void close_socket(system_socket s) { closesocket(s); }
inline constexpr int send_flags = 0;
#else
using system_socket = int;
using system_pollfd = pollfd;
inline const system_socket no_socket = -1;
inline void start_sockets() {}
inline void stop_sockets() {}
inline int poll_sockets(system_pollfd *fds, unsigned n, int ms) { return ::poll(fds, n, ms); }
inline void close_socket(system_socket s) { ::close(s); }
inline constexpr int send_flags = MSG_NOSIGNAL;
#endif

// A backend whose sockets are not the system's (the simulator) overrides
// these with a far end of its own.
class LoopbackFarEnd {
  public:
    virtual ~LoopbackFarEnd() { close_sockets(); }

    // The port of a new listener.
    virtual unsigned short listen() {
        listener_ = bound_socket();
        ::listen(listener_, 1);
        return port_of(listener_);
    }
    // Takes the connection the suite made to the listener.
    virtual void accept() {
        system_pollfd p{listener_, POLLRDNORM, 0};
        ASSERT_EQ(poll_sockets(&p, 1, wait_ms), 1) << "no connection came";
        peer_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_NE(peer_, no_socket);
    }
    // n bytes from the suite, or what came within the wait.
    virtual std::string recv(size_t n) {
        std::string got;
        char buf[256];
        for (auto end = now() + std::chrono::milliseconds(wait_ms); got.size() < n && now() < end;) {
            system_pollfd p{peer_, POLLRDNORM, 0};
            if (poll_sockets(&p, 1, 100) != 1) continue;
            int r = int(::recv(peer_, buf, int(std::min(sizeof buf, n - got.size())), 0));
            if (r <= 0) break;
            got.append(buf, size_t(r));
        }
        return got;
    }
    virtual void send(const std::string &bytes) {
        ASSERT_EQ(int(::send(peer_, bytes.data(), int(bytes.size()), send_flags)), int(bytes.size()));
    }
    // Whether the suite's side ended the connection (its FIN came) within
    // the wait, with no more bytes before it.
    virtual bool sees_end() {
        system_pollfd p{peer_, POLLRDNORM, 0};
        char byte;
        return poll_sockets(&p, 1, wait_ms) == 1 && ::recv(peer_, &byte, 1, 0) == 0;
    }
    // Closes the connection and the listener.
    virtual void close() { close_sockets(); }
    // A port that nothing listens on: bound, then let go.
    virtual unsigned short refusing_port() {
        system_socket s = bound_socket();
        unsigned short port = port_of(s);
        close_socket(s);
        return port;
    }

  private:
    void close_sockets() {
        for (system_socket *s : {&peer_, &listener_})
            if (*s != no_socket) close_socket(*s);
        peer_ = listener_ = no_socket;
    }
    static constexpr int wait_ms = 3000;
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    static system_socket bound_socket() {
        start_sockets();
        system_socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "bind to 127.0.0.1";
        return s;
    }
    static unsigned short port_of(system_socket s) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

    system_socket listener_ = no_socket, peer_ = no_socket;
};

} // namespace vorn::slots

#endif
