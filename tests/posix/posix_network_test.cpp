// Network printers through the posix backend, against a far end on
// loopback: names, the transfers and the close as the printer sees them,
// the port map's network lines, and the failures of an open.
#include "platform/platform.h"
#include "port/port_api.h"
#include "tests/support/pattern.h"
#include "tests/support/pty_far_end.h"
#include "tests/support/tcp_far_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vorn::os;
using vorn::testsupport::mono_ms;
using vorn::testsupport::pattern;
using vorn::testsupport::TcpFarEnd;

// An IPv6 address has to come with its brackets in host, because the port is put straight behind a
// colon. The port is the one far listens on, so far must exist before the name is made.
std::string tcp_name(const TcpFarEnd &far, const char *host = "127.0.0.1") {
    return std::string("TCP:") + host + ":" + std::to_string(far.port());
}

// An open that must fail: 0, INVALID_HANDLE_VALUE, 1796, within ms.
void expect_open_fails(const std::string &name, uint64_t within_ms, const char *why) {
    // 1 is neither null nor INVALID_HANDLE_VALUE, so the check below passes just when the failing
    // open itself wrote the handle.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    // Cleared so that a 1796 left by an earlier failed open cannot pass for this one's.
    os().SetLastError(0);
    uint64_t start = mono_ms();
    EXPECT_FALSE(PMOpenPort(name.c_str(), &h)) << why << ": " << name.substr(0, 80);
    uint64_t took = mono_ms() - start;
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << why;
    EXPECT_EQ(PMGetLastError(), ERROR_UNKNOWN_PORT) << why << ": " << name.substr(0, 80);
    EXPECT_LT(took, within_ms) << why;
    // An open that wrongly succeeds is reported above and its handle closed here. The 1 is left
    // out because it is this function's own marker, not a port.
    if (h != INVALID_HANDLE_VALUE && h != reinterpret_cast<HANDLE>(1)) PMClosePort(h);
}

// Opens far's TCP: name into h and takes the connection on far.
void open_far(TcpFarEnd &far, HANDLE *h) {
    *h = INVALID_HANDLE_VALUE;
    // The kernel completes a loopback connection from the listener's queue, so the open can return
    // before accept() runs and one thread does both in this order. The handle goes out through a
    // pointer because ASSERT macros need a function that returns void.
    ASSERT_TRUE(PMOpenPort(tcp_name(far).c_str(), h)) << "last-error " << PMGetLastError();
    ASSERT_TRUE(far.accept());
}

// Holds one listening far end per test, since googletest makes a new fixture for each. Tests that
// need a small receive buffer use plain TEST with a far end of their own.
class NetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(far_.listening()); }
    // A failed ASSERT in the free function ends that function and not the test, so after a refused
    // open the caller gets INVALID_HANDLE_VALUE here and goes on with it. The :: is needed because
    // this member hides the free function's name.
    HANDLE open_far() {
        HANDLE h;
        ::open_far(far_, &h);
        return h;
    }
    // Closes h while the far end reads to the end: what it got.
    std::string close_and_collect(HANDLE h, uint64_t *close_ms = nullptr, size_t chunk = 65536, int pause_ms = 0) {
        // The reader starts before the close and on its own thread: the close waits for the bytes
        // to drain, and with nobody reading it could run to its limit.
        auto got = std::async(std::launch::async, [&] { return far_.read_to_end(15000, chunk, pause_ms); });
        uint64_t start = mono_ms();
        EXPECT_TRUE(PMClosePort(h));
        // Taken before got.get(), so the time is the close's alone and not the reader's.
        if (close_ms) *close_ms = mono_ms() - start;
        return got.get();
    }
    TcpFarEnd far_;
};

