// The contract suite on the simulator: ports are simulated devices, their
// far end the device's record of received bytes, its input and its DCB.
#include "binding.h"
#include "contract_fixture.h"

#include "platform/sim/sim.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <memory>

namespace vorn::contract {
namespace {

class SimFarEnd : public FarEnd {
public:
    explicit SimFarEnd(sim::Device &d) : dev_(d) {}
    void send(const std::string &bytes) override { dev_.input += bytes; }
    std::string received(size_t) override { return dev_.received; }
    Line line() override { return line_of(dev_.dcb); }
    void read_slowly(unsigned bytes_per_s) override { dev_.send_bytes_per_ms = std::max(1u, bytes_per_s / 1000); }

private:
    sim::Device &dev_;
};

// A USB printer interface: unscripted requests end at once, scripted ones
// wait as the test asks.
class SimUsb : public UsbEnd {
public:
    explicit SimUsb(sim::Device &d) : dev_(d) {}
    void send(const std::string &bytes) override { dev_.input += bytes; }
    void send_during_next_read(const std::string &bytes, unsigned ms) override {
        dev_.reads.push_back(sim::Step::pending(ms, DWORD(bytes.size())).with_data(bytes));
    }
    void silent_next_read() override { dev_.reads.push_back(sim::Step::never()); }
    // A buffer of two requests.
    void stall() override {
        dev_.writes.push_back(sim::Step::done());
        dev_.writes.push_back(sim::Step::done());
        dev_.writes.push_back(sim::Step::never());
    }
    std::string received(size_t) override { return dev_.received; }
    std::vector<size_t> requests() override {
        std::vector<size_t> sizes;
        for (DWORD n : sim::sizes_of(sim::Op::WriteFile)) sizes.push_back(n);
        return sizes;
    }

private:
    sim::Device &dev_;
};

class SimBinding : public Binding {
public:
    const Traits &traits() const override {
        static const Traits t{"sim", true, false, true};
        return t;
    }
    void begin() override {
        sim::reset();
        ends_.clear();
        usb_.reset();
    }
    void end() override {
        EXPECT_THAT(sim::violations(), ::testing::IsEmpty());
        EXPECT_THAT(sim::held(), ::testing::IsEmpty());
    }
    FarEnd &serial(const std::string &name, const Line &initial) override {
        sim::Device &d = sim::add_serial(name);
        d.dcb.DCBlength = sizeof(DCB);
        d.dcb.fBinary = 1;
        set_line(d.dcb, initial);
        return *(ends_[name] = std::make_unique<SimFarEnd>(d));
    }
    UsbEnd *usb() override {
        usb_ = std::make_unique<SimUsb>(sim::add_usb_interface({"\\\\?\\usb#vid_1234&pid_5678#sim#printer"}));
        return usb_.get();
    }
    std::string absent_name() const override {
        sim::add_serial("COM8").open_error = ERROR_FILE_NOT_FOUND; // configured, not there
        return "COM8";
    }
    std::string unmapped_name() const override { return "COM9"; }
    uint64_t now_ms() override { return sim::now_ms(); }

private:
    std::map<std::string, std::unique_ptr<SimFarEnd>> ends_;
    std::unique_ptr<SimUsb> usb_;
};

} // namespace

Binding &binding() {
    static SimBinding b;
    return b;
}

} // namespace vorn::contract
