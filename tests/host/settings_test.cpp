// Line settings and time-outs of serial ports, against the simulator.
#include "platform/sim/sim.h"
#include "port/port_api.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using vorn::os;
namespace sim = vorn::sim;
using sim::Op;

// Opens a simulated serial port and a printer port for a test, calls the port functions on them,
// then compares the simulator's device state and call log with what was sent. Some suites pass
// whole records and time-out values through; others run the same functions on unsuitable handles
// or with injected platform failures. Simulator state is shared by the tests, so set-up resets it
// before adding devices and tear-down checks it after both ports are closed. The size is pinned
// because at 28 bytes the DCB fields leave no padding, whose stray contents would upset memcmp.
static_assert(sizeof(DCB) == 28, "the record is compared byte for byte");

namespace {

using Timeouts = std::array<DWORD, 5>;

// The array supplies the == and the printing that COMMTIMEOUTS lacks. Its order, three read values
// then two write values, is the order of the tables below.
Timeouts fields(const COMMTIMEOUTS &t) {
    return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
            t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

// Inverse of fields(): aggregate initialisation fills the members in declaration order, so f[3]
// becomes the write multiplier.
COMMTIMEOUTS record(const Timeouts &f) { return {f[0], f[1], f[2], f[3], f[4]}; }

// A record whose every byte differs from its neighbours, so that a lost,
// shifted or rewritten field shows.
DCB patterned(unsigned char seed, DWORD length) {
    DCB d;
    auto *b = reinterpret_cast<unsigned char *>(&d);
    // 37 is odd, so the sum modulo 256 does not repeat within 28 bytes: seed 0x11 gives 0x11,
    // 0x36, 0x5B and so on.
    for (size_t i = 0; i < sizeof d; i++) b[i] = static_cast<unsigned char>(seed + 37 * i);
    d.DCBlength = length;
    return d;
}

class SerialSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        com = &sim::add_serial("COM5");
        sim::add_device("LPT1");
        // A fatal assertion here keeps the test body from running with a handle that was never
        // opened; TearDown still runs.
        ASSERT_EQ(PMOpenPort("COM5", &port), TRUE);
        ASSERT_EQ(PMOpenPort("LPT1", &printer), TRUE);
    }
    void TearDown() override {
        PMClosePort(port);
        PMClosePort(printer);
        EXPECT_EQ(sim::open_ports(), 0u);
        EXPECT_TRUE(sim::violations().empty()) << ::testing::PrintToString(sim::violations());
    }

    // Points into the simulator, so a test can plant driver state or inspect it without going
    // through the port functions.
    sim::Device *com = nullptr;
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE printer = INVALID_HANDLE_VALUE; // open, but no serial port
};

// ---- PMGetPortProperties ----

TEST_F(SerialSettings, GetPropertiesWithoutRecordMakesNoCall) {
    // The valid handle shows that the null record alone is refused; an unchanged log length shows
    // that the refusal comes before any platform call.
    for (HANDLE h : {port, INVALID_HANDLE_VALUE}) {
        size_t before = sim::calls().size();
        EXPECT_EQ(PMGetPortProperties(h, nullptr), FALSE);
        EXPECT_EQ(sim::calls().size(), before);
    }
}

TEST_F(SerialSettings, GetPropertiesCopiesTheDriversRecord) {
    com->dcb = patterned(0x41, sizeof(DCB));
    DCB got;
    std::memset(&got, 0, sizeof got);
    got.DCBlength = sizeof got;

    EXPECT_EQ(PMGetPortProperties(port, &got), TRUE);

    EXPECT_EQ(std::memcmp(&got, &com->dcb, sizeof got), 0);
    auto reads = sim::calls_of(Op::GetCommState);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].handle, port);
}

// ---- PMSetPortProperties ----

struct DcbCase {
    const char *name;
    DCB dcb;
};

std::ostream &operator<<(std::ostream &os, const DcbCase &c) { return os << c.name; }

class SetProperties : public SerialSettings, public ::testing::WithParamInterface<DcbCase> {};

