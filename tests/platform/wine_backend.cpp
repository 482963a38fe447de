// The slot-contract suite on the real table (platform/win32) under Wine: the
// device is a named pipe whose server end the suite holds and plays the far
// end on; the serial ports are pseudo-terminals that the runner
// (run_slots_wine.sh) links into the prefix as COM5 and COM10, and the USB
// interface it registers (VORN_USB_DEVICE) is linked to a third one.
#include "slot_backend.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace vorn::slots {
namespace {

constexpr char pipe_name[] = "\\\\.\\pipe\\vorn-slots";
constexpr DWORD pipe_buffer = 4096;

// An address in the unmapped first page, hidden from the optimiser.
int *volatile g_unmapped = reinterpret_cast<int *>(uintptr_t(64));

class WineBackend : public Backend {
  public:
    Traits traits() const override { return {false, true}; }
    void set_up() override {
        server_ = CreateNamedPipeA(pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   pipe_buffer, pipe_buffer, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void tear_down() override {
        far_close();
        if (later_.joinable()) later_.join();
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    }

    std::string device_path() override { return pipe_name; }
    void next_read_waits() override {}
    void next_read_gets_later(const std::string &bytes) override {
        if (later_.joinable()) later_.join();
        later_ = std::thread([this, bytes] {
            Sleep(100);
            send(bytes);
        });
    }
    void bytes_arrive(const std::string &bytes) override { send(bytes); }
    DWORD far_end_hangs_up() override {
        CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
        return ERROR_BROKEN_PIPE;
    }
    std::string stalled_write() override { return std::string(1 << 20, 'w'); } // nobody reads the pipe

    std::string serial_path() override { return "COM5"; }
    std::string serial_alias() override { return "\\\\.\\COM5"; }
    std::string non_serial_path() override { return ""; } // NUL says 6, a pipe sets no last-error
    std::vector<std::string> unknown_names() override { return {"COM9"}; }

    std::vector<std::string> usb_interfaces() override {
        const char *name = std::getenv("VORN_USB_DEVICE");
        return {std::string("\\\\?\\") + (name ? name : "(VORN_USB_DEVICE unset)")};
    }
    std::vector<std::string> spooler_ports() override { return {"LPT1:"}; }

    unsigned short listen() override {
        listener_ = bound_socket();
        ::listen(listener_, 1);
        return port_of(listener_);
    }
    void accept() override {
        WSAPOLLFD p{listener_, POLLRDNORM, 0};
        ASSERT_EQ(WSAPoll(&p, 1, 3000), 1) << "no connection came";
        peer_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_NE(peer_, INVALID_SOCKET) << WSAGetLastError();
    }
    std::string far_recv(size_t n) override {
        std::string got;
        char buf[256];
        for (DWORD end = GetTickCount() + 3000; got.size() < n && GetTickCount() < end;) {
            WSAPOLLFD p{peer_, POLLRDNORM, 0};
            if (WSAPoll(&p, 1, 100) != 1) continue;
            int r = ::recv(peer_, buf, int(std::min(sizeof buf, n - got.size())), 0);
            if (r <= 0) break;
            got.append(buf, size_t(r));
        }
        return got;
    }
    void far_send(const std::string &bytes) override {
        ASSERT_EQ(::send(peer_, bytes.data(), int(bytes.size()), 0), int(bytes.size()));
    }
    void far_close() override {
        for (SOCKET *s : {&peer_, &listener_})
            if (*s != INVALID_SOCKET) closesocket(*s);
        peer_ = listener_ = INVALID_SOCKET;
    }
    unsigned short refusing_port() override {
        SOCKET s = bound_socket(); // bound but not listening: a connect is refused
        unsigned short port = port_of(s);
        closesocket(s);
        return port;
    }

    void (*fault())(void *) override {
        return [](void *) { *g_unmapped = 1; };
    }

  private:
    static SOCKET bound_socket() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << WSAGetLastError();
        return s;
    }
    static unsigned short port_of(SOCKET s) {
        sockaddr_in a{};
        int len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Writes to the pipe's server end and waits until the bytes are in the pipe.
    void send(const std::string &bytes) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        if (!WriteFile(server_, bytes.data(), DWORD(bytes.size()), &n, &ov) && GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(server_, &ov, &n, TRUE);
        CloseHandle(ov.hEvent);
        EXPECT_EQ(n, bytes.size()) << "the far end's write";
    }

    HANDLE server_ = INVALID_HANDLE_VALUE;
    SOCKET listener_ = INVALID_SOCKET, peer_ = INVALID_SOCKET;
    std::thread later_;
};

} // namespace

Backend &backend() {
    static WineBackend b;
    return b;
}

} // namespace vorn::slots
