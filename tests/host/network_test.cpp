// Network printers on the simulator: the port's paths in virtual time, so
// that each wait is seen to last exactly what it should, with the printer's
// view of every byte, FIN and reset.
#include "sim_fixture.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>

namespace vorn::test {
namespace {

// Tests keep the references that printer returns while they add further printers, so an earlier
// one has to stay valid when the next is registered.
class NetworkTest : public SimTest {
  protected:
    sim::NetPrinter &printer(const std::string &host = "printer.lan", const std::string &address = "127.0.0.9",
                             uint16_t port = 9100) {
        return sim::add_net_printer(host, address, port);
    }
    HANDLE open(const std::string &name) {
        HANDLE h = INVALID_HANDLE_VALUE;
        EXPECT_TRUE(PMOpenPort(name.c_str(), &h)) << name << ": last-error " << os().GetLastError();
        return h;
    }
    // Checks a failed open as a whole: result, handle, last-error, time and leftovers. The handle
    // starts as 1, neither null nor INVALID_HANDLE_VALUE, so the comparison proves that PMOpenPort
    // wrote it. lasts_ms is an exact virtual time, not an upper limit. Callers close their own
    // ports first, as nothing at all may be held afterwards.
    static void expect_refused(const std::string &name, uint64_t lasts_ms) {
        SCOPED_TRACE(name);
        HANDLE h = reinterpret_cast<HANDLE>(1);
        uint64_t t0 = sim::now_ms();
        EXPECT_FALSE(PMOpenPort(name.c_str(), &h));
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(os().GetLastError(), DWORD(ERROR_UNKNOWN_PORT));
        EXPECT_EQ(sim::now_ms() - t0, lasts_ms);
        EXPECT_THAT(sim::held(), ::testing::IsEmpty()) << "a failed open leaves nothing";
    }
};

TEST_F(NetworkTest, NamesOpenTheirPrinterWithoutAPauseAndTheSocketSetUpForAPrinter) {
    sim::NetPrinter &lan = printer();
    sim::NetPrinter &v6 = printer("v6", "::1", 9101);
    // An uncommon time, so that a fixed pause such as the 1000 ms of a COM open could not pass for
    // the connection's own.
    lan.connect_ms = 7;
    // The prefix is taken in any case, the host as a name, an IPv4 address or an IPv6 address,
    // whose brackets keep its colons apart from the one before the port. Only the first pair
    // spells out its type: the list's element type is deduced from it and the bare braces convert
    // to it.
    for (auto [name, p] : {std::pair{"TCP:printer.lan", &lan}, {"tcp:127.0.0.9:9100", &lan}, {"Tcp:[::1]:9101", &v6}}) {
        SCOPED_TRACE(name);
        // Compared as a difference because two of the three names open the same printer.
        int before = p->connections;
        uint64_t t0 = sim::now_ms();
        HANDLE h = open(name);
        EXPECT_EQ(sim::now_ms() - t0, p->connect_ms) << "the connection's time, no pause";
        EXPECT_EQ(p->connections, before + 1);
        EXPECT_TRUE(PMClosePort(h));
    }
    // Small writes at once, a send buffer of one request, and a printer
    // that vanished found within 30 s.
    const std::map<std::pair<int, int>, int> wanted = {{{SOL_SOCKET, SO_SNDBUF}, WRITE_CHUNK_BYTES},
                                                       {{IPPROTO_TCP, TCP_NODELAY}, 1},
                                                       {{SOL_SOCKET, SO_KEEPALIVE}, 1},
                                                       {{IPPROTO_TCP, TCP_KEEPIDLE}, 10},
                                                       {{IPPROTO_TCP, TCP_KEEPINTVL}, 4},
                                                       {{IPPROTO_TCP, TCP_KEEPCNT}, 4},
                                                       {{IPPROTO_TCP, TCP_USER_TIMEOUT}, 30000}};
    // The whole map is compared, so an extra option fails as well as a missing one. On an idle
    // connection the first probe goes out after 10 s and four follow-up intervals of 4 s make 26
    // s, within the 30. Sent data that is never acknowledged is bounded by TCP_USER_TIMEOUT, which
    // counts in milliseconds where the keepalive times are seconds.
    EXPECT_EQ(lan.options, wanted);
}

TEST_F(NetworkTest, OpensThatFailGive1796InTheirTimeAndLeaveNothing) {
    printer("refusing", "127.0.0.2").answer = sim::NetPrinter::Refuses;
    printer("silent", "127.0.0.3").answer = sim::NetPrinter::Silent;
    expect_refused("TCP:127.0.0.1", 0);            // nothing listening: at once
    expect_refused("TCP:refusing", 1);             // the printer's answer
    expect_refused("TCP:silent", CONNECT_WAIT_MS); // a host that never answers
    expect_refused("TCP:no-such-printer.lan", 0);  // not resolved
    expect_refused("TCP:printer.lan:0", 0);
    // With its prefix this name has 304 characters, more than the 259 a port name may have.
    expect_refused("TCP:" + std::string(300, 'a'), 0);
}

// A printer taking 50 bytes a millisecond (50 KB/s): each count is what
// went towards it, so the write moves at its pace, and the close waits for
// the rest and ends with a FIN behind the last byte.
TEST_F(NetworkTest, ASlowPrinterGetsEveryByteOnceAndTheCloseWaitsForItsPace) {
    sim::NetPrinter &p = printer();
    p.take_bytes_per_ms = 50;
    HANDLE h = open("TCP:printer.lan");
    const std::string job = pattern(64 * 1024);
    uint64_t t0 = sim::now_ms();
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(h, job.data(), LONG(job.size()), &count), 0u);
    EXPECT_EQ(count, job.size());
    // A counted byte can be in one of three places: taken by the printer, in its window, or in the
    // send buffer of one chunk. If these add up to less than the job, the write counted bytes held
    // somewhere else.
    EXPECT_GE(p.received.size() + p.window + WRITE_CHUNK_BYTES, job.size())
        << "the count is what went towards the printer, not what waits in a local buffer";
    EXPECT_TRUE(PMClosePort(h));
    uint64_t took = sim::now_ms() - t0;
    EXPECT_TRUE(p.received == job) << "bytes lost, doubled or out of order";
    EXPECT_EQ(p.fins, 1);
    EXPECT_EQ(p.resets, 0);
    // 65536 / 50 is 1310 in whole milliseconds, so write and close together must take 1310 to
    // 1315.
    uint64_t needed = job.size() / p.take_bytes_per_ms;
    EXPECT_GE(took, needed);
    EXPECT_LE(took, needed + 5) << "no more than the printer's own time";
}

TEST_F(NetworkTest, APrinterThatStopsReadingGets1460AndExactlyTheCountedBytes) {
    sim::NetPrinter &p = printer();
    // The printer stays connected but takes nothing from its window, so the write can only fill
    // the window and then the send buffer. The job of 102400 bytes has to be larger than both
    // together, or the write would succeed.
    p.stalled = true;
    HANDLE h = open("TCP:printer.lan");
    const std::string job = pattern(100 * 1024);
    uint64_t t0 = sim::now_ms();
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(h, job.data(), LONG(job.size()), &count), DWORD(ERROR_TIMEOUT));
    EXPECT_EQ(sim::now_ms() - t0, WRITE_WAIT_MS) << "the request waited its time";
    EXPECT_EQ(count, p.window + WRITE_CHUNK_BYTES) << "what the connection accepted";
    t0 = sim::now_ms();
    EXPECT_TRUE(PMClosePort(h));
    EXPECT_EQ(sim::now_ms() - t0, WRITE_WAIT_MS) << "the close waits no longer than the write limit";
    // Looked at after the close, which must still hand over what was counted. A caller that
    // resumes at job[count] then neither repeats nor loses a byte.
    EXPECT_TRUE(p.received == job.substr(0, count)) << "the counted bytes, once, and nothing more";
    EXPECT_EQ(p.resets, 0) << "ended with a FIN";
}

