// The status monitor: status requests, reads, reconnects and delivery.
#include "bridge_fixture.h"

#include "bridge/status_monitor.h"

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the status poll through its Java entry point against a simulated printer on a virtual
// clock. A test scripts how the printer answers status requests (ioctls, ioctl_always) and reads
// (reads, input), calls poll(), then compares the result with the arrays the Java callback got and
// with the platform calls recorded. Scripted steps are used up in order, so the order in which a
// test queues them is the order the poll loop meets them. The fixture opens the printer before
// each test, so its opens count starts at 1 and its clock start excludes the opening.
class MonitorTest : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        printer = &open_printer();
        start_ms = sim::now_ms();
    }
    size_t reads() const { return sim::count(Op::ReadFile); }
    sim::Device *printer = nullptr;
    uint64_t start_ms = 0;
};

// ---- failed status requests ----

struct FailureRow {
    // The error code with which the poll's only status request fails.
    DWORD code;
    jint result;
    // A reconnect shows as a second open of the same device, so opens is 2 instead of 1.
    bool reconnects;
    // "setup" stands for setup_bytes, and the empty string means that nothing may be written.
    const char *written; // what the printer receives afterwards
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureRow; without it a failing row is printed as raw bytes.
void PrintTo(const FailureRow &r, std::ostream *out) { *out << "code " << r.code; }

class StatusFailure : public MonitorTest, public ::testing::WithParamInterface<FailureRow> {};

// The single scripted step fails, so any second request or read would show in the counts below.
// The open device is checked for reconnecting rows too, since those must close the old handle and
// end with one new one.
TEST_P(StatusFailure, GivesItsResultWithoutReadOrCallback) {
    const FailureRow &row = GetParam();
    printer->ioctls.push_back(Step::fail(row.code));
    EXPECT_EQ(poll(), row.result);
    EXPECT_EQ(printer->opens, row.reconnects ? 2 : 1);
    EXPECT_EQ(printer->open_now, 1) << "the device is open after the poll";
    // The std::string on the right makes this a comparison of text; two const char pointers would
    // be compared by address.
    EXPECT_EQ(printer->received, row.written == std::string("setup") ? setup_bytes : std::string());
    EXPECT_EQ(reads(), 0u);
    EXPECT_THAT(delivered(), IsEmpty());
    ASSERT_EQ(sim::count(Op::DeviceIoControl), 1u);
    EXPECT_EQ(sim::calls_of(Op::DeviceIoControl)[0].arg[0], bridge::IOCTL_USBPRINT_GET_LPT_STATUS);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusFailure,
    ::testing::Values(FailureRow{ERROR_OUT_OF_PAPER, 2, false, ""}, FailureRow{ERROR_BUSY, 8, false, ""},
                      FailureRow{ERROR_DEVICE_NOT_CONNECTED, 7, false, ""}, FailureRow{ERROR_NOT_READY, 6, false, ""},
                      FailureRow{ERROR_ACCESS_DENIED, 6, true, "setup"},
                      FailureRow{ERROR_INVALID_HANDLE, 6, true, "setup"}, FailureRow{ERROR_CRC, 6, true, ""},
                      FailureRow{ERROR_INVALID_FUNCTION, 0, false, ""}, FailureRow{ERROR_NOT_SUPPORTED, 0, false, ""}));

// Pins the split as well as the content: 4, 9 and 3 bytes in separate requests, 16 in all. Joining
// them would keep the received bytes equal but fail here.
TEST_F(MonitorTest, SetUpCommandsGoOutAsThreeWrites) {
    printer->ioctls.push_back(Step::fail(ERROR_INVALID_HANDLE));
    poll();
    EXPECT_THAT(sim::sizes_of(Op::WriteFile), ElementsAre(4u, 9u, 3u));
}

TEST_F(MonitorTest, AFailedReopenStillTriesTheSetUpWritesAndTheNextPollReconnectsAgain) {
    printer->ioctls.push_back(Step::fail(ERROR_INVALID_HANDLE));
    // Blocks the reopen only. The old handle is closed all the same, which is why open_now falls
    // to 0.
    printer->open_error = ERROR_ACCESS_DENIED;
    EXPECT_EQ(poll(), 6);
    EXPECT_EQ(printer->open_now, 0);
    EXPECT_EQ(sim::count(Op::WriteFile), 0u) << "PMWritePort refuses INVALID_HANDLE_VALUE";
    // The status request on INVALID_HANDLE_VALUE fails with 6: reconnect again.
    printer->open_error = 0;
    // The result is still 6 although this reopen works, because the result comes from the failed
    // request and not from the reconnect.
    EXPECT_EQ(poll(), 6);
    EXPECT_EQ(printer->open_now, 1);
    // The set-up bytes appear exactly once, so the first poll left nothing behind on the device.
    EXPECT_EQ(printer->received, setup_bytes);
}

// ---- status bytes and reads ----

TEST_F(MonitorTest, StatusZeroIsDeliveredAsOneByteWithoutARead) {
    // The string is built by count because a std::string made from the literal "\0" would be
    // empty.
    printer->ioctl_always = Step::bytes(std::string(1, '\0'));
    for (int i = 0; i < 3; i++) EXPECT_EQ(poll(), 0);
    EXPECT_THAT(delivered(), ElementsAre(std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0')));
    EXPECT_EQ(reads(), 0u);
    EXPECT_THAT(jni->release_modes(), ElementsAre(0, 0, 0)) << "mode 0 frees the copy";
}

// The first poll sees 0x12 against a starting value of 0, so it reads. Only the four bytes read
// reach the callback; the 0x12 itself is dropped.
TEST_F(MonitorTest, AChangedStatusLeadsToAReadWhoseBytesAreDeliveredWithoutIt) {
    printer->ioctl_always = Step::bytes("\x12");
    // The length 4 is needed because the text holds zero bytes and would otherwise end after 0x14.
    // The empty second step serves the second poll.
    printer->reads = {Step::bytes(std::string("\x14\x00\x00\x0F", 4)), Step::bytes("")};
    EXPECT_EQ(poll(), 0);
    EXPECT_THAT(delivered(), ElementsAre(std::string("\x14\x00\x00\x0F", 4)));
    EXPECT_THAT(sim::sizes_of(Op::ReadFile), ElementsAre(bridge::STATUS_READ_BYTES));
    // The same status byte again: every poll starts against 0, so it reads again.
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(reads(), 2u);
    EXPECT_EQ(delivered().size(), 1u) << "a read that brings nothing delivers nothing";
}

// The clock moves by exactly one read limit, so the status request itself cost no time and the
// read was not tried again.
TEST_F(MonitorTest, AReadThatRunsOutOfTimeDeliversNothing) {
    printer->ioctls.push_back(Step::bytes("\x12"));
    printer->reads.push_back(Step::never());
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(sim::now_ms() - start_ms, uint64_t(READ_WAIT_MS));
    EXPECT_THAT(delivered(), IsEmpty());
}

// ---- pending status requests ----

struct PendingRow {
    const char *what;
    Step request;
    uint64_t ms; // virtual time the poll takes
    // Number of ReadFile calls: 1 when the request ends in time with a status other than 0,
    // otherwise 0.
    size_t reads;
};
void PrintTo(const PendingRow &r, std::ostream *out) { *out << r.what; }

class PendingStatus : public MonitorTest, public ::testing::WithParamInterface<PendingRow> {};

// No read is scripted, so a read that does follow returns at once with nothing. That keeps the
// time equal to the wait alone and the delivery empty in every row.
TEST_P(PendingStatus, IsWaitedForWithABound) {
    const PendingRow &row = GetParam();
    printer->ioctls.push_back(row.request);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(sim::now_ms() - start_ms, row.ms);
    EXPECT_EQ(reads(), row.reads);
    EXPECT_THAT(delivered(), IsEmpty()) << "a pending request's byte is never gathered";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PendingStatus,
    ::testing::Values(PendingRow{"ends with status 0", Step::pending(10).with_data(std::string(1, '\0')), 10, 0},
                      PendingRow{"ends with a new status, then a read with nothing to bring",
                                 Step::pending(10).with_data("\x12"), 10 + READ_WAIT_MS, 1},
                      PendingRow{"never ends: cancelled after 2000 ms", Step::never(), READ_WAIT_MS, 0},
                      PendingRow{"ends too late: cancelled", Step::pending(5000).with_data("\x12"), READ_WAIT_MS, 0}));

// A failed wait says nothing about the request, which is still running and still owns its
// OVERLAPPED block. Leaving without the cancel would let it write into memory that has been given
// up.
TEST_F(MonitorTest, APendingRequestWhoseWaitFailsIsCancelledBeforeItsBlockGoes) {
    printer->ioctls.push_back(Step::never());
    sim::fail_next(Op::WaitForSingleObject, ERROR_INVALID_HANDLE);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(sim::count(Op::CancelIo), 1u);
    EXPECT_EQ(reads(), 0u);
}

// ---- repeated iterations ----

TEST_F(MonitorTest, MoreDataRepeatsAndDeliversEverythingInOneArrayInOrder) {
    printer->ioctls = {Step::bytes("\x12"), Step::bytes("\x13"), Step::bytes("\x13")};
    printer->reads = {Step::fail(ERROR_MORE_DATA, 3).with_data("abc"), Step::fail(ERROR_MORE_DATA, 2).with_data("de")};
    EXPECT_EQ(poll(), 0);
    // Third iteration: the same byte as remembered is gathered as it is.
    EXPECT_THAT(delivered(), ElementsAre(std::string("abcde\x13")));
    EXPECT_EQ(sim::count(Op::DeviceIoControl), 3u);
    EXPECT_EQ(reads(), 2u);
}

// The same failure on a first request gives 2, as the failure table shows. Here two bytes are
// already gathered, so the poll delivers them and gives 0.
TEST_F(MonitorTest, BytesGatheredBeforeAPaperOutAreDeliveredAndTheResultIs0) {
    printer->ioctls = {Step::bytes("\x12"), Step::fail(ERROR_OUT_OF_PAPER)};
    printer->reads = {Step::fail(ERROR_MORE_DATA, 2).with_data("ab")};
    EXPECT_EQ(poll(), 0);
    EXPECT_THAT(delivered(), ElementsAre("ab"));
}

// Code 1 is ERROR_INVALID_FUNCTION, not the loop's "go on": no read follows.
TEST_F(MonitorTest, ALaterStatusRequestFailingWithCode1MakesNoRead) {
    printer->ioctls = {Step::bytes("\x12"), Step::fail(ERROR_INVALID_FUNCTION)};
    // "zz" is there to be noticed: a wrong second read would turn the delivery into "abzz".
    printer->reads = {Step::fail(ERROR_MORE_DATA, 2).with_data("ab"), Step::bytes("zz")};
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(reads(), 1u);
    EXPECT_THAT(delivered(), ElementsAre("ab"));
}

// The failed request brings no status byte to compare, so the loop only asks again. The following
// 0 equals the starting value and is gathered as it is.
TEST_F(MonitorTest, AStatusRequestWithMoreDataRepeatsWithoutARead) {
    printer->ioctls = {Step::fail(ERROR_MORE_DATA), Step::bytes(std::string(1, '\0'))};
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(reads(), 0u);
    EXPECT_THAT(delivered(), ElementsAre(std::string(1, '\0')));
}

TEST_F(MonitorTest, ADeviceThatAlwaysHasMoreIsReadUpTo64KiBAndTheRestWaits) {
    // A status byte that changes every time, and reads of 64 bytes with more waiting.
    std::string chunk = pattern(64);
    // 1100 reads of 64 bytes offer 70400 bytes, more than the limit of 65536. The status
    // alternates between 1 and 2, so it never equals the one before it, nor the starting 0.
    for (int i = 0; i < 1100; i++) {
        printer->ioctls.push_back(Step::bytes(std::string(1, char(1 + i % 2))));
        printer->reads.push_back(Step::fail(ERROR_MORE_DATA, 64).with_data(chunk));
    }
    EXPECT_EQ(poll(), 0);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].size(), bridge::STATUS_GATHER_LIMIT);
    // 65536 / 64 = 1024 steps are used and 76 remain. A read made past the limit would take a step
    // whose bytes could not be delivered.
    EXPECT_EQ(printer->reads.size(), 1100u - bridge::STATUS_GATHER_LIMIT / 64) << "the rest stays for the next poll";
}

// With nothing gathered the byte limit can never be reached, so the count of iterations is what
// ends this poll.
TEST_F(MonitorTest, ADeviceThatAlwaysHasMoreButSendsNothingIsLeftAfterABoundedNumberOfRequests) {
    printer->ioctl_always = Step::fail(ERROR_MORE_DATA);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(sim::count(Op::DeviceIoControl), bridge::STATUS_ITERATION_LIMIT);
    EXPECT_THAT(delivered(), IsEmpty());
}

// ---- resources that cannot be had ----

TEST_F(MonitorTest, NoEventInTheFirstIterationReadsAtOnce) {
    printer->input = "xyz";
    // Only the next event fails, so the read that follows can still create its own.
    sim::fail_next(Op::CreateEventA, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(sim::count(Op::DeviceIoControl), 0u);
    EXPECT_THAT(delivered(), ElementsAre("xyz"));
}

TEST_F(MonitorTest, NoEventInALaterIterationEndsTheLoopAndDelivers) {
    printer->ioctls = {Step::bytes("\x12")};
    printer->reads = {Step::fail(ERROR_MORE_DATA, 2).with_data("ab")};
    // Events: the first iteration's request, its read, then the second iteration's.
    sim::fail_nth(Op::CreateEventA, int(sim::count(Op::CreateEventA)) + 3, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(sim::count(Op::DeviceIoControl), 1u);
    EXPECT_EQ(reads(), 1u);
    EXPECT_THAT(delivered(), ElementsAre("ab"));
}

TEST_F(MonitorTest, WhenTheGatheredBlockCannotGrowNothingIsLost) {
    // 256 bytes fill the first block; the next read's bytes need a second.
    std::string full = pattern(4 * bridge::STATUS_READ_BYTES);
    // The first status is 0x12 and the loop adds 0x13 to 0x16, so each of the five requests sees a
    // change and leads to a read.
    printer->ioctls = {Step::bytes("\x12")};
    for (int i = 0; i < 4; i++) {
        printer->reads.push_back(Step::fail(ERROR_MORE_DATA, bridge::STATUS_READ_BYTES)
                                     .with_data(full.substr(i * bridge::STATUS_READ_BYTES, bridge::STATUS_READ_BYTES)));
        printer->ioctls.push_back(Step::bytes(std::string(1, char(0x13 + i))));
    }
    printer->reads.push_back(Step::fail(ERROR_MORE_DATA, 3).with_data("cde"));
    // The first allocation comes with the first read and holds 256 bytes, filled by four reads of
    // 64. The fifth read's three bytes ask for the second, which fails.
    sim::fail_nth(Op::mem_alloc, int(sim::count(Op::mem_alloc)) + 2, 0); // the second growth
    EXPECT_EQ(poll(), 0);
    EXPECT_THAT(delivered(), ElementsAre(full + "cde"));
    EXPECT_EQ(sim::count(Op::DeviceIoControl), 5u) << "no further iteration";
}

// The result stays 0; the Java caller learns of the failure through the pending exception alone.
// No callback may run while it is pending.
TEST_F(MonitorTest, NoJavaArrayLeavesTheExceptionPendingAndHoldsNothing) {
    printer->ioctl_always = Step::bytes(std::string(1, '\0'));
    jni->fail_new_byte_array = 1;
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(jni->pending_exception(), "java/lang/OutOfMemoryError");
    EXPECT_THAT(delivered(), IsEmpty());
}

// The array exists, only access to its elements fails. The callback still gets it, and releasing
// elements that were never obtained would be an error.
TEST_F(MonitorTest, ArrayElementsThatCannotBeHadStillDeliver) {
    printer->ioctl_always = Step::bytes(std::string(1, '\0'));
    jni->fail_array_elements = 1;
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_THAT(jni->release_modes(), IsEmpty()) << "nothing to release";
}

// ---- the callback ----

TEST_F(MonitorTest, NoCallbackMethodGives1WithTheLookupsExceptionPending) {
    // A receiver without the callback method. The entry point is called directly here so that this
    // object can be passed in place of the usual one.
    jobject other = jni->receiver(false);
    printer->ioctl_always = Step::bytes(std::string(1, '\0'));
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_readUSBData(env(), other, lock), 1);
    EXPECT_EQ(jni->pending_exception(), "java/lang/NoSuchMethodError");
    // The array was filled and its elements released before the method was looked up, so the early
    // return leaks nothing.
    EXPECT_THAT(jni->release_modes(), ElementsAre(0));
    // Nothing gathered: no lookup, the result as ever.
    jni->fail_new_byte_array = 0;
    printer->ioctl_always = Step::fail(ERROR_BUSY);
    os().SetLastError(0);
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_readUSBData(env(), other, lock), 8);
}

TEST_F(MonitorTest, TheCallbackRunsHoldingTheLockObjectsMonitor) {
    printer->ioctl_always = Step::bytes(std::string(1, '\0'));
    bool held = false;
    // The monitor has to be tested from inside the callback, since it is free again once the poll
    // returns.
    jni->on_callback = [&](const std::string &) { held = jni->holds_monitor(lock); };
    EXPECT_EQ(poll(), 0);
    EXPECT_TRUE(held);
    EXPECT_FALSE(jni->holds_monitor(lock));
}

// The monitor must be left even when Java throws, or other threads would wait on the lock object
// for good. Clearing the exception lets the poll return 0 as after a normal delivery.
TEST_F(MonitorTest, ACallbackThatThrowsIsDescribedAndClearedAfterTheMonitorIsLeft) {
    printer->ioctl_always = Step::bytes(std::string(1, '\0'));
    jni->callback_throws = true;
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(jni->exceptions_described(), 1);
    EXPECT_EQ(jni->exceptions_described_in_monitor(), 0) << "described once the monitor was left";
    EXPECT_FALSE(jni->exception_pending());
    EXPECT_EQ(jni->monitor_depth(lock), 0);
    EXPECT_EQ(delivered().size(), 1u);
}

} // namespace
} // namespace vorn::test