// Upper, lower and mixed case prefixes, an address, a host name to resolve and a bracketed IPv6
// address each go through a whole open, write and close.
TEST_F(NetworkTest, NamesThatOpenAPrinter) {
    TcpFarEnd v6(true);
    struct Case {
        std::string name;
        TcpFarEnd *far;
    } cases[] = {
        {tcp_name(far_), &far_},
        {"tcp:127.0.0.1:" + std::to_string(far_.port()), &far_},
        {"Tcp:localhost:" + std::to_string(far_.port()), &far_}, // from /etc/hosts
        {"TCP:[::1]:" + std::to_string(v6.port()), &v6},
    };
    for (auto &c : cases) {
        if (!c.far->listening()) continue; // no IPv6 loopback here
        HANDLE h = INVALID_HANDLE_VALUE;
        uint64_t start = mono_ms();
        ASSERT_TRUE(PMOpenPort(c.name.c_str(), &h)) << c.name << ": last-error " << PMGetLastError();
        EXPECT_LT(mono_ms() - start, 900u) << c.name << ": a network open makes no pause";
        ASSERT_TRUE(c.far->accept()) << c.name;
        DWORD written = 0;
        EXPECT_EQ(PMWritePort(h, "hi", 2, &written), 0u) << c.name;
        EXPECT_EQ(written, 2u);
        EXPECT_EQ(c.far->read(2), "hi") << c.name;
        // Reads to the end so that the close meets a far end that takes the end of the connection.
        // The text was checked above, so the result is dropped and done.get() just waits for the
        // thread.
        auto done = std::async(std::launch::async, [&] { return c.far->read_to_end(); });
        EXPECT_TRUE(PMClosePort(h));
        done.get();
    }
}

// The names break different rules: no host, no port, a port of 0, above 65535, signed or with
// letters (91OO ends in two letters O), a second colon, brackets left open, empty, followed by
// text or around an IPv4 address, and a host of 254 characters where DNS allows 253.
TEST_F(NetworkTest, BadNamesFailWith1796AtOnce) {
    std::vector<std::string> bad = {
        "TCP:",
        "tcp:",
        "TCP::9100",
        "TCP:127.0.0.1:",
        "TCP:127.0.0.1:0",
        "TCP:127.0.0.1:65536",
        "TCP:127.0.0.1:99999",
        "TCP:127.0.0.1:-1",
        "TCP:127.0.0.1:abc",
        "TCP:127.0.0.1:91OO",
        "TCP:127.0.0.1:9100:1",
        "TCP:[::1",
        "TCP:[]:9100",
        "TCP:[::1]x",
        "TCP:::1",
        "TCP:[127.0.0.1]",
        "TCP:a b",
        "TCP:host/x",
        "TCP:[::1]:65536",
        "TCP:" + std::string(254, 'a'),
    };
    // Nothing listening: refused at once.
    int closed_port;
    {
        // The far end goes out of scope at the closing brace, which is why closed_port is declared
        // outside: the number was a real port a moment ago, and the name is well formed, so this
        // case fails in the connect and not in the parsing.
        TcpFarEnd gone;
        closed_port = gone.port();
    }
    bad.push_back("TCP:127.0.0.1:" + std::to_string(closed_port));
    for (auto &name : bad) expect_open_fails(name, 1000, "bad name or nothing listening");
}

TEST_F(NetworkTest, NamesOf0To10000Characters) {
    // Each a cut of one loopback name with a port too long to be one, so
    // that no length reaches another host; none reads past a buffer.
    const std::string longest = "TCP:[::1]:" + std::string(10000, '0');
    // The lengths cut the name at telling places: 4 gives "TCP:", 5 gives "TCP:[", and 258 gives
    // the 10 characters up to the port's colon and 248 zeros. 259 and 260 lie on either side of
    // the 260 characters of a Windows MAX_PATH buffer.
    for (size_t n : {0u, 1u, 4u, 5u, 258u, 259u, 260u, 1000u, 10000u}) {
        std::string name = longest.substr(0, n);
        HANDLE h = INVALID_HANDLE_VALUE;
        EXPECT_FALSE(PMOpenPort(name.c_str(), &h)) << n;
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << n;
        // Shorter cuts lack the whole prefix: n = 1 gives "T", a name nothing maps, which fails
        // without setting a reason. The last error is therefore checked from "TCP:" on.
        if (n >= 4) {
            EXPECT_EQ(PMGetLastError(), ERROR_UNKNOWN_PORT) << n;
        }
    }
}

