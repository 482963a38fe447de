// The simulator's own promises beside the slot contracts (tests/platform/):
// virtual time, the deferred end of a cancel, and what it catches of misuse.
#include "sim_fixture.h"

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;

class SimulatorTest : public SimTest {
  protected:
    // The overlapped default serves the tests that pass an OVERLAPPED; a refused open returns
    // INVALID_HANDLE_VALUE, not null.
    HANDLE open(const char *path, DWORD flags = FILE_FLAG_OVERLAPPED) {
        return os().CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }
};

// Virtual time: a wait advances the clock by its limit, and a pending
// request ends exactly at its deadline.
TEST_F(SimulatorTest, APendingRequestEndsAtItsVirtualDeadline) {
    sim::Device &d = sim::add_device("\\\\?\\usb#x");
    d.reads.push_back(Step::pending(100).with_data("late"));
    HANDLE h = open("\\\\?\\usb#x");
    OVERLAPPED ov = {};
    ov.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buf[8] = {};
    DWORD n = 99;
    EXPECT_FALSE(os().ReadFile(h, buf, sizeof buf, &n, &ov));
    EXPECT_EQ(os().WaitForSingleObject(ov.hEvent, 99), WAIT_TIMEOUT);
    EXPECT_EQ(sim::now_ms(), 99u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(os().WaitForSingleObject(ov.hEvent, 1), WAIT_OBJECT_0);
    EXPECT_EQ(sim::now_ms(), 100u);
    EXPECT_STREQ(buf, "late");
    EXPECT_TRUE(os().GetOverlappedResult(h, &ov, &n, FALSE));
    os().CloseHandle(ov.hEvent);
    os().CloseHandle(h);
}

TEST_F(SimulatorTest, ClosingTheEventOfARunningRequestIsAViolation) {
    sim::add_device("\\\\?\\usb#x").writes.push_back(Step::never());
    HANDLE h = open("\\\\?\\usb#x");
    OVERLAPPED ov = {};
    ov.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n;
    os().WriteFile(h, "a", 1, &n, &ov);
    // The write never ends by itself, so it still refers to the event here.
    os().CloseHandle(ov.hEvent);
    EXPECT_THAT(sim::violations(), ::testing::SizeIs(1));
    os().CancelIo(h);
    sim::reset(); // the fixture's checks apply to the port code, not to this misuse
}

// The cancel ends the request later, as on the platform: until it is
// waited for, it still runs.
TEST_F(SimulatorTest, ACancelledRequestEndsOnlyWhenWaitedFor) {
    sim::add_device("\\\\?\\usb#x").reads = {Step::never(), Step::never()};
    HANDLE h = open("\\\\?\\usb#x");
    OVERLAPPED mine = {}, other = {};
    mine.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    other.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char a[4], b[4];
    DWORD n;
    os().ReadFile(h, a, 4, &n, &mine);
    os().ReadFile(h, b, 4, &n, &other);
    os().CancelIo(h);
    EXPECT_FALSE(os().GetOverlappedResult(h, &mine, &n, FALSE));
    EXPECT_EQ(os().GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(os().GetOverlappedResult(h, &mine, &n, TRUE)) << "a waiting collect ends it";
    EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(os().WaitForSingleObject(other.hEvent, 0), WAIT_OBJECT_0) << "so does a wait on its event";
    EXPECT_FALSE(os().GetOverlappedResult(h, &other, &n, FALSE));
    EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    os().CloseHandle(mine.hEvent);
    os().CloseHandle(other.hEvent);
    os().CloseHandle(h);
}

// A caller that cancels and then releases the request's event without
// waiting for it would free memory the platform still writes.
TEST_F(SimulatorTest, ReleasingACancelledRequestBeforeWaitingIsCaught) {
    sim::add_device("\\\\?\\usb#x").reads = {Step::never()};
    HANDLE h = open("\\\\?\\usb#x");
    OVERLAPPED ov = {};
    ov.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buf[4];
    DWORD n;
    os().ReadFile(h, buf, 4, &n, &ov);
    os().CancelIo(h);
    os().CloseHandle(ov.hEvent);
    EXPECT_THAT(sim::violations(), ::testing::ElementsAre(::testing::HasSubstr("event closed while its ReadFile")));
    sim::advance(0); // ends it, for the fixture's checks
    sim::reset();
    // After the reset this value belongs to an earlier world, so closing it does not count as a
    // stale call.
    os().CloseHandle(h);
}

TEST_F(SimulatorTest, CallsWithAClosedHandleAreCountedAndValuesAreNeverReused) {
    sim::add_device("\\\\?\\usb#x");
    HANDLE h = open("\\\\?\\usb#x");
    os().CloseHandle(h);
    // The first close is legitimate; the purge and the second close then count once apiece, giving
    // 2.
    EXPECT_EQ(sim::stale_handle_calls(), 0u);
    os().PurgeComm(h, 0);
    os().CloseHandle(h);
    EXPECT_EQ(sim::stale_handle_calls(), 2u);
    os().PurgeComm(nullptr, 0); // 0 and -1 were never handed out
    os().PurgeComm(INVALID_HANDLE_VALUE, 0);
    EXPECT_EQ(sim::stale_handle_calls(), 2u);
    sim::reset();
    sim::add_device("\\\\?\\usb#x");
    HANDLE fresh = open("\\\\?\\usb#x");
    // Handle values do not start over at a reset, so one kept from before cannot reach a new
    // device.
    EXPECT_NE(fresh, h);
    os().PurgeComm(h, 0); // a value of an earlier world names nothing here
    EXPECT_EQ(sim::stale_handle_calls(), 0u);
    os().CloseHandle(fresh);
}

TEST_F(SimulatorTest, FaultInjectionHitsExactlyTheNthCall) {
    // Calls are counted per operation from 1, and the failure strikes once: the second event
    // fails, the third succeeds.
    sim::fail_nth(Op::CreateEventA, 2, ERROR_NOT_ENOUGH_MEMORY);
    sim::fail_nth(Op::mem_alloc, 1, 0);
    HANDLE e1 = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    os().SetLastError(0);
    HANDLE e2 = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(os().GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    HANDLE e3 = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(e1, nullptr);
    EXPECT_EQ(e2, nullptr);
    EXPECT_NE(e3, nullptr);
    os().SetLastError(7);
    EXPECT_EQ(os().mem_alloc(4), nullptr);
    EXPECT_EQ(os().GetLastError(), 7u) << "an allocator failure with code 0 leaves last-error";
    void *p = os().mem_alloc(4);
    EXPECT_NE(p, nullptr);
    // The failed allocation is not counted, so one is live.
    EXPECT_EQ(sim::live_allocations(), 1u);
    os().mem_free(p);
    EXPECT_EQ(sim::live_allocations(), 0u);
    os().CloseHandle(e1);
    os().CloseHandle(e3);
}

} // namespace
} // namespace vorn::test