TEST_F(NetworkTest, ReadsWaitForThePrinterAndSeeItsEndAtOnceEveryTime) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        // A new name and address for each pass, so the second does not meet the printer whose
        // connection the first one ended.
        sim::NetPrinter &p = printer(reset ? "b" : "a", reset ? "127.0.0.5" : "127.0.0.4");
        HANDLE h = open(reset ? "TCP:b" : "TCP:a");
        char buf[16];
        // A value no read here could give, to show that the count is set to 0 on a timeout too.
        DWORD count = 777;
        uint64_t t0 = sim::now_ms();
        EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), DWORD(ERROR_TIMEOUT));
        EXPECT_EQ(sim::now_ms() - t0, READ_WAIT_MS);
        EXPECT_EQ(count, 0u);
        // The time is absolute in virtual time: the bytes come 300 ms from now, while the read is
        // already waiting.
        p.later.push_back({sim::now_ms() + 300, "late"});
        t0 = sim::now_ms();
        EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), 0u);
        EXPECT_EQ(std::string(buf, count), "late");
        EXPECT_EQ(sim::now_ms() - t0, 300u) << "the read ends when the bytes come";
        sim::end_connection(p, reset);
        // A socket reports a reset once and then reads as ended, so repeated reads meet different
        // answers underneath. Each must still give the same error, without falling back to the
        // full read wait.
        for (int i = 0; i < 3; i++) {
            t0 = sim::now_ms();
            EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), DWORD(ERROR_DEVICE_NOT_CONNECTED));
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(sim::now_ms(), t0) << "at once";
        }
        t0 = sim::now_ms();
        EXPECT_TRUE(PMClosePort(h));
        EXPECT_EQ(sim::now_ms(), t0) << "nothing left to wait for";
    }
}

