// The port functions' behaviour on serial ports, as far as it shows at the
// ports' far ends: written once, run on every binding (binding.h). Where the
// ports are network printers the cases of line settings and time-outs are
// skipped, and the USB cases run on a network printer too, whose requests
// behave as a USB interface's.
#include "contract_fixture.h"

#include <cstring>

namespace vorn::contract {
namespace {

using ::testing::Values;

// ---- opening by name ----

class OpenByName : public ContractTest, public ::testing::WithParamInterface<const char *> {};

// The far end exists before the open, and the write at the end shows which port the handle belongs
// to. A successful open alone would not reveal a spelling that led somewhere else.
TEST_P(OpenByName, OpensThePortAfterThePause) {
    FarEnd &com5 = port("COM5");
    const std::string name = binding().name_of(GetParam());
    uint64_t t0 = now();
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(PMOpenPort(name.c_str(), &h), TRUE) << name;
    // The test calls PMOpenPort itself rather than open(), so it must register the handle here for
    // TearDown to close it, even when a later check fails.
    track(h);
    expect_open_time(now() - t0, "the open");
    EXPECT_EQ(write(h, "hello"), 0u);
    EXPECT_EQ(com5.received(5), "hello") << "the named port is the one written to";
}

// The spellings differ in letter case and in the trailing colon, and each must reach the far end
// made as COM5.
INSTANTIATE_TEST_SUITE_P(Spellings, OpenByName, Values("COM5", "com5", "COM5:", "cOm5:"));

// Last-error is cleared and h starts as nullptr before each try, so ERROR_UNKNOWN_PORT and
// INVALID_HANDLE_VALUE can only come from this call, not from the round before.
TEST_F(ContractTest, NamesThatOpenNothingFailWithUnknownPortAfterThePause) {
    port("COM5");
    for (const std::string &name : {binding().absent_name(), binding().unmapped_name()}) {
        os().SetLastError(0);
        uint64_t t0 = now();
        HANDLE h = nullptr;
        EXPECT_EQ(PMOpenPort(name.c_str(), &h), FALSE) << name;
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(os().GetLastError(), ERROR_UNKNOWN_PORT) << name;
        expect_open_time(now() - t0, name + ": the failed open");
    }
}

// Nothing is tried for them, so the caller's last-error stays as it was.
TEST_F(ContractTest, NamesWithNoKnownPrefixAreRefusedAtOnce) {
    // COM5 exists here, so " COM5" would find a port if the leading blank were skipped; it must be
    // refused all the same.
    port("COM5");
    constexpr DWORD mark = 0x5EED0001;
    for (const char *name : {"XYZ5", " COM5", "", "FILE:", "IRD"}) {
        os().SetLastError(mark);
        uint64_t t0 = now();
        HANDLE h = nullptr;
        EXPECT_EQ(PMOpenPort(name, &h), FALSE) << name;
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(os().GetLastError(), mark) << name << ": last-error changed";
        expect_prompt(now() - t0, name);
    }
}

// ---- closing, exclusive use ----

TEST_F(ContractTest, CloseGivesThePortBackForTheNextOpen) {
    // One byte goes through each handle. Reading "12" shows that both opens reached the same port
    // and that closing the first did not drop its byte.
    FarEnd &com5 = port("COM5");
    HANDLE first = open("COM5");
    EXPECT_EQ(write(first, "1"), 0u);
    close(first);
    HANDLE second = open("COM5");
    EXPECT_EQ(write(second, "2"), 0u);
    EXPECT_EQ(com5.received(2), "12");
}

// A printer reads far slower than a port takes bytes: when the write
// returns, much of the job still waits in the port. Closing at once must let
// that tail (a receipt's total and its cut) go out, every time.
TEST_F(ContractTest, CloseRightAfterAWriteKeepsEveryByteTheWriteCounted) {
    FarEnd &com5 = port("COM5");
    com5.read_slowly(16000);
    // The rounds send 8192, 8193 and 8194 bytes, 24579 together. Each is compared along with the
    // earlier ones, so a tail lost at any close shows up in that round.
    constexpr size_t job = 8192;
    std::string sent;
    for (int round = 0; round < 3; round++) {
        HANDLE h = open("COM5");
        std::string data = pattern(job + round);
        std::reverse(data.begin() + round, data.end()); // each round's bytes differ
        EXPECT_EQ(write(h, data), 0u) << "round " << round;
        // Nothing may wait for the far end between the write and this close: a call to received()
        // in between would let the port drain and the test would no longer exercise the close.
        close(h);
        sent += data;
        std::string got = com5.received(sent.size());
        ASSERT_EQ(got.size(), sent.size()) << "round " << round << ": the far end is short by "
                                           << sent.size() - std::min(sent.size(), got.size()) << " bytes";
        // first_difference returns the shorter length when it finds no mismatch. The sizes were
        // just asserted equal, so a result of sent.size() means the contents are identical.
        ASSERT_EQ(first_difference(got, sent), sent.size()) << "round " << round;
    }
}

// PMClosePort is called directly because the close() helper expects success.
TEST_F(ContractTest, CloseRefusesTheInvalidHandle) {
    EXPECT_EQ(PMClosePort(INVALID_HANDLE_VALUE), FALSE);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ContractTest, AnOpenPortCannotBeOpenedAgain) {
    if (binding().traits().shares_open_ports) GTEST_SKIP() << "the device lets a second opener in";
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    uint64_t t0 = now();
    HANDLE again = nullptr;
    // The second open uses another spelling of the same port, so the refusal has to follow the
    // port and not the text of the name.
    EXPECT_EQ(PMOpenPort(binding().name_of("com5:").c_str(), &again), FALSE);
    EXPECT_EQ(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), ERROR_UNKNOWN_PORT);
    expect_open_time(now() - t0, "the refused open");
    // Needed only if the open succeeded against expectation: TearDown then closes that handle too,
    // so the failure does not spill into later tests.
    if (again != INVALID_HANDLE_VALUE) track(again);
    // The refused open must leave the first handle working and its port connected to the same far
    // end.
    EXPECT_EQ(write(h, "still mine"), 0u);
    EXPECT_EQ(com5.received(10), "still mine");
}

TEST_F(ContractTest, TwoPortsKeepTheirBytesAndSettingsApart) {
    FarEnd &com5 = port("COM5");
    // COM6 starts at 19200 while COM5 keeps the default 9600, so the two ports can be told apart
    // by their settings as well as by their bytes.
    FarEnd &com6 = port("COM6", Line{19200});
    HANDLE h5 = open("COM5"), h6 = open("COM6");
    for (HANDLE h : {h5, h6}) reads_return_at_once(h);

    EXPECT_EQ(write(h5, "five"), 0u);
    EXPECT_EQ(write(h6, "six"), 0u);
    EXPECT_EQ(com5.received(4), "five");
    EXPECT_EQ(com6.received(3), "six");

    com6.send("to six");
    EXPECT_EQ(read(h6, 64), "to six");
    // This follows the successful read on h6 on purpose: by then COM6's bytes have arrived, so an
    // empty read on h5 means they went to one port only, not that it looked too early.
    expect_nothing_to_read(h5, "COM5 got COM6's bytes");

    if (network()) return; // no line settings
    // The record is read from the port and only the rate is changed, so the other settings go back
    // as they were. COM5 must then still show its initial 9600.
    DCB dcb = properties(h6);
    dcb.BaudRate = 115200;
    ASSERT_EQ(PMSetPortProperties(h6, dcb), TRUE);
    EXPECT_EQ(com6.line().baud, 115200u);
    EXPECT_EQ(com5.line().baud, 9600u);
}

// A closed handle names no port: every function refuses it and nothing
// reaches the far end.
TEST_F(ContractTest, AClosedHandleIsRefused) {
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    DCB dcb{};
    // Taken while the handle is still good, so that the later PMSetPortProperties is given a
    // usable record and has only the closed handle to object to.
    if (!network()) dcb = properties(h);
    // close() also removes h from the fixture's list, so TearDown does not close it a second time.
    close(h);

    // 777 is a value the call would not produce here, so a count of 0 afterwards proves that the
    // function stored it even though it failed.
    DWORD count = 777;
    EXPECT_EQ(PMWritePort(h, "x", 1, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    char buf[8];
    count = 777;
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    DCB got{};
    got.DCBlength = sizeof got;
    EXPECT_EQ(PMGetPortProperties(h, &got), FALSE);
    EXPECT_EQ(PMSetPortProperties(h, dcb), FALSE);
    EXPECT_EQ(PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0), FALSE);
    EXPECT_EQ(PMSetWritePortTimeOuts(h, 0, 0), FALSE);
    // The first byte the far end sees is the one written after a new open.
    EXPECT_EQ(write(open("COM5"), "|"), 0u);
    EXPECT_EQ(com5.received(1), "|");
}

// ---- writes ----

class WriteSizes : public ContractTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(WriteSizes, EveryByteArrivesOnceInOrder) {
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    const std::string data = pattern(GetParam());
    // The write() helper starts its count at 0, which would hide a call that never stores one in
    // the zero-size case. Starting at 777 makes that case meaningful.
    DWORD count = 777;
    EXPECT_EQ(PMWritePort(h, data.data(), LONG(data.size()), &count), 0u);
    EXPECT_EQ(count, data.size());
    // A marker after it: nothing may arrive before, between or after.
    EXPECT_EQ(write(h, "|"), 0u);
    // One byte more than the data is asked for, to take in the marker. With size 0 the far end
    // must hold just "|", so an empty write may not send anything.
    std::string got = com5.received(data.size() + 1);
    EXPECT_EQ(got.size(), data.size() + 1);
    EXPECT_TRUE(got == data + "|") << "bytes lost, added, changed or reordered; first difference at "
                                   << first_difference(got, data + "|");
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriteSizes, Values(size_t(0), size_t(1), size_t(2500)));

// ---- reads ----

struct ReadCase {
    const char *what;
    DWORD interval, multiplier, constant; // the read time-outs
    std::string sent;                     // what the far end sent before the read
    DWORD size;
    std::string want;
    DWORD lasts_ms; // 0: returns at once
};
// GoogleTest uses this to print the parameter in its messages; without it the struct would appear
// as a dump of its raw bytes.
void PrintTo(const ReadCase &c, std::ostream *out) { *out << c.what; }

class ReadTimeouts : public ContractTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTimeouts, ReturnWhatArrivedWhenTheyEnd) {
    if (network()) GTEST_SKIP() << "a network port has no read time-outs";
    const ReadCase &c = GetParam();
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    ASSERT_EQ(PMSetReadPortTimeOuts(h, c.interval, c.multiplier, c.constant), TRUE);
    // The bytes are sent before the clock is read, so the measured time covers the read alone and
    // not the sending.
    if (!c.sent.empty()) com5.send(c.sent);
    std::string buf(c.size, '\0');
    DWORD count = 777;
    uint64_t t0 = now();
    EXPECT_EQ(PMReadPort(h, &buf[0], c.size, &count), 0u);
    uint64_t elapsed = now() - t0;
    // This constructor cuts count down to the buffer's length, so a wrong count such as an
    // untouched 777 gives a failed comparison or a full buffer, never a read past the end.
    EXPECT_EQ(std::string(buf, 0, count), c.want);
    // A case's duration is checked only where the binding's read time-outs really take time.
    // Elsewhere even the 300 ms cases must return promptly, with the same bytes.
    if (c.lasts_ms && binding().traits().read_timeouts_take_time) expect_lasts(elapsed, c.lasts_ms, "the read");
    else expect_prompt(elapsed, "the read");
}

// The length 8 is given because the literal contains a NUL, at which a plain C string would end.
// With "status" the far end sends 14 bytes, fewer than the 64 asked for.
const std::string raw_bytes = std::string("\x10\x04\x01\r\n\0\xFF\x7F", 8) + "status";
// Exactly as long as the read that asks for it, so that read ends because its buffer is full and
// not because its time-out has run out.
const std::string full = pattern(64);

// An interval of MAXDWORD with both totals 0 makes a read return at once with what is there.
// Otherwise the limit is multiplier times size plus constant: 0 * 64 + 300 gives 300 ms for
// "total_some", and with interval 0 the two bytes already there do not end it sooner. In the last
// case 64 waiting bytes fill the read, so its 5000 ms are not spent.
INSTANTIATE_TEST_SUITE_P(Cases, ReadTimeouts,
                         Values(ReadCase{"at_once_what_arrived", MAXDWORD, 0, 0, raw_bytes, 64, raw_bytes, 0},
                                ReadCase{"at_once_nothing", MAXDWORD, 0, 0, "", 64, "", 0},
                                ReadCase{"at_once_no_more_than_asked", MAXDWORD, 0, 0, "0123456789", 4, "0123", 0},
                                ReadCase{"total_some", 0, 0, 300, "ab", 64, "ab", 300},
                                ReadCase{"total_nothing", 0, 0, 300, "", 64, "", 300},
                                ReadCase{"total_filled_before_it", 0, 0, 5000, full, 64, full, 0}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(ContractTest, BytesNotReadWaitForTheNextRead) {
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    reads_return_at_once(h);
    com5.send("0123456789");
    EXPECT_EQ(read(h, 4), "0123");
    EXPECT_EQ(read(h, 64), "456789");
    expect_nothing_to_read(h, "after the last byte");
}

// ---- overlapped requests (a USB printer interface) ----

class UsbRequests : public ContractTest {
protected:
    // The base SetUp must come first, since it begins the binding's world that usb() is then asked
    // about. A skip here keeps the test body from running, while TearDown still does.
    void SetUp() override {
        ContractTest::SetUp();
        usb_ = binding().usb();
        if (!usb_) GTEST_SKIP() << "the binding has no USB interface";
    }
    // Test bodies may dereference without a check because SetUp skips them when the pointer is
    // null.
    UsbEnd &usb() { return *usb_; }

private:
    // Belongs to the binding; the fixture only borrows it and does not free it.
    UsbEnd *usb_ = nullptr;
};

TEST_F(UsbRequests, WritesGoOutInRequestsOfAtMost1024Bytes) {
    HANDLE h = open("USB");
    const std::string data = pattern(2500);
    EXPECT_EQ(write(h, data), 0u);
    EXPECT_EQ(write(h, "|"), 0u);
    std::string got = usb().received(data.size() + 1);
    EXPECT_TRUE(got == data + "|") << "first difference at " << first_difference(got, data + "|");
    if (binding().traits().sees_usb_requests) {
        // 2500 bytes split into 1024 + 1024 + 452, and the marker makes a request of its own: a
        // later write is not merged into the short last request.
        EXPECT_EQ(usb().requests(), (std::vector<size_t>{1024, 1024, 452, 1}));
    }
}

TEST_F(UsbRequests, AReadWaitsForBytesThatArriveWhileItWaits) {
    HANDLE h = open("USB");
    constexpr unsigned late_ms = 300;
    // Must be arranged before the read, which blocks this thread until the bytes come or the wait
    // ends.
    usb().send_during_next_read("arrived late", late_ms);
    std::string buf(64, '\0');
    DWORD count = 777;
    uint64_t t0 = now();
    EXPECT_EQ(PMReadPort(h, &buf[0], DWORD(buf.size()), &count), 0u);
    uint64_t elapsed = now() - t0;
    EXPECT_EQ(buf.substr(0, std::min<size_t>(count, buf.size())), "arrived late");
    // Virtual time must show exactly 300 ms. On a real clock more than 150 ms is enough to tell a
    // read that waited from one that returned at once.
    if (binding().traits().virtual_time) EXPECT_EQ(elapsed, late_ms);
    else EXPECT_GT(elapsed, late_ms / 2) << "the read ended before the bytes were sent";
}

TEST_F(UsbRequests, AReadNothingAnswersTimesOutAndThePortStaysUsable) {
    HANDLE h = open("USB");
    // Applies to the next read only, which is why the second read in this test can be answered on
    // the same handle.
    usb().silent_next_read();
    char buf[64];
    DWORD count = 777;
    uint64_t t0 = now();
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), DWORD(ERROR_TIMEOUT));
    expect_lasts(now() - t0, READ_WAIT_MS, "the read");
    EXPECT_EQ(count, 0u);
    // The cancelled read took nothing: later bytes go to the next read, and
    // writes still go out.
    usb().send("after the time-out");
    EXPECT_EQ(read(h, 64), "after the time-out");
    EXPECT_EQ(write(h, "and back"), 0u);
    EXPECT_EQ(usb().received(8), "and back");
}

TEST_F(UsbRequests, AWriteTheDeviceStopsTakingTimesOutCountingWhatItTook) {
    HANDLE h = open("USB");
    usb().stall();
    // The size must exceed what the device still takes once stalled. Otherwise the write would
    // complete, and neither the time-out nor the short count below would occur.
    const std::string data = pattern(binding().traits().stalled_write_bytes);
    DWORD count = 777;
    uint64_t t0 = now();
    // Called directly because the write() helper expects the whole of the data to be counted.
    EXPECT_EQ(PMWritePort(h, data.data(), LONG(data.size()), &count), DWORD(ERROR_TIMEOUT));
    expect_lasts(now() - t0, WRITE_WAIT_MS, "the write");
    // Fatal, because the checks below use count as the length to fetch and compare.
    ASSERT_LT(count, data.size());
    // The device holds exactly the bytes counted, nothing of the cancelled
    // request beyond them.
    std::string got = usb().received(count);
    EXPECT_EQ(got.size(), count);
    EXPECT_TRUE(got == data.substr(0, count)) << "first difference at " << first_difference(got, data);
}

// ---- line settings ----

struct LineCase {
    const char *what;
    Line line;
};
void PrintTo(const LineCase &c, std::ostream *out) { *out << c.what; }

class LineSettings : public ContractTest, public ::testing::WithParamInterface<LineCase> {};

// Applied settings reach the device, and reading them back reports what
// the device holds.
TEST_P(LineSettings, RoundTrip) {
    if (network()) GTEST_SKIP() << "a network port has no line settings";
    const Line &want = GetParam().line;
    // No row uses 4800, so a call that reported success without applying anything would fail at
    // the baud check.
    FarEnd &com5 = port("COM5", Line{4800, 8, 'N', 1});
    HANDLE h = open("COM5");
    DCB dcb = properties(h);
    // Changes only the line fields of the record just read, leaving DCBlength and the rest as the
    // port reported them.
    set_line(dcb, want);
    ASSERT_EQ(PMSetPortProperties(h, dcb), TRUE);

    Line seen = com5.line();
    EXPECT_EQ(seen.baud, want.baud);
    EXPECT_EQ(seen.stop, want.stop);
    EXPECT_EQ(seen.rtscts, want.rtscts);
    EXPECT_EQ(seen.xon, want.xon);
    EXPECT_EQ(seen.xoff, want.xoff);
    if (binding().traits().keeps_bits_and_parity) {
        EXPECT_EQ(seen.bits, want.bits);
        EXPECT_EQ(seen.parity, want.parity);
    }
    // line_of undoes set_line: for 8O2 the parity 'O' is stored as index 1 and two stop bits as 2,
    // and they come back as 'O' and 2.
    Line back = line_of(properties(h));
    if (!binding().traits().keeps_bits_and_parity) {
        // The device holds 8N whatever it was given: what is read back for
        // them there is the backend's choice, not the device's.
        back.bits = seen.bits;
        back.parity = seen.parity;
    }
    // Compared with what the far end holds, not with what was asked for, so the test also holds on
    // a device that keeps 8N regardless.
    EXPECT_EQ(back, seen) << "read back as the device holds them";

    // Still a working port under the new settings.
    EXPECT_EQ(write(h, "after"), 0u);
    EXPECT_EQ(com5.received(5), "after");
}

// The last three flags are rtscts, xon and xoff, which set_line stores in fOutxCtsFlow, fOutX and
// fInX. "xon_only" sets fOutX without fInX, so a backend that ties the two directions together
// fails there.
INSTANTIATE_TEST_SUITE_P(Rows, LineSettings,
                         Values(LineCase{"b9600_8N1", {9600, 8, 'N', 1}}, LineCase{"b19200_8N2", {19200, 8, 'N', 2}},
                                LineCase{"b115200_8N1", {115200, 8, 'N', 1}},
                                LineCase{"rtscts", {38400, 8, 'N', 1, true}},
                                LineCase{"xon_xoff", {9600, 8, 'N', 1, false, true, true}},
                                LineCase{"xon_only", {9600, 8, 'N', 1, false, true, false}},
                                // Shown only where the device keeps data bits and parity.
                                LineCase{"even_7E1", {19200, 7, 'E', 1}},
                                LineCase{"odd_8O2_rtscts", {9600, 8, 'O', 2, true}}),
                         [](const auto &info) { return std::string(info.param.what); });

// The handle is open and good, which leaves the null record as the only reason to fail.
TEST_F(ContractTest, PropertiesWithoutARecordFail) {
    port("COM5");
    HANDLE h = open("COM5");
    EXPECT_EQ(PMGetPortProperties(h, nullptr), FALSE);
}

// ---- time-outs ----

using Timeouts = std::array<DWORD, 5>;

struct TimeoutCase {
    const char *what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    BOOL (*apply)(HANDLE);
    Timeouts after; // from {1, 2, 3, 4, 5}
};
void PrintTo(const TimeoutCase &c, std::ostream *out) { *out << c.what; }

class TimeoutSetters : public ContractTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutSetters, OverwriteOnlyTheNamedFields) {
    if (network()) GTEST_SKIP() << "a network port has no time-outs";
    port("COM5");
    HANDLE h = open("COM5");
    // Five different start values make each field recognisable: one left alone keeps its own
    // number, and two that were swapped do not go unnoticed.
    ASSERT_EQ(PMSetPortTimeOuts(h, 1, 2, 3, 4, 5), TRUE);
    EXPECT_EQ(GetParam().apply(h), TRUE);
    // timeouts() asks the platform layer directly, so the result does not depend on the port
    // functions under test.
    EXPECT_EQ(timeouts(h), GetParam().after);
}

