// closeUSBDevice behind a network write that a printer stalled: the close
// ends the write (which returns what it counted) soon after it began, the
// printer gets exactly the counted bytes, and the close then waits no
// longer than its own drain. In virtual time: each wait of the write is
// made to take a little real time, so that the close on the other thread
// comes while the write still waits.
#include "bridge_fixture.h"

#include "tests/support/polling.h"

#include <atomic>
#include <thread>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using sim::Op;

constexpr uint64_t close_poll_ms = 50; // a network call's longest wait slice

std::atomic<int> g_polls{0};
decltype(PlatformOps::WSAPoll) g_poll = nullptr;

int WSAAPI paced_poll(LPWSAPOLLFD fds, ULONG n, INT ms) {
    g_polls++;
    std::this_thread::sleep_for(2ms);
    return g_poll(fds, n, ms);
}

TEST_F(BridgeTest, ACloseEndsANetworkWriteThatThePrinterStalled) {
    sim::NetPrinter &p = sim::add_net_printer("printer.lan", "127.0.0.9");
    p.stalled = true;
    ASSERT_EQ(open("TCP:printer.lan"), 1);
    g_polls = 0;
    g_poll = record::below().WSAPoll;
    sim::set_op<Op::WSAPoll>(paced_poll);
    const std::string job = pattern(100 * 1024);
    std::atomic<uint64_t> write_ended{0};
    std::atomic<jint> written{-1};
    std::thread writer([&] {
        fakejni::Env own;
        written = Java_jpos_PortComm_USBWinComm_writeUSBData(own.env(), own.receiver(), own.bytes(job));
        write_ended = sim::now_ms();
    });
    ASSERT_TRUE(testsupport::eventually([] { return g_polls.load() > 0; }, 5s)) << "the write waits";
    uint64_t close_began = sim::now_ms();
    EXPECT_EQ(close(), 1);
    uint64_t close_ended = sim::now_ms();
    writer.join();
    EXPECT_EQ(size_t(written.load()), p.window + WRITE_CHUNK_BYTES) << "what the connection accepted";
    EXPECT_LE(write_ended - close_began, 3 * close_poll_ms) << "the write ends soon after the close began";
    EXPECT_LE(close_ended - close_began, WRITE_WAIT_MS + 3 * close_poll_ms) << "then the close's own drain only";
    EXPECT_TRUE(p.received == job.substr(0, size_t(written.load()))) << "the counted bytes, once, and nothing more";
    EXPECT_EQ(p.resets, 0) << "ended with a FIN";
}

} // namespace
} // namespace vorn::test
