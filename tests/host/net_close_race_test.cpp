// Calls on a network port made while its close drains the connection: the
// port is kept for such a call past the end of the close, the call sees the
// close (a write fails with 6 and a count of 0, the connection reads as not
// connected) and never looks at the socket the close drains or released.
#include "sim_fixture.h"

#include "port/net_port.h"
#include "tests/support/polling.h"

#include <atomic>
#include <thread>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using sim::Op;

// The close's first wait for the printer's end is held until the test lets
// it go on: 0 not yet reached, 1 held there, 2 let go.
std::atomic<int> g_drain{0};
decltype(PlatformOps::WSAPoll) g_poll = nullptr;

int WSAAPI held_drain_poll(LPWSAPOLLFD fds, ULONG n, INT ms) {
    int expected = 0;
    if (g_drain.compare_exchange_strong(expected, 1)) testsupport::eventually([] { return g_drain.load() == 2; }, 10s);
    return g_poll(fds, n, ms);
}

class NetCloseRaceTest : public SimTest {
  protected:
    // Opens a port on a printer that takes nothing, leaves bytes for it, and
    // starts its close on another thread, held while it drains.
    void SetUp() override {
        SimTest::SetUp();
        sim::NetPrinter &p = sim::add_net_printer("printer.lan", "127.0.0.9");
        p.stalled = true;
        ASSERT_TRUE(PMOpenPort("TCP:printer.lan", &handle));
        DWORD count = 0;
        ASSERT_EQ(PMWritePort(handle, "abc", 3, &count), 0u);
        g_drain = 0;
        g_poll = record::below().WSAPoll;
        sim::set_op<Op::WSAPoll>(held_drain_poll);
        closer = std::thread([this] { closed = PMClosePort(handle); });
        ASSERT_TRUE(testsupport::eventually([] { return g_drain.load() == 1; }, 5s)) << "the close drains";
    }
    void TearDown() override {
        let_close_end();
        EXPECT_TRUE(closed);
        SimTest::TearDown();
    }
    void let_close_end() {
        g_drain = 2;
        if (closer.joinable()) closer.join();
    }

    HANDLE handle = INVALID_HANDLE_VALUE;
    std::thread closer;
    std::atomic<bool> closed{false};
};

TEST_F(NetCloseRaceTest, AUseMadeDuringTheDrainOutlivesTheCloseAndSeesIt) {
    NetUse use{handle};
    ASSERT_TRUE(use) << "the port is still known while its close drains";
    size_t recvs = sim::count(Op::recv);
    EXPECT_EQ(net_connection_state(use.port()), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(sim::count(Op::recv), recvs) << "no look at the socket the close drains";
    let_close_end();
    EXPECT_FALSE(is_network_port(handle));
    // The port the use holds is still there (the sanitizers see a freed one).
    EXPECT_EQ(net_connection_state(use.port()), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    char byte = 0;
    DWORD count = 7;
    EXPECT_EQ(net_read(use.port(), &byte, 1, &count, 0), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(NetCloseRaceTest, AWriteDuringTheDrainFailsWith6AndCountsNothing) {
    DWORD count = 7;
    EXPECT_EQ(PMWritePort(handle, "def", 3, &count), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(count, 0u) << "the count is set also when the write fails";
}

} // namespace
} // namespace vorn::test
