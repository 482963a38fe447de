// The slot-contract suite on the posix backend: the device and the serial
// port are one pseudo-terminal, named COM5 and USB001 in a port map of the
// suite's own; the suite plays the far end on the master side. A file of
// the suite's own, LPT7, stands for a device that is no serial port. The
// map's network lines are the ports of the TCP/IP port monitor.
#include "slot_backend.h"

#include "loopback_far_end.h"

#include "tests/support/pty_far_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace vorn::slots {
namespace {

constexpr int wait_ms = 3000; // bound of every wait for the far end

// An address in the unmapped first page, hidden from the optimiser.
int *volatile g_unmapped = reinterpret_cast<int *>(uintptr_t(64));

class PosixBackend : public Backend {
  public:
    Traits traits() const override { return {true, false}; }
    void set_up() override {
        far_.emplace();
        char map[] = "/tmp/vorn-slots-XXXXXX";
        int fd = mkstemp(map);
        ASSERT_GE(fd, 0);
        ::close(fd);
        map_ = map;
        const std::string &pty = far_->path();
        std::ofstream(map_ + ".lpt") << "";
        std::ofstream(map_) << "COM5 " << pty << "\nUSB001 " << pty << "\nLPT7 " << map_ << ".lpt\n";
        setenv("VORNUSBCOMM_PORTS", map_.c_str(), 1);
    }
    void tear_down() override {
        net_.close();
        if (later_.joinable()) later_.join();
        unsetenv("VORNUSBCOMM_PORTS");
        if (!map_.empty()) {
            unlink(map_.c_str());
            unlink((map_ + ".lpt").c_str());
        }
        far_.reset();
    }

    std::string device_path() override { return "COM5"; }
    void next_read_waits() override {} // nothing comes unless the suite sends it
    void next_read_gets_later(const std::string &bytes) override {
        if (later_.joinable()) later_.join();
        later_ = std::thread([this, bytes] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            send(bytes);
        });
    }
    void bytes_arrive(const std::string &bytes) override { send(bytes); }
    DWORD far_end_hangs_up() override {
        far_->hang_up();
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    std::string stalled_write() override { return std::string(1 << 20, 'w'); } // far more than a pty holds

    std::string serial_path() override { return "COM5"; }
    std::string serial_alias() override { return "\\\\.\\com5:"; }
    std::string non_serial_path() override { return "LPT7"; }
    std::vector<std::string> unknown_names() override {
        return {"COM05", "\\\\.\\COM0", "PRN", "\\\\?\\usbprint#nothing"};
    }

    std::vector<std::string> usb_interfaces() override { return {"\\\\?\\usbprint#USB001"}; }
    std::vector<std::string> spooler_ports() override { return {"COM5", "USB001"}; }

    LoopbackFarEnd *network() override { return &net_; }
    // A line of the port map, which is read at each open.
    bool add_monitor_port(const std::string &name, const std::string &host) override {
        std::ofstream(map_, std::ios::app) << name << " TCP:" << host << "\n";
        return true;
    }

    void (*fault())(void *) override {
        return [](void *) { *g_unmapped = 1; };
    }

  private:
    // Returns once the bytes are readable on the terminal side.
    void send(const std::string &bytes) { ASSERT_EQ(far_->send_readable(bytes, wait_ms), bytes.size()); }

    // The pseudo-terminal: COM5 and USB001 name its terminal side, which it
    // holds open too (raw; the backend's open sets the line as it needs).
    std::optional<testsupport::PtyFarEnd> far_;
    LoopbackFarEnd net_;
    std::string map_;
    std::thread later_;
};

} // namespace

Backend &backend() {
    static PosixBackend b;
    return b;
}

} // namespace vorn::slots