TEST_P(SetProperties, WholeRecordArrivesUnchanged) {
    const DCB sent = GetParam().dcb;

    EXPECT_EQ(PMSetPortProperties(port, sent), TRUE);

    ASSERT_EQ(com->applied.size(), 1u);
    // Lengths of 0 and 0x12345678 have to arrive as sent too: the function passes DCBlength on and
    // does not put 28 in its place.
    EXPECT_EQ(std::memcmp(&com->applied.back(), &sent, sizeof sent), 0);
    EXPECT_EQ(com->applied.back().DCBlength, sent.DCBlength);
    EXPECT_EQ(sim::calls_of(Op::SetCommState)[0].handle, port);
}

DCB all_ones() {
    DCB d;
    std::memset(&d, 0xFF, sizeof d);
    return d;
}

INSTANTIATE_TEST_SUITE_P(Records, SetProperties,
                         ::testing::Values(DcbCase{"usual_length", patterned(0x11, sizeof(DCB))},
                                           DcbCase{"zero_length", patterned(0x5A, 0)},
                                           DcbCase{"odd_length", patterned(0x03, 0x12345678)},
                                           DcbCase{"all_ones", all_ones()}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- time-out setters ----

struct TimeoutCase {
    const char *name;
    // The new values sit inside a captureless lambda, which converts to this pointer, so setters
    // with two, three or five values fit one table.
    BOOL (*apply)(HANDLE);
    Timeouts before, after;
};

std::ostream &operator<<(std::ostream &os, const TimeoutCase &c) { return os << c.name; }

class TimeoutUpdate : public SerialSettings, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutUpdate, OverwritesOnlyTheNamedFields) {
    const TimeoutCase &c = GetParam();
    // Planted directly in the device, which adds no entry to the call log checked below.
    com->timeouts = record(c.before);

    EXPECT_EQ(c.apply(port), TRUE);

    EXPECT_EQ(fields(com->timeouts), c.after);
    // The current values are read first, then the whole record applied once.
    std::vector<Op> order;
    for (const auto &call : sim::calls()) {
        if (call.op != Op::GetCommTimeouts && call.op != Op::SetCommTimeouts) continue;
        EXPECT_EQ(call.handle, port);
        order.push_back(call.op);
    }
    // The log also covers the opening in SetUp, so a time-out call made there, or a second apply,
    // fails this comparison.
    EXPECT_EQ(order, (std::vector<Op>{Op::GetCommTimeouts, Op::SetCommTimeouts}));
}

constexpr DWORD M = MAXDWORD;

INSTANTIATE_TEST_SUITE_P(Setters, TimeoutUpdate,
                         ::testing::Values(TimeoutCase{"read_keeps_write",
                                                       [](HANDLE h) { return PMSetReadPortTimeOuts(h, 50, 10, 1000); },
                                                       {1, 2, 3, 20, 500},
                                                       {50, 10, 1000, 20, 500}},
                                           TimeoutCase{"read_return_at_once",
                                                       [](HANDLE h) { return PMSetReadPortTimeOuts(h, M, 0, 0); },
                                                       {5, 6, 7, 8, 9},
                                                       {M, 0, 0, 8, 9}},
                                           TimeoutCase{"write_zero_keeps_read",
                                                       [](HANDLE h) { return PMSetWritePortTimeOuts(h, 0, 0); },
                                                       {7, 8, 9, 20, 500},
                                                       {7, 8, 9, 0, 0}},
                                           TimeoutCase{"write_max",
                                                       [](HANDLE h) { return PMSetWritePortTimeOuts(h, M, 1); },
                                                       {M, 0, 0, 3, 4},
                                                       {M, 0, 0, M, 1}},
                                           TimeoutCase{"all_distinct",
                                                       [](HANDLE h) { return PMSetPortTimeOuts(h, 1, 2, 3, 4, 5); },
                                                       {100, 200, 300, 400, 500},
                                                       {1, 2, 3, 4, 5}},
                                           TimeoutCase{"all_zero",
                                                       [](HANDLE h) { return PMSetPortTimeOuts(h, 0, 0, 0, 0, 0); },
                                                       {1, 2, 3, 4, 5},
                                                       {0, 0, 0, 0, 0}},
                                           TimeoutCase{"all_max",
                                                       [](HANDLE h) { return PMSetPortTimeOuts(h, M, M, M, M, M); },
                                                       {0, 0, 0, 0, 0},
                                                       {M, M, M, M, M}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- failures ----

struct Function {
    const char *name;
    BOOL (*call)(HANDLE);
};

const Function kFunctions[] = {
    {"GetPortProperties",
     [](HANDLE h) {
         DCB d{};
         d.DCBlength = sizeof d;
         return PMGetPortProperties(h, &d);
     }},
    {"SetPortProperties", [](HANDLE h) { return PMSetPortProperties(h, patterned(0x21, sizeof(DCB))); }},
    {"SetPortTimeOuts", [](HANDLE h) { return PMSetPortTimeOuts(h, 1, 2, 3, 4, 5); }},
    {"SetReadPortTimeOuts", [](HANDLE h) { return PMSetReadPortTimeOuts(h, 1, 2, 3); }},
    {"SetWritePortTimeOuts", [](HANDLE h) { return PMSetWritePortTimeOuts(h, 4, 5); }},
};

std::ostream &operator<<(std::ostream &os, const Function &f) { return os << f.name; }

// A handle that is no port, or a port that is no serial port: the platform's
// refusal comes back as 0 with its code.
struct BadHandle {
    const char *name;
    // A flag and not a handle, because the parameters are built before SetUp opens the printer.
    bool printer; // the open LPT port, else INVALID_HANDLE_VALUE
    DWORD code;
};

std::ostream &operator<<(std::ostream &os, const BadHandle &b) { return os << b.name; }

class NoSerialPort : public SerialSettings, public ::testing::WithParamInterface<std::tuple<Function, BadHandle>> {};

TEST_P(NoSerialPort, ReturnsZeroWithThePlatformsCode) {
    const auto &[fn, bad] = GetParam();
    const Timeouts kept = {9, 8, 7, 6, 5};
    com->timeouts = record(kept);
    // Cleared so that a code left by an earlier call cannot pass for the expected one.
    os().SetLastError(0);

    EXPECT_EQ(fn.call(bad.printer ? printer : INVALID_HANDLE_VALUE), FALSE);

    EXPECT_EQ(os().GetLastError(), bad.code);
    // The serial port stays open beside the bad handle, so a call that went to the wrong device
    // would show here.
    EXPECT_TRUE(com->applied.empty());
    EXPECT_EQ(fields(com->timeouts), kept);
}

INSTANTIATE_TEST_SUITE_P(AllFunctions, NoSerialPort,
                         ::testing::Combine(::testing::ValuesIn(kFunctions),
                                            ::testing::Values(BadHandle{"invalid_handle", false, ERROR_INVALID_HANDLE},
                                                              BadHandle{"printer_port", true, ERROR_INVALID_FUNCTION})),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The platform call fails on a good serial port.
struct FailureCase {
    const char *name;
    Function fn;
    Op failing;
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c) { return os << c.name; }

class PlatformFailure : public SerialSettings, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PlatformFailure, ReturnsZeroAndChangesNothing) {
    const FailureCase &c = GetParam();
    const Timeouts kept = {9, 8, 7, 6, 5};
    com->timeouts = record(kept);
    const DCB settings = com->dcb;
    const DWORD code = ERROR_DEVICE_NOT_CONNECTED;
    // Armed after SetUp, so the opening of the ports cannot use up the failure.
    sim::fail_next(c.failing, code);
    os().SetLastError(0);

    EXPECT_EQ(c.fn.call(port), FALSE);

    EXPECT_EQ(os().GetLastError(), code);
    EXPECT_EQ(fields(com->timeouts), kept);
    EXPECT_TRUE(com->applied.empty());
    EXPECT_EQ(std::memcmp(&com->dcb, &settings, sizeof settings), 0);
    // Without the current values a setter would overwrite the fields it was not asked to change,
    // so a failed read has to end it.
    if (c.failing == Op::GetCommTimeouts) {
        EXPECT_EQ(sim::count(Op::SetCommTimeouts), 0u) << "applied without the current values";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, PlatformFailure,
                         ::testing::Values(FailureCase{"get_state", kFunctions[0], Op::GetCommState},
                                           FailureCase{"set_state", kFunctions[1], Op::SetCommState},
                                           FailureCase{"all_get", kFunctions[2], Op::GetCommTimeouts},
                                           FailureCase{"all_set", kFunctions[2], Op::SetCommTimeouts},
                                           FailureCase{"read_get", kFunctions[3], Op::GetCommTimeouts},
                                           FailureCase{"read_set", kFunctions[3], Op::SetCommTimeouts},
                                           FailureCase{"write_get", kFunctions[4], Op::GetCommTimeouts},
                                           FailureCase{"write_set", kFunctions[4], Op::SetCommTimeouts}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
