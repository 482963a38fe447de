// The device handle and the open, close and write natives.
#include "bridge_fixture.h"

#include "port/last_port_name.h"

#include <cstdlib>

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls the natives in a process where nothing was opened yet; returns the
// number of checks that failed.
int checks_before_any_open() {
    sim::reset();
    fakejni::Env jni;
    jobject self = jni.receiver(), lock = jni.lock_object();
    int wrong = 0;
    // close: PMClosePort(0) purges and closes 0, ignores the failures, 1
    wrong += Java_jpos_PortComm_USBWinComm_closeUSBDevice(jni.env(), self) != 1;
    wrong += sim::calls_of(Op::CloseHandle).size() != 1 || sim::calls_of(Op::CloseHandle)[0].handle != nullptr;
    // write: the platform refuses handle 0
    wrong += Java_jpos_PortComm_USBWinComm_writeUSBData(jni.env(), self, jni.bytes("abc")) != 0;
    wrong += sim::count(Op::WriteFile) != 1;
    // poll: the status request on 0 fails with 6; the reopen by the empty
    // name is refused at once; the set-up writes are refused
    uint64_t before = sim::now_ms();
    wrong += Java_jpos_PortComm_USBWinComm_readUSBData(jni.env(), self, lock) != 6;
    wrong += sim::count(Op::CreateFileA) != 0 || sim::count(Op::WriteFile) != 1 || sim::now_ms() != before;
    wrong += !jni.delivered(self).empty();
    return wrong;
}

// The device handle is 0 only until the first open of the process, so this
// runs in a process of its own (a death test that re-runs the binary).
TEST(BridgeBeforeAnyOpen, HandleZeroGoesToThePlatformAndAPollReconnectsByTheEmptyName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(checks_before_any_open()), ::testing::ExitedWithCode(0), "");
}

// ---- the device handle's states ----

TEST_F(BridgeTest, AFailedOpenLeavesNoPortForWriteOrClose) {
    EXPECT_EQ(open("XYZ1"), 0);
    char name[port_name_buffer];
    last_port_name(name);
    EXPECT_STREQ(name, "XYZ1");
    EXPECT_EQ(write("abc"), 0);
    os().SetLastError(0);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(sim::count(Op::WriteFile) + sim::count(Op::CloseHandle) + sim::count(Op::PurgeComm), 0u);
}

TEST_F(BridgeTest, AfterCloseTheOldHandleNeverReachesThePlatform) {
    sim::Device &printer = open_printer();
    EXPECT_EQ(close(), 1);
    EXPECT_EQ(printer.open_now, 0);
    size_t calls = sim::calls().size();
    EXPECT_EQ(write("abc"), 0);
    os().SetLastError(0);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(poll(), 7) << "MONITOR_NOT_CONNECTED, no reconnect";
    EXPECT_THAT(op_names(calls), IsEmpty()) << "no platform call at all";
    EXPECT_EQ(printer.opens, 1);
    // The next open works as ever.
    EXPECT_EQ(open("USB001"), 1);
    EXPECT_EQ(write("abc"), 3);
}

// A close ends the device in every state but before any open, whether it
// held a port or not: no poll reopens a port by the last port name that
// nobody owns, until the application opens the device again.
enum class Held { Port, NothingAfterAFailedOpen, NothingAfterAFailedReconnect };

struct CloseCase {
    const char *name;
    Held state;
    jint close_result;
};

void PrintTo(const CloseCase &c, std::ostream *out) { *out << c.name; }

const CloseCase close_cases[] = {
    {"open", Held::Port, 1},
    {"after_a_failed_open", Held::NothingAfterAFailedOpen, 0},
    {"after_a_reconnect_whose_reopen_failed", Held::NothingAfterAFailedReconnect, 0},
};

class CloseEndsTheDevice : public BridgeTest, public ::testing::WithParamInterface<CloseCase> {
  protected:
    void arrange(Held state) {
        if (state == Held::NothingAfterAFailedOpen) {
            sim::add_usb_interface({printer_path}).open_error = ERROR_ACCESS_DENIED;
            EXPECT_EQ(open("USB001"), 0);
            return;
        }
        sim::Device &printer = open_printer();
        if (state == Held::Port) return;
        printer.ioctls.push_back(Step::fail(ERROR_INVALID_HANDLE));
        printer.open_error = ERROR_ACCESS_DENIED;
        EXPECT_EQ(poll(), 6) << "the reconnect's reopen fails";
        EXPECT_EQ(printer.open_now, 0);
    }
};

TEST_P(CloseEndsTheDevice, NoPollReopensItUntilTheNextOpen) {
    arrange(GetParam().state);
    EXPECT_EQ(close(), GetParam().close_result);
    sim::Device &printer = sim::device(printer_path);
    printer.open_error = 0; // a reopen would succeed now
    int opens = printer.opens;
    size_t calls = sim::calls().size();
    EXPECT_EQ(poll(), 7) << "MONITOR_NOT_CONNECTED";
    EXPECT_EQ(poll(), 7);
    EXPECT_THAT(op_names(calls), IsEmpty()) << "no platform call";
    EXPECT_EQ(printer.opens, opens);
    os().SetLastError(0);
    EXPECT_EQ(close(), 0) << "a second close";
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(open("USB001"), 1) << "the next open works as ever";
    EXPECT_EQ(write("abc"), 3);
}

