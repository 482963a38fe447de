// The slot-contract suite on the simulator: scripted devices in virtual time.
#include "slot_backend.h"

#include "platform/sim/sim.h"

#include <gtest/gtest.h>

namespace vorn::slots {
namespace {

constexpr char device[] = "\\\\?\\usb#vid_0001&pid_0001#slots";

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
        EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
        EXPECT_TRUE(sim::held().empty()) << "left held: " << sim::held().front();
        sim::reset();
    }

    std::string device_path() override { return device; }
    void next_read_waits() override { sim::device(device).reads.push_back(sim::Step::never()); }
    void next_read_gets_later(const std::string &bytes) override {
        sim::device(device).reads.push_back(sim::Step::pending(100).with_data(bytes));
    }
    void bytes_arrive(const std::string &bytes) override { sim::device(device).input += bytes; }
    DWORD far_end_hangs_up() override {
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
    std::vector<std::string> spooler_ports() override { return {"COM5:", "USB001"}; }

    void (*fault())(void *) override {
        return [](void *) { throw sim::Fault(); };
    }
};

} // namespace

Backend &backend() {
    static SimBackend b;
    return b;
}

} // namespace vorn::slots
