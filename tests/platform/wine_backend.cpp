// The slot-contract suite on the real table (platform/win32) under Wine: the
// device is a named pipe whose server end the suite holds and plays the far
// end on; the serial ports are pseudo-terminals that the runner
// (run_slots_wine.sh) links into the prefix as COM5 and COM10, and the USB
// interface it registers (VORN_USB_DEVICE) is linked to a third one.
#include "slot_backend.h"

#include "loopback_far_end.h"

#include <windows.h>

#include <gtest/gtest.h>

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
        net_.close();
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

    LoopbackFarEnd *network() override { return &net_; }

    void (*fault())(void *) override {
        return [](void *) { *g_unmapped = 1; };
    }

  private:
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
    LoopbackFarEnd net_;
    std::thread later_;
};

} // namespace

Backend &backend() {
    static WineBackend b;
    return b;
}

} // namespace vorn::slots