TEST_F(NetworkTest, APrinterEndingTheConnectionInTheMiddleOfAWriteEndsItWithTheCount) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        sim::NetPrinter &p = printer(reset ? "b" : "a", reset ? "127.0.0.5" : "127.0.0.4");
        p.take_bytes_per_ms = 100;
        // At 100 bytes a millisecond the printer reaches 20000 bytes after 200 ms, so the write
        // has to end by 201 ms with most of its 65536 bytes unsent.
        p.end_after = 20000;
        p.end_by_reset = reset;
        HANDLE h = open(reset ? "TCP:b" : "TCP:a");
        const std::string job = pattern(64 * 1024);
        DWORD count = 0;
        uint64_t t0 = sim::now_ms();
        EXPECT_EQ(PMWritePort(h, job.data(), LONG(job.size()), &count), DWORD(ERROR_DEVICE_NOT_CONNECTED));
        EXPECT_LE(sim::now_ms() - t0, 20000u / 100 + 1) << "ended when the printer ended it";
        // The count may exceed what arrived: bytes the connection had accepted are lost when the
        // printer ends it.
        EXPECT_GE(count, p.received.size());
        EXPECT_LT(count, job.size());
        EXPECT_TRUE(p.received == job.substr(0, p.received.size()));
        EXPECT_TRUE(PMClosePort(h));
    }
}

