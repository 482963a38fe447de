// The device lock as the natives use it, thread against thread: no library
// lock held while Java code runs, a waiting open or close let in before new
// polls, one reconnect for polls that failed on the same handle, and a write
// and a poll in flight together. Each case holds its requests in the
// platform until the other thread has done what the case is about; every
// wait is bounded, and a case that deadlocks ends the test program instead
// of hanging it.
#include "bridge_fixture.h"

#include "bridge/status_monitor.h"
#include "tests/support/polling.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;
using namespace std::chrono_literals;
using namespace vorn::bridge;

// Ends the program when a case has not finished within its bound: a
// deadlocked thread cannot be joined, and the test must fail, not hang.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds bound)
        : thread_([this, bound] {
              std::unique_lock<std::mutex> l(mu_);
              if (!cv_.wait_for(l, bound, [this] { return done_; })) {
                  std::fprintf(stderr, "DEADLOCK: %s did not finish within %lld s\n",
                               ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               static_cast<long long>(bound.count()));
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A flag another thread waits for, up to a bound.
class Signal {
  public:
    void set() {
        std::lock_guard<std::mutex> l(mu_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, bound, [this] { return set_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

// What the replaced slots below share with the case that installed them.
struct Held {
    std::atomic<int> entered{0};   // calls that reached the slot
    Signal reached, released;      // a call is in the slot; the case lets it go
    std::atomic<bool> seen{false}; // the case's event happened while the call was held
    std::chrono::milliseconds hold{5000};
};
Held *g_held = nullptr;

// A status request held until the case releases it (at most g_held->hold),
// then failing with ERROR_BUSY: result 8, no read, no reconnect.
BOOL WINAPI held_status_request(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    g_held->entered++;
    g_held->reached.set();
    g_held->seen = g_held->released.wait(g_held->hold);
    os().SetLastError(ERROR_BUSY);
    return FALSE;
}

// A write held the same way, then done as the simulator does it.
BOOL WINAPI held_write(HANDLE h, LPCVOID data, DWORD n, LPDWORD count, LPOVERLAPPED ov) {
    if (g_held->entered++ == 0) {
        g_held->reached.set();
        g_held->seen = g_held->released.wait(g_held->hold);
    }
    return sim::table().WriteFile(h, data, n, count, ov);
}

class DeviceLockTest : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        printer = &open_printer();
        g_held = &held;
    }
    void TearDown() override {
        sim::reset_ops();
        g_held = nullptr;
        BridgeTest::TearDown();
    }
    sim::Device *printer = nullptr;
    Held held;
    Watchdog watchdog{10s};
};

// ---- Java code runs with no library lock held ----

TEST_F(DeviceLockTest, AListenerThatClosesAndReopensTheDeviceDoesSo) {
    printer->ioctl_always = Step::bytes(std::string(1, '\0'));
    jint closed = -1, reopened = -1, written = -1;
    jni->on_callback = [&](const std::string &) {
        if (closed != -1) return;
        closed = close();
        reopened = jint(open("USB001"));
        written = write("ok");
    };
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(printer->opens, 2);
    EXPECT_EQ(printer->received, "ok");
}

TEST_F(DeviceLockTest, AThreadHoldingTheLockObjectOpensTheDeviceWhileAPollWaitsForTheMonitor) {
    printer->ioctl_always = Step::bytes(std::string(1, '\0'));
    env()->MonitorEnter(lock);
    std::atomic<jint> result{-1};
    std::thread poller([&] { result = poll(); });
    bool waiting = testsupport::eventually([&] { return jni->monitor_waiters(lock) == 1; }, 5s);
    EXPECT_TRUE(waiting) << "the poll waits in MonitorEnter";
    EXPECT_EQ(open("USB001"), 1) << "while the poll waits for the monitor";
    EXPECT_EQ(write("ok"), 2);
    EXPECT_EQ(delivered().size(), 0u) << "the poll has not delivered yet";
    env()->MonitorExit(lock);
    poller.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(printer->received, "ok");
}

// ---- a waiting open or close goes before new polls ----

// Two status threads polling without pause, their requests overlapping: each
// request is held until the other thread's next request has begun, so that
// one of them is always inside the lock. Held at most 50 ms, which is how
// long the lock may take to let a waiting open or close in.
std::atomic<int> g_overlapping{0};
BOOL WINAPI overlapping_status_request(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    int mine = ++g_overlapping;
    auto until = std::chrono::steady_clock::now() + 50ms;
    while (g_overlapping.load() == mine && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    os().SetLastError(ERROR_BUSY);
    return FALSE;
}

TEST_F(DeviceLockTest, TwoThreadsPollingWithoutPauseLetAnOpenAndACloseIn) {
    g_overlapping = 0;
    sim::set_recording(false); // the polls are too many to keep
    sim::set_op<Op::DeviceIoControl>(overlapping_status_request);
    std::atomic<bool> stop{false};
    auto polling = [&] {
        while (!stop) poll();
    };
    std::thread a(polling), b(polling);
    EXPECT_TRUE(testsupport::eventually([] { return g_overlapping.load() > 10; }, 5s)) << "the polls overlap";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(open("USB001"), 1);
        EXPECT_EQ(close(), 1);
    }
    EXPECT_EQ(open("USB001"), 1);
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(printer->open_now, 1);
}

// ---- one reconnect for polls that failed on the same handle ----

// Status requests that fail with ERROR_INVALID_HANDLE once two are in flight
// together (or after 5 s, when the lock let only one in).
std::atomic<int> g_in_flight{0};
BOOL WINAPI invalid_handle_together(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    g_in_flight++;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (g_in_flight.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    os().SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

TEST_F(DeviceLockTest, TwoPollsFailingOnTheSameHandleReconnectOnce) {
    g_in_flight = 0;
    sim::set_op<Op::DeviceIoControl>(invalid_handle_together);
    std::atomic<jint> first{-1}, second{-1};
    std::thread a([&] { first = poll(); }), b([&] { second = poll(); });
    a.join();
    b.join();
    EXPECT_EQ(g_in_flight.load(), 2);
    EXPECT_EQ(first, 6);
    EXPECT_EQ(second, 6);
    EXPECT_EQ(printer->opens, 2) << "the open, then one reconnect";
    EXPECT_EQ(printer->open_now, 1);
    EXPECT_EQ(printer->received, setup_bytes) << "one set-up";
}

// ---- a write and a poll in flight together ----

TEST_F(DeviceLockTest, AWriteGoesOutWhileAPollsStatusRequestIsInFlight) {
    sim::set_op<Op::DeviceIoControl>(held_status_request);
    std::atomic<jint> result{-1};
    std::thread poller([&] { result = poll(); });
    ASSERT_TRUE(held.reached.wait(5000ms));
    EXPECT_EQ(write("during"), 6);
    held.released.set();
    poller.join();
    EXPECT_TRUE(held.seen) << "the write ended while the status request was held";
    EXPECT_EQ(result, 8);
    EXPECT_EQ(printer->received, "during");
}

TEST_F(DeviceLockTest, APollRunsWhileAWriteIsInFlight) {
    printer->ioctl_always = Step::fail(ERROR_BUSY);
    sim::set_op<Op::WriteFile>(held_write);
    std::atomic<jint> written{-1};
    std::thread writer([&] { written = write("held"); });
    ASSERT_TRUE(held.reached.wait(5000ms));
    EXPECT_EQ(poll(), 8);
    EXPECT_EQ(sim::count(Op::DeviceIoControl), 1u) << "the poll's status request was made";
    held.released.set();
    writer.join();
    EXPECT_TRUE(held.seen) << "the poll ended while the write was held";
    EXPECT_EQ(written, 4);
    EXPECT_EQ(printer->received, "held");
}

// ---- a close ends a write stuck on a stalled line ----

// A plain write that moves nothing until CancelIoEx is called on its handle
// (or g_held->hold passes), as a serial driver does on a line that flow
// control holds: then it ends with 995, 300 of its bytes sent. The first
// request goes out whole.
BOOL WINAPI stalled_write(HANDLE h, LPCVOID data, DWORD n, LPDWORD count, LPOVERLAPPED ov) {
    if (g_held->entered++ == 0) return sim::table().WriteFile(h, data, n, count, ov);
    g_held->reached.set();
    g_held->seen = g_held->released.wait(g_held->hold);
    sim::table().WriteFile(h, data, std::min<DWORD>(n, 300), count, ov);
    os().SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
}
BOOL WINAPI cancel_releases(HANDLE h, LPOVERLAPPED ov) {
    g_held->released.set();
    return sim::table().CancelIoEx(h, ov);
}

TEST_F(DeviceLockTest, ACloseEndsAWriteStuckOnAStalledLineAndThePollAndQueryWaitingBehindIt) {
    held.hold = 3000ms;
    sim::Device &port = sim::add_serial("COM5");
    port.ioctl_always = Step::fail(ERROR_BUSY);
    ASSERT_EQ(open("COM5"), 1);
    sim::set_op<Op::WriteFile>(stalled_write);
    sim::set_op<Op::CancelIoEx>(cancel_releases);
    const std::string job(3000, 'j');
    std::atomic<jint> written{-1}, polled{-1}, queried{-1};
    std::thread writer([&] { written = write(job); });
    ASSERT_TRUE(held.reached.wait(5000ms));
    std::thread querier([&] {
        fakejni::Env own;
        queried = Java_jpos_PortComm_USBWinComm_queryPrinterStatus(own.env(), own.receiver(), nullptr);
    });
    std::this_thread::sleep_for(20ms); // the query waits for the write
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(close(), 1);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::thread poller([&] { polled = poll(); });
    poller.join();
    writer.join();
    querier.join();
    EXPECT_FALSE(held.seen && took >= held.hold) << "the close waited for the write's own end";
    EXPECT_LT(took.count(), 2000) << "ms: the close ended the write in flight";
    EXPECT_EQ(written, 1024 + 300) << "the write returns what went out";
    EXPECT_EQ(port.received, job.substr(0, 1024 + 300));
    EXPECT_EQ(queried, MONITOR_NOT_CONNECTED);
    EXPECT_EQ(polled, MONITOR_NOT_CONNECTED) << "a poll once closed";
}

// ---- the exit ----

// A process exits while a close waits behind a write that does not end: the
// lock it waits on is not destroyed under it, which would block the exit.
TEST_F(DeviceLockTest, TheProcessExitsWhileACloseWaitsBehindAWrite) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(4); // a blocked exit ends by the alarm's signal, not with 0
            held.hold = std::chrono::hours(1);
            sim::set_op<Op::WriteFile>(held_write);
            // Nothing ends the held write: the close's cancel is taken and does nothing.
            sim::set_op<Op::CancelIoEx>([](HANDLE, LPOVERLAPPED) -> BOOL { return TRUE; });
            std::thread([&] { write("held"); }).detach();
            held.reached.wait(5000ms);
            std::thread([&] { close(); }).detach();
            std::this_thread::sleep_for(200ms); // the close is waiting
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vorn::test
