// The Java natives on the posix library, against a printer played on a
// pseudo-terminal: a large raster job and status queries on two threads
// (the job goes out whole, each query before or after it), and a line that
// stalls (a query gives up within its write limit, a close ends the write
// in flight and returns, the write returns what went out).
#include "pty_fixture.h"

#include "bridge/status_monitor.h"
#include "fake_jni.h"
#include "jpos_PortComm_USBWinComm.h"
#include "tests/support/polling.h"
#include "tests/support/print_job.h"

#include <atomic>
#include <cstdio>

namespace {

using namespace vorn::posix_test;
using namespace vorn::bridge;
using vorn::testsupport::eventually;
using vorn::testsupport::jobs_whole_among_requests;
using vorn::testsupport::raster_job;
using vorn::testsupport::RasterAwarePrinter;

class PosixBridge : public PtyTest {
  protected:
    void TearDown() override {
        stop_ = true;
        if (printer_.joinable()) printer_.join();
        Java_jpos_PortComm_USBWinComm_closeUSBDevice(jni_.env(), self_);
        PtyTest::TearDown();
    }
    jlong open(const char *name) {
        return Java_jpos_PortComm_USBWinComm_openUSBDevice(jni_.env(), self_, jni_.string(name));
    }
    jint close() { return Java_jpos_PortComm_USBWinComm_closeUSBDevice(jni_.env(), self_); }
    jint write(const std::string &data) {
        return Java_jpos_PortComm_USBWinComm_writeUSBData(jni_.env(), self_, jni_.bytes(data));
    }
    // A query from a thread of its own, with a JNI environment of its own.
    static jint query() {
        fakejni::Env own;
        return Java_jpos_PortComm_USBWinComm_queryPrinterStatus(own.env(), own.receiver(), nullptr);
    }
    // A ready printer on the master side, reading at most bytes_per_ms.
    void start_printer(size_t bytes_per_ms) {
        printer_ = std::thread([this, bytes_per_ms] {
            RasterAwarePrinter parser;
            while (!stop_) {
                std::string got = pty_->read_now(bytes_per_ms);
                std::string answers = parser.take(got, [](int) { return std::string("\x12"); });
                if (!answers.empty()) pty_->send(answers);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    fakejni::Env jni_;
    jobject self_ = jni_.receiver();
    std::thread printer_;
    std::atomic<bool> stop_{false};
};

TEST_F(PosixBridge, QueriesOnAnotherThreadNeverLandInsideARasterJob) {
    start_printer(4096); // 256 KiB in about 70 ms
    for (const char *port : {"COM5", "USB001"}) {
        SCOPED_TRACE(port);
        pty_->forget();
        ASSERT_EQ(open(port), 1);
        const std::string job = raster_job();
        std::atomic<bool> writing{true};
        std::atomic<int> queries{0}, wrong{0};
        std::thread querier([&] {
            while (writing || queries < 3) {
                if (query() != MONITOR_OK) wrong++;
                queries++;
            }
        });
        for (int run = 0; run < 3; run++) EXPECT_EQ(write(job), jint(job.size()));
        writing = false;
        querier.join();
        EXPECT_EQ(wrong.load(), 0) << "queries that lost an answer, of " << queries.load();
        EXPECT_EQ(close(), 1);
        std::string received = pty_->received(3 * job.size() + 3 * 4 * 3, 5000, false);
        EXPECT_EQ(jobs_whole_among_requests(received, job, 3), "");
    }
}

// The printer reads nothing (flow control held, or switched off): the pty's
// buffer fills and a write with no time-outs waits for good.
TEST_F(PosixBridge, OnAStalledLineACloseEndsTheWriteInFlightAndTheQueryBehindIt) {
    ASSERT_EQ(open("COM5"), 1);
    std::string job(1 << 20, 'j');
    std::atomic<jint> written{-1}, queried{-1};
    std::atomic<bool> ended{false}, closed{false};
    std::thread writer([&] {
        written = write(job);
        ended = true;
    });
    ASSERT_FALSE(eventually([&] { return ended.load(); }, std::chrono::milliseconds(300)))
        << "the write waits for the line";
    std::thread querier([&] { queried = query(); }); // waits for the write
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t start = ms_now();
    std::thread closer([&] {
        EXPECT_EQ(close(), 1);
        closed = true;
    });
    bool in_time = eventually([&] { return closed.load(); }, std::chrono::milliseconds(5000));
    uint64_t took = ms_now() - start;
    if (!in_time) pty_->take(job.size(), 5000); // the line moves again, so that every thread ends
    closer.join();
    writer.join();
    querier.join();
    EXPECT_TRUE(in_time) << "the close waited for the write's own end";
    std::printf("close behind a stalled write: %llu ms\n", static_cast<unsigned long long>(took));
    EXPECT_GT(written.load(), 0);
    EXPECT_LT(written.load(), jint(job.size()));
    std::string received = pty_->received(size_t(written.load()), 2000);
    EXPECT_EQ(received.size(), size_t(written.load())) << "the write counted what went out, and only that";
    EXPECT_EQ(queried.load(), MONITOR_NOT_CONNECTED) << "the query behind it sent nothing";
}

TEST_F(PosixBridge, OnAStalledLineAQueryGivesUpWithinItsWriteLimit) {
    // Fill the line through a handle of our own with a write limit.
    HANDLE filler = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(PMOpenPort("COM5", &filler));
    ASSERT_TRUE(PMSetWritePortTimeOuts(filler, 0, 200));
    std::string fill(1 << 20, 'f');
    DWORD count = 0;
    PMWritePort(filler, fill.data(), LONG(fill.size()), &count);
    ASSERT_LT(count, fill.size()) << "the line is full";
    ASSERT_TRUE(PMClosePort(filler));
    ASSERT_EQ(open("COM5"), 1); // a port with no write time-outs
    std::atomic<jint> queried{-1};
    std::atomic<bool> done{false};
    uint64_t start = ms_now();
    std::thread querier([&] {
        queried = query();
        done = true;
    });
    bool in_time = eventually([&] { return done.load(); }, std::chrono::milliseconds(5000));
    uint64_t took = ms_now() - start;
    if (!in_time) pty_->take(fill.size(), 5000);
    querier.join();
    EXPECT_TRUE(in_time) << "the query's request waited for the line, not for its 1000 ms";
    EXPECT_EQ(queried.load(), MONITOR_NOT_CONNECTED);
    std::printf("query on a stalled line: %llu ms\n", static_cast<unsigned long long>(took));
}

} // namespace
