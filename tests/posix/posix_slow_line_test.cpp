// Writes on a slow serial line (slow_line.h: 1 byte/ms, about 9600 baud):
// what a write counts is exactly what goes out, each byte once and in
// order, when its time runs out with bytes still queued and when the port
// is closed right after it.
#include "platform/posix/posix.h"
#include "pty_fixture.h"
#include "slow_line.h"
#include "tests/support/pattern.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace {

using namespace vorn::posix_test;
using vorn::testsupport::pattern;

class SlowLine : public PtyTest {
  protected:
    void SetUp() override {
        PtyTest::SetUp();
        slow_down(pty_->path(), 1.0);
        reader_ = std::thread([this] {
            while (!stop_)
                if (pty_->read_now().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    }
    void TearDown() override {
        stop_ = true;
        reader_.join();
        PtyTest::TearDown();
    }
    // What the far end has, once the line holds nothing (or after 5 s).
    std::string far_end() {
        for (uint64_t end = ms_now() + 5000; slow_line_queued() > 0 && ms_now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // through the pty to the reader
        return pty_->recorded();
    }
    // COM5, plain, its writes given ms in all.
    HANDLE open_with_write_limit(DWORD ms) {
        HANDLE h = open_com5(FILE_ATTRIBUTE_NORMAL);
        if (h != INVALID_HANDLE_VALUE && !PMSetWritePortTimeOuts(h, 0, ms)) ADD_FAILURE() << "PMSetWritePortTimeOuts";
        return h;
    }

    std::thread reader_;
    std::atomic<bool> stop_{false};
};

TEST_F(SlowLine, ATimedOutWriteCountsExactlyWhatWentOut) {
    HANDLE h = open_with_write_limit(300);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string data = pattern(2048);
    DWORD moved = 0;
    uint64_t start = ms_now();
    EXPECT_TRUE(os().WriteFile(h, data.data(), DWORD(data.size()), &moved, nullptr));
    EXPECT_LT(ms_now() - start, 1500u);
    EXPECT_GT(moved, 0u);
    EXPECT_LT(moved, data.size()) << "the line takes about 300 bytes in 300 ms";
    std::string got = far_end();
    EXPECT_EQ(got.size(), moved) << "the count is what went out; the rest was taken back";
    EXPECT_TRUE(got == data.substr(0, got.size()));
    os().CloseHandle(h);
}

TEST_F(SlowLine, PMWritePortOnATimedOutLineSendsEachByteOnceInOrder) {
    HANDLE h = open_with_write_limit(300);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string data = pattern(2048);
    DWORD count = 0;
    DWORD status = PMWritePort(h, data.data(), LONG(data.size()), &count);
    std::string got = far_end();
    EXPECT_EQ(got.size(), count) << "status " << status;
    EXPECT_TRUE(got == data.substr(0, got.size())) << "no byte twice, none out of order";
    EXPECT_TRUE(PMClosePort(h));
}

// An overlapped write ends once the driver has the bytes; the close must
// let them go out.
TEST_F(SlowLine, ACloseRightAfterAnOverlappedWriteLetsTheQueueGoOut) {
    HANDLE h = open_com5(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string data = pattern(1000);
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(h, data.data(), LONG(data.size()), &count), 0u);
    EXPECT_EQ(count, data.size());
    EXPECT_GT(slow_line_queued(), 0u) << "the line has not sent it all yet";
    EXPECT_TRUE(PMClosePort(h));
    std::string got = far_end();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// A write with no time-outs on a line that does not move (flow control held
// off) waits for its bytes to go out; a close from another thread ends it.
TEST_F(SlowLine, AWriteWaitingForAStalledLineEndsWhenTheHandleCloses) {
    HANDLE h = open_com5(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    slow_line_rate(0);
    std::string data = pattern(100);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto status = std::make_shared<std::atomic<DWORD>>(0);
    std::thread([h, data, ended, status] {
        DWORD count = 0;
        *status = PMWritePort(h, data.data(), LONG(data.size()), &count);
        *ended = true;
    }).detach(); // left behind, blocked, if the close cannot end it
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended->load()) << "the write waits for the line";
    std::thread closer([h] { os().CloseHandle(h); });
    for (uint64_t end = ms_now() + 2000; !ended->load() && ms_now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended->load()) << "the close ended the write";
    EXPECT_EQ(status->load(), ERROR_OPERATION_ABORTED);
    slow_line_rate(1.0); // the close lets what is queued go out, then returns
    closer.join();
}

// A close on a line that does not move: the drain gives the queued output
// its bound (no write time-outs: close_drain_default_ms), then the close
// returns; the driver's own closing wait (5 s here, 30 s on common drivers)
// adds nothing. On a USB printer-class device the drain waits until the
// printer takes a write again; what it then still holds is lost at close.
struct StalledClose {
    const char *what;
    LineKind kind;
    const char *port; // USB001 through the port functions; COM5 opened overlapped
};

TEST_F(SlowLine, ACloseOnAStalledLineReturnsAtItsDrainsBound) {
    const StalledClose cases[] = {{"serial port", LineKind::Serial, "COM5"},
                                  {"USB printer", LineKind::UsbPrinter, "USB001"}};
    for (const StalledClose &c : cases) {
        SCOPED_TRACE(c.what);
        slow_down(pty_->path(), 0, c.kind);
        slow_line_closing_wait(5000);
        // Overlapped, so that the write ends once the driver holds its bytes.
        HANDLE h = INVALID_HANDLE_VALUE;
        if (c.kind == LineKind::Serial) h = open_com5(FILE_FLAG_OVERLAPPED);
        else ASSERT_TRUE(PMOpenPort(c.port, &h));
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::string data = pattern(100);
        DWORD count = 0;
        EXPECT_EQ(PMWritePort(h, data.data(), LONG(data.size()), &count), 0u);
        uint64_t start = ms_now();
        uint64_t bound = vorn::posix::close_drain_default_ms;
        bool closed = within(int(bound + 4000), [h] { PMClosePort(h); }); // left behind, blocked, if it has no bound
        uint64_t took = ms_now() - start;
        ASSERT_TRUE(closed) << "the close is still waiting after " << took << " ms";
        EXPECT_GE(took + 50, bound) << "the drain gave the queue its time";
        EXPECT_LT(took, bound + 2500) << "the driver's closing wait came on top";
        std::printf("%s: close on a stalled line: %llu ms\n", c.what, static_cast<unsigned long long>(took));
    }
}

// The library leaves a device that is no tty as it is: the pty it runs over
// is made raw here, as a printer's line has no line discipline.
void make_raw(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    ::close(fd);
}

TEST_F(SlowLine, AUsbPrinterClosedRightAfterAWriteGetsAllOfIt) {
    make_raw(pty_->path());
    slow_down(pty_->path(), 1.0, LineKind::UsbPrinter);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(PMOpenPort("USB001", &h));
    std::string data = pattern(1000);
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(h, data.data(), LONG(data.size()), &count), 0u);
    EXPECT_GT(slow_line_queued(), 0u) << "the printer has not taken it all yet";
    EXPECT_TRUE(PMClosePort(h));
    std::string got = far_end();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

} // namespace
