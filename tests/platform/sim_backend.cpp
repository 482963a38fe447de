// The slot-contract suite on the simulator: scripted devices in virtual time.
#include "slot_backend.h"
#include "loopback_far_end.h"

#include "platform/sim/sim.h"

#include <gtest/gtest.h>

namespace vorn::slots {
namespace {

// Serves both as the interface path that set_up registers and as the key by which the scripts
// below find the device; the two must stay the same.
constexpr char device[] = "\\\\?\\usb#vid_0001&pid_0001#slots";

// Plays the far end by queueing steps on the simulated device before the suite makes its call, so
// it needs no thread and no real waiting.
class SimBackend : public Backend {
  public:
    Traits traits() const override { return {true, true}; }
    void set_up() override {
        sim::reset();
        sim::add_usb_interface({device});
        sim::add_serial("COM5");
        sim::add_device("LPT1");
        sim::set_spooler_ports({"COM5:", "USB001"});
    }
    void tear_down() override {
        // The message is evaluated only when the check fails, so front() is not reached on an
        // empty list. Both checks come before the reset, while the case's world still stands.
        EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
        EXPECT_TRUE(sim::held().empty()) << "left held: " << sim::held().front();
        sim::reset();
    }

    std::string device_path() override { return device; }
    void next_read_waits() override { sim::device(device).reads.push_back(sim::Step::never()); }
    void next_read_gets_later(const std::string &bytes) override {
        // The delay of 100 ms passes in virtual time.
        sim::device(device).reads.push_back(sim::Step::pending(100).with_data(bytes));
    }
    // Appended, so bytes of an earlier call that are still unread come first.
    void bytes_arrive(const std::string &bytes) override { sim::device(device).input += bytes; }
    DWORD far_end_hangs_up() override {
        // The scripted code and the returned one must agree, as the suite is told to expect the
        // latter.
        sim::device(device).reads.push_back(sim::Step::fail(ERROR_DEVICE_NOT_CONNECTED));
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    std::string stalled_write() override {
        sim::device(device).writes.push_back(sim::Step::never(300));
        return std::string(1024, 'w');
    }

    std::string serial_path() override { return "COM5"; }
    std::string serial_alias() override { return "\\\\.\\com5"; }
    std::string non_serial_path() override { return "LPT1"; }
    std::vector<std::string> unknown_names() override { return {"COM6", "LPT2", "\\\\?\\usb#nothing"}; }
    void add_dos_ports() override { sim::add_serial("COM10"); }

    std::vector<std::string> usb_interfaces() override { return {device}; }
    // Must match the list set_up gives the simulator, colon included.
    std::vector<std::string> spooler_ports() override { return {"COM5:", "USB001"}; }

    LoopbackFarEnd *network() override { return &printer_; }
    bool add_monitor_port(const std::string &name, const std::string &host) override {
        sim::add_monitor_key(name, {{"HostName", {REG_SZ, host + '\0'}}});
        return true;
    }

    void (*fault())(void *) override {
        return [](void *) { throw sim::Fault(); };
    }

  private:
    // The far end is one of the simulator's network printers.
    class SimFarEnd : public LoopbackFarEnd {
      public:
        // Must come before recv and send, which use printer_ unchecked. The printer belongs to the
        // simulator, and the base class's sockets stay unopened.
        unsigned short listen() override {
            printer_ = &sim::add_net_printer("127.0.0.1", "127.0.0.1", listen_port);
            taken_ = 0;
            return listen_port;
        }
        void accept() override {} // the connection completes in virtual time
        std::string recv(size_t n) override {
            // received is not consumed, so taken_ marks how far the suite has read. With "abcdef"
            // there, recv(4) gives "abcd" and the next recv(4) gives "ef", without waiting.
            std::string got = printer_->received.substr(taken_, n);
            taken_ += got.size();
            return got;
        }
        void send(const std::string &bytes) override { printer_->input += bytes; }
        // Bytes not yet taken make this false, as unread bytes before the end do in the base
        // class.
        bool sees_end() override { return printer_ && printer_->fins == 1 && taken_ == printer_->received.size(); }
        void close() override {
            if (printer_) sim::end_connection(*printer_, false);
        }
        // 9201, where this class adds no printer.
        unsigned short refusing_port() override { return listen_port + 1; }

      private:
        static constexpr unsigned short listen_port = 9200;
        sim::NetPrinter *printer_ = nullptr;
        size_t taken_ = 0;
    };
    SimFarEnd printer_;
};

} // namespace

Backend &backend() {
    static SimBackend b;
    return b;
}

} // namespace vorn::slots