TEST_F(NetworkTest, SlowReaderAndACloseRightAfterTheWriteGetEveryByteOnceInOrder) {
    HANDLE h = open_far();
    const std::string job = pattern(200 * 1024);
    DWORD written = 0;
    // At most 4096 bytes a read with a 2 ms pause makes at least 50 reads for the 200 KiB, about
    // 100 ms, so the close is likely to begin while bytes are still on their way.
    auto got = std::async(std::launch::async, [&] { return far_.read_to_end(30000, 4096, 2); });
    EXPECT_EQ(PMWritePort(h, job.data(), LONG(job.size()), &written), 0u);
    EXPECT_EQ(written, job.size());
    uint64_t start = mono_ms();
    EXPECT_TRUE(PMClosePort(h));
    uint64_t close_ms = mono_ms() - start;
    std::string arrived = got.get();
    EXPECT_EQ(arrived.size(), job.size());
    EXPECT_TRUE(arrived == job) << "bytes lost, doubled or out of order";
    EXPECT_LT(close_ms, 9500u);
}

// The far end's 2048 byte receive buffer and a job of 1 MiB make the write fill what the
// connection holds and then wait, as nobody reads until it has returned.
TEST(NetworkStall, AReaderThatStopsGets1460AndExactlyTheCountedBytes) {
    TcpFarEnd far(false, 2048);
    ASSERT_TRUE(far.listening());
    HANDLE h;
    ASSERT_NO_FATAL_FAILURE(open_far(far, &h));
    const std::string job = pattern(1024 * 1024);
    DWORD written = 0;
    uint64_t start = mono_ms();
    EXPECT_EQ(PMWritePort(h, job.data(), LONG(job.size()), &written), ERROR_TIMEOUT);
    uint64_t took = mono_ms() - start;
    // The lower bound shows that the write waited out its time limit and did not give up at the
    // first full buffer.
    EXPECT_GE(took, 8900u);
    EXPECT_LT(took, 12000u);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, job.size());
    // The close gives up on what the far end does not take, within its limit.
    auto closing = std::async(std::launch::async, [&] {
        // The close runs on a thread of its own and takes its own time, because this thread has to
        // read meanwhile for the counted bytes to drain.
        uint64_t s = mono_ms();
        PMClosePort(h);
        return mono_ms() - s;
    });
    std::string arrived = far.read_to_end(15000);
    uint64_t close_ms = closing.get();
    // Fewer bytes would mean that the count included some that were lost, more that bytes went out
    // which the caller was told had not, and which it would send again.
    EXPECT_EQ(arrived.size(), size_t(written)) << "the far end drains exactly the counted bytes";
    EXPECT_TRUE(arrived == job.substr(0, written)) << "nothing sent twice or out of order";
    EXPECT_LT(close_ms, 9500u);
}

TEST_F(NetworkTest, ReadsWhatThePrinterSentAndStatusQueryAnswers) {
    HANDLE h = open_far();
    char buf[16];
    // 99 can be told from a count of 0 that the read wrote itself.
    DWORD got = 99;
    uint64_t start = mono_ms();
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &got), ERROR_TIMEOUT);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(mono_ms() - start, 1900u);
    // The length is given because the text holds zero bytes: without it the string would end at
    // the first one and be a single byte, 0x14.
    ASSERT_TRUE(far_.send(std::string("\x14\x00\x00\x0f", 4)));
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &got), 0u);
    EXPECT_EQ(std::string(buf, got), std::string("\x14\x00\x00\x0f", 4));

    // The printer answers each DLE EOT n after a little while.
    auto printer = std::async(std::launch::async, [&] {
        const char answers[] = {0x16, 0x12, 0x12, 0x12};
        for (int n = 1; n <= 4; n++) {
            // Each request is three bytes, 0x10 0x04 n, with n from 1 to 4 in order. For n = 2 the
            // printer expects 10 04 02 and sends answers[1], 0x12. On anything else it returns
            // what it read, which the check of printer.get() then shows.
            std::string q = far_.read(3);
            if (q != std::string("\x10\x04", 2) + char(n)) return q;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            far_.send(std::string(1, answers[n - 1]));
        }
        return std::string("ok");
    });
    BYTE status[4] = {};
    DWORD answered = 0;
    EXPECT_EQ(PMQueryPrinterStatus(h, status, &answered), 0u);
    EXPECT_EQ(answered, 4u);
    // The first answer differs from the other three, so this also shows that the answers are
    // stored in the order of the requests.
    EXPECT_EQ(status[0], 0x16);
    EXPECT_EQ(printer.get(), "ok");
    close_and_collect(h);
}

