// The contract suite on the simulator: ports are simulated devices, their
// far end the device's record of received bytes, its input and its DCB.
#include "binding.h"
#include "contract_fixture.h"

#include "platform/sim/sim.h"
#include "port/last_port_name.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace vorn::contract {
namespace {

// Binds the contract suite to devices simulated inside the test process, so no bytes cross a real
// port. What a test sends is appended to the device's input string, what the library wrote is read
// back from its record, and line settings pass through its DCB. begin() resets the simulator and
// destroys the far ends, so a reference from an earlier test must not be used after it; end() then
// checks what the simulator noted during the test. The parameterised test at the end skips the
// binding's wrappers for USB and scripts a printer's reads directly.
class SimFarEnd : public FarEnd {
public:
    explicit SimFarEnd(sim::Device &d) : dev_(d) {}
    void send(const std::string &bytes) override { dev_.input += bytes; }
    // The expected count is ignored: nothing is waited for, and the record is returned as it
    // stands.
    std::string received(size_t) override { return dev_.received; }
    Line line() override { return line_of(dev_.dcb); }
    // Integer division turns 2500 bytes/s into 2 per ms; anything below 1000 would give 0, so it
    // is raised to 1.
    void read_slowly(unsigned bytes_per_s) override { dev_.send_bytes_per_ms = std::max(1u, bytes_per_s / 1000); }
    void answer_status(const std::string &answers, const std::string &before) override {
        // The callback stays in the device after this call returns, so its state is shared rather
        // than local. The pointers also let a lambda that captures by value update the text and
        // the scan position between calls.
        auto seen = std::make_shared<std::string>();
        auto scanned = std::make_shared<size_t>(0);
        dev_.respond = [=](const std::string &taken) {
            *seen += taken;
            return status_reply(*seen, *scanned, answers, before, scanned.get());
        };
    }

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
        // The byte count and the data come from the same string, so the completed request reports
        // exactly what it delivers.
        dev_.reads.push_back(sim::Step::pending(ms, DWORD(bytes.size())).with_data(bytes));
    }
    void silent_next_read() override { dev_.reads.push_back(sim::Step::never()); }
    // A buffer of two requests.
    void stall() override {
        // Steps are appended, so with none queued before, two writes complete and the third hangs.
        dev_.writes.push_back(sim::Step::done());
        dev_.writes.push_back(sim::Step::done());
        dev_.writes.push_back(sim::Step::never());
    }
    std::string received(size_t) override { return dev_.received; }
    std::vector<size_t> requests() override {
        std::vector<size_t> sizes;
        // The query names the operation, not this device.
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
    std::optional<std::vector<std::string>> opened_paths() override {
        std::vector<std::string> out;
        for (const sim::Call &c : sim::calls_of(sim::Op::CreateFileA)) out.push_back(c.text);
        return out;
    }
    std::optional<std::string> last_port_name() override {
        char out[port_name_buffer];
        vorn::last_port_name(out);
        return std::string(out);
    }

private:
    std::map<std::string, std::unique_ptr<SimFarEnd>> ends_;
    std::unique_ptr<SimUsb> usb_;
};

} // namespace

Binding &binding() {
    static SimBinding b;
    return b;
}

// ---- what only the simulator shows ----

namespace {

// A USB printer: overlapped requests, no time-outs, answers in its read pipe.
struct UsbQueryCase {
    const char *what;
    std::vector<sim::Step> reads; // scripted, then the printer answers
    std::string answers;
    DWORD write_error; // the first write fails with it (0: none)
    DWORD result, answered;
    uint64_t lasts_ms;
};
void PrintTo(const UsbQueryCase &c, std::ostream *out) { *out << c.what; }

class SimUsbStatusQuery : public ContractTest, public ::testing::WithParamInterface<UsbQueryCase> {};

TEST_P(SimUsbStatusQuery, AnswersComeThroughTheReadPipe) {
    const UsbQueryCase &c = GetParam();
    sim::Device &printer = sim::add_usb_interface({"\\\\?\\usb#vid_0001&pid_0001#printer"});
    for (const sim::Step &s : c.reads) printer.reads.push_back(s);
    SimFarEnd far(printer);
    // The explicit length keeps the three zero bytes, which would otherwise end the string after
    // \x10.
    far.answer_status(c.answers, std::string("\x10\x00\x00\x00", 4));
    if (c.write_error) sim::fail_next(sim::Op::WriteFile, c.write_error);
    HANDLE h = open("USB001");
    // Filled with a value no case expects, so bytes the query leaves untouched show up.
    BYTE status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DWORD answered = 99;
    uint64_t t0 = now();
    EXPECT_EQ(PMQueryPrinterStatus(h, status, &answered), c.result);
    EXPECT_EQ(now() - t0, c.lasts_ms);
    EXPECT_EQ(answered, c.answered);
    // Unanswered bytes must read as zero: in read_fails one byte arrives, so 12 00 00 00 is
    // expected.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4),
              c.answers.substr(0, c.answered) + std::string(4 - c.answered, '\0'));
}

const std::string usb_ready("\x12\x12\x12\x12", 4);

INSTANTIATE_TEST_SUITE_P(Printers, SimUsbStatusQuery,
                         ::testing::Values(
                             // A read that finds nothing (before the first request, behind each
                             // of the first three answers) is given 20 ms, as a bulk read goes
                             // pending until the printer sends.
                             UsbQueryCase{"ready", {}, usb_ready, 0, 0, 4, 4 * 20},
                             // A read still pending is given what is left of the answer's 1000
                             // ms, not the 2000 ms of PMReadPort, and is cancelled.
                             UsbQueryCase{"read_never_ends",
                                          {sim::Step::bytes(""), sim::Step::never()},
                                          usb_ready,
                                          0,
                                          ERROR_TIMEOUT,
                                          0,
                                          STATUS_ANSWER_WAIT_MS},
                             UsbQueryCase{"answer_after_300_ms",
                                          {sim::Step::bytes(""), sim::Step::pending(300).with_data("\x12")},
                                          usb_ready,
                                          0,
                                          0,
                                          4,
                                          300 + 3 * 20},
                             // The first answer, nothing behind it, then the second answer's read fails.
                             UsbQueryCase{"read_fails",
                                          {sim::Step::bytes(""), sim::Step::bytes("\x12"), sim::Step::bytes(""),
                                           sim::Step::fail(1167)},
                                          usb_ready,
                                          0,
                                          1167,
                                          1,
                                          0},
                             UsbQueryCase{"write_fails", {}, usb_ready, 1167, 1167, 0, 20}),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
} // namespace vorn::contract
