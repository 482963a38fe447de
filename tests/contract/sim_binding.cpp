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

class SimBinding : public Binding {
public:
    const Traits &traits() const override {
        static const Traits t{"sim", true, false, true};
        return t;
    }
    void begin() override {
        sim::reset();
        ends_.clear();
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
    std::string absent_name() const override {
        sim::add_serial("COM8").open_error = ERROR_FILE_NOT_FOUND; // configured, not there
        return "COM8";
    }
    std::string unmapped_name() const override { return "COM9"; }
    uint64_t now_ms() override { return sim::now_ms(); }

private:
    std::map<std::string, std::unique_ptr<SimFarEnd>> ends_;
};

} // namespace

Binding &binding() {
    static SimBinding b;
    return b;
}

// ---- what only the simulator shows ----

namespace {

TEST_F(ContractTest, SimWritesGoOutInRequestsOfAtMost1024Bytes) {
    port("COM5");
    HANDLE h = open("COM5");
    EXPECT_EQ(write(h, pattern(2500)), 0u);
    EXPECT_THAT(sim::sizes_of(sim::Op::WriteFile, h), ::testing::ElementsAre(1024u, 1024u, 452u));
}

} // namespace
} // namespace vorn::contract