TEST_F(NetworkTest, AClosedOrResetConnectionReads1167AtOnceEveryTime) {
    for (bool reset : {false, true}) {
        HANDLE h = open_far();
        if (reset) far_.reset();
        else far_.close();
        char buf[8];
        // Repeated because the end of the connection must not be used up by the first read that
        // reports it: a later read that waited for its time-out would break the 500 ms limit.
        for (int i = 0; i < 3; i++) {
            DWORD got = 99;
            uint64_t start = mono_ms();
            EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &got), ERROR_DEVICE_NOT_CONNECTED) << reset << i;
            EXPECT_EQ(got, 0u);
            EXPECT_LT(mono_ms() - start, 500u) << "at once";
        }
        DWORD written = 0;
        DWORD code = 0;
        // After a plain close the far end's system answers the first byte with a reset, so that
        // write can still succeed and a later one meets the error. The loop stops at the first
        // code that is not 0.
        for (int i = 0; i < 3 && code == 0; i++) code = PMWritePort(h, "x", 1, &written); // the first may still go
        EXPECT_EQ(code, ERROR_DEVICE_NOT_CONNECTED) << reset;
        uint64_t start = mono_ms();
        EXPECT_TRUE(PMClosePort(h));
        EXPECT_LT(mono_ms() - start, 500u) << "nothing left to wait for";
    }
}

