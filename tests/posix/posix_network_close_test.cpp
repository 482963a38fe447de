// closeUSBDevice behind a network write that a printer stalled, through the
// posix library, against a far end on loopback that stops reading: the close
// ends the write soon after it began (the write returns what it counted),
// the far end then drains exactly the counted bytes and the FIN behind
// them, and the close returns within its own drain bound.
#include "fake_jni.h"
#include "jpos_PortComm_USBWinComm.h"
#include "port/port_api.h"
#include "tests/support/pattern.h"
#include "tests/support/tcp_far_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using vorn::testsupport::pattern;
using vorn::testsupport::TcpFarEnd;

long ms_since(Clock::time_point t) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(PosixNetworkClose, ACloseEndsAWriteThatTheFarEndStalled) {
    TcpFarEnd far(false, 4096);
    ASSERT_TRUE(far.listening());
    fakejni::Env jni;
    jobject self = jni.receiver();
    std::string name = "TCP:127.0.0.1:" + std::to_string(far.port());
    ASSERT_EQ(Java_jpos_PortComm_USBWinComm_openUSBDevice(jni.env(), self, jni.string(name)), 1);
    ASSERT_TRUE(far.accept());
    const std::string job = pattern(8 * 1024 * 1024); // far more than the connection holds
    std::atomic<jint> written{-1};
    std::atomic<bool> write_returned{false};
    Clock::time_point write_ended;
    std::thread writer([&] {
        fakejni::Env own;
        written = Java_jpos_PortComm_USBWinComm_writeUSBData(own.env(), own.receiver(), own.bytes(job));
        write_ended = Clock::now();
        write_returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the write stalls: nobody reads
    EXPECT_FALSE(write_returned) << "the write waits for the far end";
    Clock::time_point close_began = Clock::now();
    jint closed = -1;
    std::thread closer([&] { closed = Java_jpos_PortComm_USBWinComm_closeUSBDevice(jni.env(), self); });
    // The far end reads again only once the write returned, so that the
    // write cannot end by the bytes going (it ends within its own limit).
    writer.join();
    long write_took = long(std::chrono::duration_cast<std::chrono::milliseconds>(write_ended - close_began).count());
    EXPECT_LT(write_took, 1000) << "the write ends soon after the close began, not after its own " << WRITE_WAIT_MS
                                << " ms";
    std::string got = far.read_to_end(WRITE_WAIT_MS + 3000);
    closer.join();
    long close_took = ms_since(close_began);
    EXPECT_EQ(closed, 1);
    EXPECT_GT(written.load(), 0);
    EXPECT_LT(size_t(written.load()), job.size());
    EXPECT_EQ(got.size(), size_t(written.load())) << "the far end gets exactly the counted bytes";
    EXPECT_TRUE(got == job.substr(0, got.size())) << "bytes lost, doubled or out of order";
    EXPECT_LT(close_took, 1000 + long(WRITE_WAIT_MS)) << "the close within its drain bound";
}

} // namespace
