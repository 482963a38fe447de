// The simulator keeps the platform's promises that port tests rely on.
#include "sim_fixture.h"

#include <thread>

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;

// Exercises the simulator through the os() calls port code would make, then looks at results,
// last-error and the simulator's own records. Time is simulated: waits and sim::advance move
// requests on, so the order of polling, cancelling and waiting decides what a test sees. The
// inherited fixture resets the simulator first and afterwards demands no violations, nothing held
// and no stale handle calls. Tests therefore close what they open, and those that provoke a
// violation on purpose reset once more before they end.
class SimulatorTest : public SimTest {
protected:
    // The overlapped default serves the tests that pass an OVERLAPPED; a refused open returns
    // INVALID_HANDLE_VALUE, not null.
    HANDLE open(const char *path, DWORD flags = FILE_FLAG_OVERLAPPED) {
        return os().CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }
};

TEST_F(SimulatorTest, DeviceNamesResolveAsOnThePlatform) {
    sim::add_serial("COM5");
    sim::add_serial("COM10");
    struct Case {
        const char *path;
        bool opens;
    } cases[] = {{"COM5", true},       {"com5", true},          {"COM5:", true},      {"\\\\.\\COM5", true},
                 {"\\\\.\\COM5:", false}, {"COM10", false},     {"COM10:", false},    {"\\\\.\\COM10", true},
                 {"\\\\.\\com10", true},  {"COM6", false},      {"COMX", false}};
    for (const Case &c : cases) {
        HANDLE h = open(c.path, 0);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.path;
        // Closed at once: the spellings of COM5 name one device that opens exclusively, so a
        // handle kept here would make the next one fail.
        if (h != INVALID_HANDLE_VALUE) os().CloseHandle(h);
        else EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND) << c.path;
    }
}

TEST_F(SimulatorTest, PortsOpenExclusively) {
    sim::add_serial("COM5");
    HANDLE a = open("COM5");
    // Refused while the first handle is open, with access denied and not file-not-found, so a
    // caller can tell busy from absent.
    EXPECT_EQ(open("COM5"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
    os().CloseHandle(a);
    HANDLE b = open("COM5");
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    os().CloseHandle(b);
}

TEST_F(SimulatorTest, PendingReadFillsTheBufferOnlyWhenItEnds) {
    sim::Device &d = sim::add_device("\\\\?\\usb#x");
    d.reads.push_back(Step::pending(100).with_data("late"));
    HANDLE h = open("\\\\?\\usb#x");
    OVERLAPPED ov = {};
    ov.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buf[8] = {};
    // A non-zero start shows that ReadFile itself sets the count to 0 while the request is
    // pending.
    DWORD n = 99;
    EXPECT_FALSE(os().ReadFile(h, buf, sizeof buf, &n, &ov));
    EXPECT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(os().GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(os().GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_STREQ(buf, "");
    // Waits of 99 and 1 ms add up to the step's 100, which pins the end to the exact millisecond.
    EXPECT_EQ(os().WaitForSingleObject(ov.hEvent, 99), WAIT_TIMEOUT);
    EXPECT_EQ(sim::now_ms(), 99u);
    EXPECT_EQ(os().WaitForSingleObject(ov.hEvent, 1), WAIT_OBJECT_0);
    EXPECT_STREQ(buf, "late");
    EXPECT_TRUE(os().GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(n, 4u);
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

TEST_F(SimulatorTest, CancelActsOnTheCallingThreadsRequestsOnly) {
    sim::add_device("\\\\?\\usb#x").reads = {Step::never(), Step::never()};
    HANDLE h = open("\\\\?\\usb#x");
    OVERLAPPED mine = {}, theirs = {};
    mine.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    theirs.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char a[4], b[4];
    DWORD n;
    os().ReadFile(h, a, 4, &n, &mine);
    // The join makes sure that the second read is queued, under another thread, before this thread
    // cancels.
    std::thread([&] {
        DWORD m;
        os().ReadFile(h, b, 4, &m, &theirs);
    }).join();
    os().CancelIo(h);
    // The cancel ends the request later, as on the platform: until it is
    // waited for, it still runs.
    EXPECT_FALSE(os().GetOverlappedResult(h, &mine, &n, FALSE));
    EXPECT_EQ(os().GetLastError(), ERROR_IO_INCOMPLETE);
    // Waiting with TRUE lets the cancelled request finish; the call still returns FALSE, now with
    // the abort code.
    EXPECT_FALSE(os().GetOverlappedResult(h, &mine, &n, TRUE));
    EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(os().WaitForSingleObject(theirs.hEvent, 0), WAIT_TIMEOUT) << "another thread's request runs on";
    std::thread([&] { os().CancelIo(h); }).join();
    EXPECT_EQ(os().WaitForSingleObject(theirs.hEvent, 0), WAIT_OBJECT_0) << "a wait on its event ends it";
    EXPECT_FALSE(os().GetOverlappedResult(h, &theirs, &n, FALSE));
    EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    os().CloseHandle(mine.hEvent);
    os().CloseHandle(theirs.hEvent);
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

TEST_F(SimulatorTest, LastErrorIsPerThread) {
    os().SetLastError(11);
    // The 99 shows that the thread really wrote its answer: a new thread starts at 0, and its 22
    // does not reach this one.
    DWORD seen = 99;
    std::thread([&] {
        seen = os().GetLastError();
        os().SetLastError(22);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(os().GetLastError(), 11u);
}

} // namespace
} // namespace vorn::test