// The printer ends the connection while a call waits on it: a read that
// waits for an answer, or a write the printer has stopped reading (or still
// reads, with buffers of the default size, and resets in the middle). The
// call ends at once with 1167, not at its time-out, and a write counts at
// least what the printer read and never the whole job.
TEST(NetworkEnd, ThePrinterEndingTheConnectionEndsACallInFlightAtOnce) {
    // A receive buffer of 2048 makes a write stall, and the 300 ms pause gives the call time to be
    // waiting when the connection ends. The last case has no pause and default buffers, so the
    // reset falls while bytes are still moving.
    struct Case {
        const char *what;
        bool write, reset;
        int receive_buffer; // the far end's; 0: the default
        size_t read_first;  // what the printer reads before it ends the connection
        int pause_ms;       // and how long it waits then
    } cases[] = {{"read, printer closes", false, false, 2048, 0, 300},
                 {"read, printer resets", false, true, 2048, 0, 300},
                 {"write, printer closes", true, false, 2048, 16 * 1024, 300},
                 {"write, printer resets", true, true, 2048, 16 * 1024, 300},
                 {"write, printer resets in the middle", true, true, 0, 64 * 1024, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TcpFarEnd far(false, c.receive_buffer);
        ASSERT_TRUE(far.listening());
        HANDLE h;
        ASSERT_NO_FATAL_FAILURE(open_far(far, &h));
        const std::string job = pattern(4 * 1024 * 1024);
        // 777 is a value no read into the 16 byte buffer can return, so the 0 expected of a read
        // has to be written by the call.
        DWORD count = 777;
        char buf[16];
        auto call = std::async(std::launch::async, [&] {
            return c.write ? PMWritePort(h, job.data(), LONG(job.size()), &count)
                           : PMReadPort(h, buf, sizeof buf, &count);
        });
        // A write runs until the buffers are full and it waits; a read
        // waits for its first byte.
        size_t taken = c.read_first ? far.read(c.read_first).size() : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        uint64_t ended = mono_ms();
        if (c.reset) far.reset();
        else far.close();
        ASSERT_EQ(call.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        uint64_t after = mono_ms() - ended;
        EXPECT_EQ(call.get(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_LT(after, 1000u) << "ended by the printer, not by its time-out";
        if (c.write) {
            // The count may be higher than taken, since bytes can be accepted for sending and sit
            // in a buffer when the connection ends.
            EXPECT_GE(count, taken) << "what the printer read was counted";
            EXPECT_LT(count, job.size());
        } else {
            EXPECT_EQ(count, 0u);
        }
        uint64_t start = mono_ms();
        EXPECT_TRUE(PMClosePort(h));
        EXPECT_LT(mono_ms() - start, 1000u) << "a broken connection leaves the close nothing to wait for";
    }
}

TEST_F(NetworkTest, ACloseEndsAWriteAndAReadInFlight) {
    HANDLE h = open_far();
    const std::string job = pattern(8 * 1024 * 1024);
    DWORD written = 0, got = 0;
    char buf[8];
    // Nobody reads the 8 MiB and the far end sends nothing, so after the 200 ms pause both calls
    // should be waiting when the close begins.
    auto write = std::async(std::launch::async, [&] { return PMWritePort(h, job.data(), LONG(job.size()), &written); });
    auto read = std::async(std::launch::async, [&] { return PMReadPort(h, buf, sizeof buf, &got); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t start = mono_ms();
    auto closing = std::async(std::launch::async, [&] { return PMClosePort(h); });
    std::string arrived = far_.read_to_end(15000);
    EXPECT_TRUE(closing.get());
    EXPECT_LT(mono_ms() - start, 9500u);
    // The aborted code tells a call ended by the close from one that ran into its time-out. Both
    // get() calls come before written is used, because the write's thread may change it until
    // then.
    EXPECT_EQ(write.get(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(read.get(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(arrived.size(), size_t(written)) << "every counted byte, and only those";
    EXPECT_TRUE(arrived == job.substr(0, written));
}

// What the printer and the network see of the socket: small writes at once,
// keep-alive probes that find a vanished printer within 30 s, unacknowledged
// data given up after 30 s, and a send buffer of about one request.
TEST_F(NetworkTest, TheSocketIsSetUpForAPrinter) {
    HANDLE h = open_far();
    // For a network port the handle's value is the socket itself, and this test relies on that to
    // ask for its options.
    SOCKET s = reinterpret_cast<SOCKET>(h);
    auto option = [&](int level, int name) {
        int value = -1;
        int len = sizeof value;
        EXPECT_EQ(os().getsockopt(s, level, name, reinterpret_cast<char *>(&value), &len), 0) << level << "/" << name;
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1) << "no Nagle delay";
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    int idle = option(IPPROTO_TCP, TCP_KEEPIDLE), interval = option(IPPROTO_TCP, TCP_KEEPINTVL),
        probes = option(IPPROTO_TCP, TCP_KEEPCNT);
    // The time to notice is the idle time plus one interval for each probe: 10 + 5 x 4 = 30 would
    // just pass, 15 + 5 x 4 = 35 would not.
    EXPECT_LE(idle + interval * probes, 30)
        << "a vanished printer noticed within 30 s: " << idle << "+" << interval << "x" << probes;
    EXPECT_GT(idle, 0);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000) << "unacknowledged data given up after 30 s";
    // Linux reports twice the size that was set and has a minimum of its own, so the bound is a
    // multiple of the chunk and not the chunk itself.
    EXPECT_LE(option(SOL_SOCKET, SO_SNDBUF), 8 * WRITE_CHUNK_BYTES) << "about a request (the kernel's floor)";
    close_and_collect(h);
}

TEST_F(NetworkTest, SettingsFailAsOnUsbAndChangeNothing) {
    HANDLE h = open_far();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_FALSE(PMGetPortProperties(h, &dcb));
    EXPECT_EQ(PMGetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(PMSetPortProperties(h, dcb));
    EXPECT_FALSE(PMSetPortTimeOuts(h, 1, 1, 1, 1, 1));
    EXPECT_FALSE(PMSetReadPortTimeOuts(h, 1, 1, 1));
    EXPECT_FALSE(PMSetWritePortTimeOuts(h, 1, 1));
    DWORD written = 0;
    // The connection still carries data after the refused settings, and the far end gets these two
    // bytes and nothing else.
    EXPECT_EQ(PMWritePort(h, "ok", 2, &written), 0u);
    EXPECT_EQ(close_and_collect(h), "ok");
}

TEST_F(NetworkTest, ThePortMapNamesANetworkPrinter) {
    char map[] = "/tmp/vorn-net-ports-XXXXXX";
    int fd = mkstemp(map);
    ASSERT_GE(fd, 0);
    // One line that works and three that do not: a COM name for a network printer, a port one
    // above 65535, and a target without a host.
    std::string text = "PRN1 TCP:127.0.0.1:" + std::to_string(far_.port()) + "\nCOM9 TCP:127.0.0.1:9100\n" +
                       "PRN2 TCP:[::1]:65536\nPRN3 TCP:\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    setenv("VORNUSBCOMM_PORTS", map, 1);

    HANDLE h = INVALID_HANDLE_VALUE;
    // Asked for in lower case while the map says PRN1: names are matched without regard to case.
    ASSERT_TRUE(PMOpenPort("prn1", &h)) << PMGetLastError();
    ASSERT_TRUE(far_.accept());
    DWORD written = 0;
    EXPECT_EQ(PMWritePort(h, "map", 3, &written), 0u);
    EXPECT_EQ(close_and_collect(h), "map");

    expect_open_fails("PRN2", 1000, "a bad port in the map");
    h = reinterpret_cast<HANDLE>(1);
    // A value the library has no reason to set: it must survive, unlike PRN2 above, which is in
    // the map and fails with 1796.
    os().SetLastError(1234);
    EXPECT_FALSE(PMOpenPort("PRN9", &h)) << "a name nothing maps";
    EXPECT_EQ(PMGetLastError(), 1234u) << "fails as before, no reason set";

    char **list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(PMEnumeratePorts(&list, &count));
    std::vector<std::string> names(list, list + count);
    // The array and each name in it are separate allocations that the caller frees. The names were
    // copied into the vector first, so the checks below do not touch freed memory.
    for (DWORD i = 0; i < count; i++) free(list[i]);
    free(list);
    EXPECT_NE(std::find(names.begin(), names.end(), "PRN1"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "PRN3"), names.end()) << "a skipped line";

    // The first call has no buffer and returns the size needed, the second fills a string of that
    // size.
    std::string described(PMDescribePortMap(nullptr, 0), '\0');
    PMDescribePortMap(&described[0], DWORD(described.size()));
    EXPECT_NE(described.find("PRN1 -> TCP:127.0.0.1"), std::string::npos) << described;
    EXPECT_NE(described.find("line 2"), std::string::npos) << "COM9 cannot name a network printer: " << described;
    unsetenv("VORNUSBCOMM_PORTS");
    unlink(map);
}

TEST(NetworkUnanswered, AHostThatNeverAnswersFailsWithin3500Ms) {
    // A listener whose backlog is full drops further connection requests:
    // to the caller the host never answers.
    TcpFarEnd full;
    ASSERT_TRUE(full.listening());
    ::listen(full.listener(), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(full.port()));
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        // Non-blocking, so that a filler whose request is dropped does not hold up the test. Four
        // are more than a backlog of 0 takes in.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t start = mono_ms();
    expect_open_fails(tcp_name(full), 3500, "a host that never answers");
    // With the 3500 ms limit above this forms a window: an earlier end would mean that the host
    // was refused or the wait cut short.
    EXPECT_GE(mono_ms() - start, 2900u) << "given its 3000 ms";
    // The fillers stay open until the timed open is over, so that the listener's queue stays full.
    for (int s : fillers) ::close(s);
}

TEST(NetworkUnresolved, ANameThatDoesNotResolveFails) {
    // Looked up only in a network namespace of this test's own, with nothing
    // but a loopback that is down: no lookup leaves the process's namespace.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A network namespace needs privileges, so the second try makes a user namespace with it,
        // which Linux allows just to a process with one thread. The forked child has one, whatever
        // the parent runs.
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(3);
        HANDLE h = reinterpret_cast<HANDLE>(1);
        uint64_t start = mono_ms();
        BOOL opened = PMOpenPort("TCP:no-such-printer.invalid:9100", &h);
        // Checks made in the child would not reach the parent's results, so the outcome travels as
        // the exit code, the first failed condition deciding. _exit skips the exit handlers and
        // buffers copied from the parent.
        _exit(opened                                   ? 1
              : h != INVALID_HANDLE_VALUE              ? 2
              : PMGetLastError() != ERROR_UNKNOWN_PORT ? 4
              : mono_ms() - start > 3500               ? 5
                                                       : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so a crash in the open fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 opened, 2 handle set, 4 wrong last-error, 5 too slow";
}

} // namespace