TEST_F(NetworkTest, TheStatusQueryAsksAndReadsOnTheConnection) {
    sim::NetPrinter &p = printer();
    // Answers each request 0x10 0x04 n with the n-th byte of the string, so n = 3 gives index 2,
    // which is 0x32. n has to be 1 to 4. The bound is written as i + 2 < size because size - 2
    // would wrap round for input shorter than two bytes.
    p.respond = [](const std::string &taken) {
        std::string out;
        for (size_t i = 0; i + 2 < taken.size(); i++)
            if (taken[i] == 0x10 && taken[i + 1] == 0x04) out += "\x16\x12\x32\x12"[taken[i + 2] - 1];
        return out;
    };
    HANDLE h = open("TCP:printer.lan");
    BYTE status[4] = {};
    DWORD answered = 0;
    EXPECT_EQ(PMQueryPrinterStatus(h, status, &answered), 0u);
    EXPECT_EQ(answered, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4), "\x16\x12\x32\x12");
    EXPECT_EQ(p.received, std::string("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12));
    EXPECT_TRUE(PMClosePort(h));
}

// The keys of the TCP/IP port monitor: HostName when not empty, else
// IPAddress; PortNumber 9100 when 0 or missing; an LPR port, a key with no
// host and a port beyond 65535 refused; values need not end in a NUL.
TEST_F(NetworkTest, PortsOfTheMonitorOpenByTheirKeys) {
    using Values = std::map<std::string, std::pair<DWORD, std::string>>;
    // The string carries its own length, so the value gets exactly these bytes and no NUL unless
    // the case includes one.
    auto text = [](std::string s) { return std::pair<DWORD, std::string>{REG_SZ, s}; };
    auto number = [](DWORD n) {
        return std::pair<DWORD, std::string>{REG_DWORD, std::string(reinterpret_cast<char *>(&n), 4)};
    };
    sim::NetPrinter &p = printer("printer.lan", "127.0.0.9", 9100);
    sim::NetPrinter &q = printer("other", "127.0.0.8", 9101);
    // IP_HOST holds the other printer's address as well, so reaching p shows that HostName wins.
    // IP_ADDRESS gives its address as 10 bytes, nine characters and the NUL, where the others end
    // without one. IP_BAD_PORT uses 65536 because cut to 16 bits it would be 0, which means 9100,
    // and would open printer.lan instead of being refused.
    struct Case {
        const char *port;
        Values values;
        sim::NetPrinter *opens; // nullptr: refused with 1796
    } cases[] = {
        {"IP_HOST", {{"HostName", text("printer.lan")}, {"IPAddress", text("127.0.0.8")}}, &p},
        {"IP_ADDRESS",
         {{"HostName", text(std::string("", 1))},
          {"IPAddress", text(std::string("127.0.0.8", 10))},
          {"PortNumber", number(9101)},
          {"Protocol", number(1)}},
         &q},
        {"IP_PORT_0", {{"IPAddress", text("127.0.0.9")}, {"PortNumber", number(0)}}, &p},
        {"IP_LPR", {{"HostName", text("printer.lan")}, {"Protocol", number(2)}}, nullptr},
        {"IP_NO_HOST", {{"PortNumber", number(9100)}}, nullptr},
        {"IP_BAD_PORT", {{"HostName", text("printer.lan")}, {"PortNumber", number(65536)}}, nullptr},
    };
    // All keys exist before the first open, so each open has to find its own among the others.
    for (auto &c : cases) sim::add_monitor_key(c.port, c.values);
    for (auto &c : cases) {
        SCOPED_TRACE(c.port);
        if (!c.opens) {
            // A key that exists but cannot be used gives 1796, unlike a name without a key, which
            // leaves last-error alone.
            expect_refused(c.port, 0);
            continue;
        }
        int before = c.opens->connections;
        HANDLE h = open(c.port);
        EXPECT_EQ(c.opens->connections, before + 1);
        EXPECT_TRUE(PMClosePort(h));
        EXPECT_THAT(sim::held(), ::testing::IsEmpty());
    }
    os().SetLastError(1234);
    HANDLE h = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(PMOpenPort("IP_NONE", &h)) << "a name no key holds";
    EXPECT_EQ(os().GetLastError(), 1234u) << "fails as any unknown name, no reason set";
}

} // namespace
} // namespace vorn::test