INSTANTIATE_TEST_SUITE_P(States, CloseEndsTheDevice, ::testing::ValuesIn(close_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BridgeTest, OpeningAgainClosesThePortTheDeviceHeld) {
    sim::Device &printer = open_printer();
    // The interface is exclusive: without the close the second open would fail.
    EXPECT_EQ(open("USB001"), 1);
    EXPECT_EQ(printer.opens, 2);
    EXPECT_EQ(printer.open_now, 1);
    EXPECT_EQ(sim::open_ports(), 1u);
    EXPECT_EQ(write("xy"), 2);
    EXPECT_EQ(printer.received, "xy");
}

TEST_F(BridgeTest, OpenRefusesAMissingName) {
    open_printer();
    EXPECT_EQ(close(), 1);
    char before[port_name_buffer];
    last_port_name(before);
    size_t calls = sim::calls().size();
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_openUSBDevice(env(), self, nullptr), 0);
    jni->fail_string_chars = 1;
    EXPECT_EQ(open("COM5"), 0);
    EXPECT_EQ(sim::calls().size(), calls) << "nothing reached PMOpenPort";
    char after[port_name_buffer];
    last_port_name(after);
    EXPECT_STREQ(after, before);
}

TEST_F(BridgeTest, OpenTakesAnyPortKindAndReleasesTheNameOnEveryOutcome) {
    sim::add_serial("COM5");
    EXPECT_EQ(open("com5"), 1);
    EXPECT_EQ(sim::calls_of(Op::CreateFileA).at(0).text, "com5");
    EXPECT_EQ(open("COM9"), 0);
    EXPECT_THAT(jni->held(), ::testing::IsEmpty());
}

// ---- writes ----

TEST_F(BridgeTest, WriteSendsTheArrayInChunksAndReturnsTheCount) {
    sim::Device &printer = open_printer();
    std::string data = pattern(2 * 1024 + 452);
    EXPECT_EQ(write(data), jint(data.size()));
    EXPECT_EQ(printer.received, data);
    EXPECT_THAT(sim::sizes_of(Op::WriteFile), ElementsAre(1024u, 1024u, 452u));
    EXPECT_THAT(jni->release_modes(), ElementsAre(JNI_ABORT)) << "the bytes were only read";
}

TEST_F(BridgeTest, WriteReturnsTheBytesWrittenBeforeAChunkFailed) {
    sim::Device &printer = open_printer();
    printer.writes = {Step::done(), Step::fail(ERROR_GEN_FAILURE)};
    EXPECT_EQ(write(pattern(1500)), 1024);
}

TEST_F(BridgeTest, WriteOfNothingSendsNothing) {
    open_printer();
    EXPECT_EQ(write(""), 0);
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_writeUSBData(env(), self, nullptr), 0);
    jni->fail_array_elements = 1;
    EXPECT_EQ(write("abc"), 0);
    EXPECT_EQ(sim::count(Op::WriteFile), 0u);
    EXPECT_THAT(jni->release_modes(), ElementsAre(JNI_ABORT)) << "only the empty array's elements";
}

// ---- reconnects ----

TEST_F(BridgeTest, AfterAReconnectCloseAndWriteUseTheNewHandle) {
    sim::Device &printer = open_printer();
    printer.ioctls.push_back(Step::fail(ERROR_INVALID_HANDLE));
    EXPECT_EQ(poll(), 6);
    EXPECT_EQ(printer.opens, 2);
    EXPECT_EQ(printer.received, setup_bytes);
    auto writes = sim::calls_of(Op::WriteFile);
    ASSERT_EQ(writes.size(), 3u);
    HANDLE reopened = writes[0].handle;
    EXPECT_EQ(write("abc"), 3);
    EXPECT_EQ(sim::calls_of(Op::WriteFile).back().handle, reopened);
    EXPECT_EQ(close(), 1);
    EXPECT_EQ(sim::calls_of(Op::CloseHandle).back().handle, reopened);
    EXPECT_EQ(printer.open_now, 0);
}

TEST_F(BridgeTest, AReconnectReopensTheLatestNameGivenToPMOpenPort) {
    sim::Device &printer = open_printer();
    sim::Device &com = sim::add_serial("COM5");
    HANDLE native = nullptr;
    ASSERT_TRUE(PMOpenPort("COM5", &native)); // a native caller in the same process
    ASSERT_TRUE(PMClosePort(native));
    printer.ioctls.push_back(Step::fail(ERROR_ACCESS_DENIED));
    EXPECT_EQ(poll(), 6);
    EXPECT_EQ(printer.open_now, 0) << "the printer was closed";
    EXPECT_EQ(com.open_now, 1) << "the device is now COM5";
    EXPECT_EQ(com.received, setup_bytes);
}

} // namespace
} // namespace vorn::test