constexpr DWORD M = MAXDWORD;

// "read" replaces the first three fields and must leave 4 and 5; "write" replaces the last two and
// must leave 1, 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Setters, TimeoutSetters,
    Values(TimeoutCase{"read", [](HANDLE h) { return PMSetReadPortTimeOuts(h, M, 0, 0); }, {M, 0, 0, 4, 5}},
           TimeoutCase{"write", [](HANDLE h) { return PMSetWritePortTimeOuts(h, 20, 500); }, {1, 2, 3, 20, 500}},
           TimeoutCase{"all", [](HANDLE h) { return PMSetPortTimeOuts(h, 50, 10, 1000, 0, 0); }, {50, 10, 1000, 0, 0}},
           TimeoutCase{"all_max", [](HANDLE h) { return PMSetPortTimeOuts(h, M, M, M, M, M); }, {M, M, M, M, M}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(ContractTest, WriteTimeOutsLeaveReadsAsTheyWere) {
    if (network()) GTEST_SKIP() << "a network port has no time-outs";
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    ASSERT_EQ(PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0), TRUE);
    // Set after the read time-outs on purpose. If this call rewrote the whole record, the read of
    // 64 bytes below could wait for more than the two that came.
    ASSERT_EQ(PMSetWritePortTimeOuts(h, 10, 2000), TRUE);
    com5.send("xy");
    uint64_t t0 = now();
    EXPECT_EQ(read(h, 64), "xy");
    expect_prompt(now() - t0, "the read");
}

// ---- IrDA ----

class IrdaOpen : public ContractTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(IrdaOpen, OpensCom4At9600With8N1AndNoFlowControl) {
    if (network()) GTEST_SKIP() << "IrDA is a serial port";
    // Each setting starts out different from the expected one, so the far end can equal Line{}
    // only if the open itself set them all.
    FarEnd &com4 = port("COM4", Line{19200, 7, 'E', 2, true, true, true});
    HANDLE h = open(GetParam());
    EXPECT_EQ(com4.line(), Line{}) << "9600 8N1, no flow control";
    EXPECT_EQ(timeouts(h), (Timeouts{M, 0, 0, 0, 0}));
    uint64_t t0 = now();
    // Nothing was sent, so the empty result must come from the time-outs the open left behind; the
    // test sets none itself.
    EXPECT_EQ(read(h, 64), "") << "reads return at once";
    expect_prompt(now() - t0, "the read");
    EXPECT_EQ(write(h, "ir"), 0u);
    EXPECT_EQ(com4.received(2), "ir");
}

INSTANTIATE_TEST_SUITE_P(Spellings, IrdaOpen, Values("IRDA", "irda:", "IrDA"));

// ---- the printer's real-time status ----

const std::string status_requests("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12);
// One byte per request. The table shortens it to two for a printer that answers twice and then
// falls silent.
const std::string ready("\x12\x12\x12\x12", 4);
// Paper out: offline, stopped by the paper end, no error, sensors out.
const std::string paper_out("\x1a\x32\x12\x7e", 4);
// An automatic status message (paper out), as a printer with status back
// on sends it between answers.
const std::string status_message("\x18\x00\x0c\x00", 4);

struct QueryCase {
    const char *what;
    std::string answers, before; // the far end's
    Timeouts port_timeouts;      // the port's own, as the query must leave them
    DWORD result, answered;
};
void PrintTo(const QueryCase &c, std::ostream *out) { *out << c.what; }

class StatusQuery : public ContractTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(StatusQuery, AsksFourTimesAndReadsEachAnswer) {
    const QueryCase &c = GetParam();
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    const Timeouts &t = c.port_timeouts;
    if (!network()) {
        ASSERT_EQ(PMSetPortTimeOuts(h, t[0], t[1], t[2], t[3], t[4]), TRUE);
    }
    com5.answer_status(c.answers, c.before);
    // Filled with a value that is not 0, so zeros in the places of missing answers must have been
    // written by the query.
    BYTE status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DWORD answered = 99;
    uint64_t t0 = now();
    EXPECT_EQ(PMQueryPrinterStatus(h, status, &answered), c.result);
    // Taken before the checks, because fetching bytes from the far end may take time of its own.
    uint64_t elapsed = now() - t0;
    EXPECT_EQ(answered, c.answered);
    std::string expected = c.answers.substr(0, c.answered) + std::string(4 - c.answered, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4), expected) << "answers read, the rest 0";
    // Each request is three bytes, and the query must stop at the first one left unanswered: 0
    // answers mean 3 bytes sent, 2 answers mean 9, and 4 answers mean 12 because the count is
    // capped at four requests.
    size_t asked = std::min<size_t>(c.answered + 1, 4) * 3;
    EXPECT_EQ(com5.received(asked), status_requests.substr(0, asked)) << "DLE EOT 1..n, nothing else";
    // Since the query stops at the first missing answer, a silent printer costs one such wait and
    // not four.
    if (c.result == ERROR_TIMEOUT) expect_lasts(elapsed, STATUS_ANSWER_WAIT_MS, "the wait for the missing answer");
    else EXPECT_LT(elapsed, STATUS_ANSWER_WAIT_MS) << "answers that came are not waited for";
    if (!network()) {
        EXPECT_EQ(timeouts(h), c.port_timeouts) << "the port's time-outs as before";
    }
}

// The 5000 ms row would overrun if the query read under the port's own time-outs, so it needs its
// own and must put the old ones back. In the last row eight bytes arrive, yet none may count as an
// answer.
INSTANTIATE_TEST_SUITE_P(
    Printers, StatusQuery,
    Values(QueryCase{"ready", ready, "", {0, 0, 0, 0, 0}, 0, 4},
           QueryCase{"paper_out_behind_status_messages", paper_out, status_message, {M, 0, 0, 0, 0}, 0, 4},
           QueryCase{"silent", "", "", {M, 0, 0, 0, 0}, ERROR_TIMEOUT, 0},
           QueryCase{"silent_after_two_despite_long_read_timeouts",
                     ready.substr(0, 2),
                     status_message,
                     {0, 0, 5000, 10, 20},
                     ERROR_TIMEOUT,
                     2},
           QueryCase{"status_messages_only", "", status_message + status_message, {0, 0, 0, 0, 0}, ERROR_TIMEOUT, 0}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(ContractTest, AStatusQueryPassesOverWhatArrivedBeforeIt) {
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    // Five bytes are waiting ahead of the real answers. If they were not passed over, status[0]
    // would be 0x1a instead of the 0x12 that ready begins with.
    com5.send(std::string("\x1a", 1) + status_message); // a late answer to an earlier query
    com5.answer_status(ready, "");
    BYTE status[4] = {};
    // The answer count is optional: passing nullptr for it must not make the query fail.
    EXPECT_EQ(PMQueryPrinterStatus(h, status, nullptr), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4), ready);
}

TEST_F(ContractTest, AStatusQueryRefusesBadArgumentsBeforeWriting) {
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    // The far end is ready to answer, so a refusal can only come from the arguments and not from a
    // silent printer.
    com5.answer_status(ready, "");
    struct Case {
        const char *what;
        HANDLE handle;
        bool with_status;
        DWORD result;
    } cases[] = {{"no port", INVALID_HANDLE_VALUE, true, ERROR_INVALID_HANDLE},
                 {"no status array", h, false, ERROR_INVALID_PARAMETER}};
    for (const Case &c : cases) {
        BYTE status[4] = {1, 2, 3, 4};
        DWORD answered = 99;
        EXPECT_EQ(PMQueryPrinterStatus(c.handle, c.with_status ? status : nullptr, &answered), c.result) << c.what;
        // Even a refused query must store 0 over the 99 set before it, so a caller does not read a
        // stale count.
        EXPECT_EQ(answered, 0u) << c.what;
    }
    // Checked once after both cases: a request sent by either of them would still be held at the
    // far end.
    EXPECT_EQ(com5.received(0), "") << "nothing written";
}

} // namespace
} // namespace vorn::contract
