// Network printers through the DLL: a far end of the test's own on
// 127.0.0.1 (Winsock in this process, the host's loopback underneath), TCP:
// names, and ports of the TCP/IP port monitor by the keys this test writes
// into the prefix's registry.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "api.h"
#include "expect.h"
#include "peer.h"
#include "tests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace wt {
namespace {

const char kPortsKey[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Standard TCP/IP Port\\Ports\\";

// A printer's end: listens on 127.0.0.1 at a free port, takes one
// connection, reads it to the end and closes (a printer ends a job on the
// sender's FIN), or resets it.
class FarEnd {
  public:
    FarEnd() {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            closesocket(listener_);
            listener_ = INVALID_SOCKET;
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~FarEnd() {
        if (conn_ != INVALID_SOCKET) closesocket(conn_);
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
    }
    bool ok() const { return listener_ != INVALID_SOCKET; }
    int port() const { return port_; }
    bool accept_one() {
        WSAPOLLFD p = {listener_, POLLRDNORM, 0};
        if (WSAPoll(&p, 1, 3000) != 1) return false;
        conn_ = accept(listener_, nullptr, nullptr);
        return conn_ != INVALID_SOCKET;
    }
    // Reads until the sender's FIN (or ms), pause_ms after each read of at
    // most chunk bytes; closes its end then. What it read.
    std::string read_to_end(int ms, int chunk = 65536, int pause_ms = 0) {
        std::string got;
        Stopwatch w;
        std::string buf(size_t(chunk), '\0');
        while (w.ms() < unsigned(ms)) {
            WSAPOLLFD p = {conn_, POLLRDNORM, 0};
            if (WSAPoll(&p, 1, 200) < 1) continue;
            int n = recv(conn_, &buf[0], chunk, 0);
            if (n <= 0) break;
            got.append(buf.data(), size_t(n));
            if (pause_ms) Sleep(DWORD(pause_ms));
        }
        closesocket(conn_);
        conn_ = INVALID_SOCKET;
        return got;
    }
    bool send_bytes(const std::string &b) { return send(conn_, b.data(), int(b.size()), 0) == int(b.size()); }
    std::string read_n(size_t n) {
        std::string got;
        Stopwatch w;
        char buf[256];
        while (got.size() < n && w.ms() < 3000) {
            WSAPOLLFD p = {conn_, POLLRDNORM, 0};
            if (WSAPoll(&p, 1, 200) < 1) continue;
            int r = recv(conn_, buf, int(std::min(sizeof buf, n - got.size())), 0);
            if (r <= 0) break;
            got.append(buf, size_t(r));
        }
        return got;
    }
    void end(bool reset) {
        if (reset) {
            linger l = {1, 0};
            setsockopt(conn_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
        }
        closesocket(conn_);
        conn_ = INVALID_SOCKET;
    }

  private:
    SOCKET listener_ = INVALID_SOCKET, conn_ = INVALID_SOCKET;
    int port_ = 0;
};

std::string name_of(const FarEnd &fe) { return "TCP:127.0.0.1:" + std::to_string(fe.port()); }

// Writes a port monitor key: HostName, IPAddress, PortNumber, Protocol (a
// value of -1 is left out).
bool write_monitor_key(const std::string &port, const char *host, const char *address, long number, long protocol) {
    HKEY key;
    std::string path = kPortsKey + port;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    bool ok = true;
    if (host)
        ok &= RegSetValueExA(key, "HostName", 0, REG_SZ, reinterpret_cast<const BYTE *>(host),
                             DWORD(std::strlen(host) + 1)) == 0;
    if (address)
        ok &= RegSetValueExA(key, "IPAddress", 0, REG_SZ, reinterpret_cast<const BYTE *>(address),
                             DWORD(std::strlen(address) + 1)) == 0;
    DWORD n = DWORD(number), p = DWORD(protocol);
    if (number >= 0) ok &= RegSetValueExA(key, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&n), 4) == 0;
    if (protocol >= 0) ok &= RegSetValueExA(key, "Protocol", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&p), 4) == 0;
    RegCloseKey(key);
    return ok;
}

// Opens name, writes job, closes while the far end reads (slowly when
// pause_ms); checks every byte arrived once, in order.
void print_and_collect(FarEnd &fe, const std::string &name, const std::string &job, int chunk, int pause_ms) {
    HANDLE h = INVALID_HANDLE_VALUE;
    Stopwatch open_time;
    Call r = pm_open(name.c_str(), &h);
    ASSERT_EQ(r.ret, DWORD(TRUE)) << "PMOpenPort " << name << ": last-error " << r.err;
    ASSERT_LT(open_time.ms(), 900u) << "opened without the 1000 ms pause";
    ASSERT_TRUE(fe.accept_one()) << "the far end took the connection";
    std::string arrived;
    std::thread reader([&] { arrived = fe.read_to_end(30000, chunk, pause_ms); });
    DWORD written = kCountSentinel;
    r = pm_write(h, job.data(), LONG(job.size()), &written);
    EXPECT_EQ(r.ret, 0u) << "PMWritePort";
    EXPECT_EQ(written, job.size()) << "count";
    Stopwatch close_time;
    EXPECT_EQ(pm_close(h).ret, DWORD(TRUE)) << "PMClosePort";
    unsigned long closed_ms = close_time.ms();
    reader.join();
    EXPECT_EQ(arrived.size(), job.size()) << "bytes that arrived";
    EXPECT_TRUE(arrived == job) << "every byte once, in order";
    EXPECT_LT(closed_ms, 9500u) << "the close within its 9000 ms";
}

class Network : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    static void TearDownTestSuite() {
        if (started_) WSACleanup();
    }
    void SetUp() override { ASSERT_TRUE(started_) << "WSAStartup"; }
    static bool started_;
};

bool Network::started_ = false;

TEST_F(Network, TcpNamesOpenTheFarEndAndEveryByteArrivesOnceInOrderBeforeTheCloseReturns) {
    FarEnd fe;
    ASSERT_TRUE(fe.ok()) << "far end listening";
    {
        SCOPED_TRACE("a slow reader");
        print_and_collect(fe, name_of(fe), pattern(200 * 1024, 21), 4096, 2);
    }
    SCOPED_TRACE("lower case, a short job");
    print_and_collect(fe, "tcp:127.0.0.1:" + std::to_string(fe.port()), "short", 65536, 0);
}

TEST_F(Network, PortsOfTheTcpIpPortMonitorOpenByNameAnLprPortAndABadKeyFailWith1796) {
    FarEnd fe;
    ASSERT_TRUE(fe.ok()) << "far end listening";
    bool keys = write_monitor_key("IP_VORN_RAW", "127.0.0.1", "127.0.0.2", fe.port(), 1) &&
                write_monitor_key("IP_VORN_ADDRESS", "", "127.0.0.1", fe.port(), -1) &&
                write_monitor_key("IP_VORN_LPR", "127.0.0.1", nullptr, fe.port(), 2) &&
                write_monitor_key("IP_VORN_NOHOST", "", nullptr, fe.port(), 1) &&
                write_monitor_key("IP_VORN_BADPORT", "127.0.0.1", nullptr, 70000, 1);
    ASSERT_TRUE(keys) << "keys written into the prefix's registry";
    {
        SCOPED_TRACE("by HostName");
        print_and_collect(fe, "IP_VORN_RAW", "by HostName", 65536, 0);
    }
    {
        SCOPED_TRACE("by IPAddress, the name in lower case");
        print_and_collect(fe, "ip_vorn_address", "by IPAddress", 65536, 0);
    }
    for (const char *name : {"IP_VORN_LPR", "IP_VORN_NOHOST", "IP_VORN_BADPORT"}) {
        HANDLE h = UNSET_HANDLE;
        Call r = pm_open(name, &h);
        EXPECT_EQ(r.ret, DWORD(FALSE)) << name;
        EXPECT_EQ(r.err, DWORD(ERROR_UNKNOWN_PORT)) << name << ": last-error";
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name << ": handle";
    }
    HANDLE h = UNSET_HANDLE;
    Call r = pm_open("IP_VORN_NONE", &h);
    EXPECT_EQ(r.ret, DWORD(FALSE)) << "a name no key holds";
    EXPECT_EQ(r.err, kErrorSentinel) << "last-error untouched";
    // Read only: the library changed nothing in the key.
    HKEY key;
    DWORD protocol = 0, size = 4;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kPortsKey) + "IP_VORN_LPR").c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS)
        << "the LPR key is still there";
    RegQueryValueExA(key, "Protocol", nullptr, nullptr, reinterpret_cast<BYTE *>(&protocol), &size);
    RegCloseKey(key);
    EXPECT_EQ(protocol, 2u) << "its Protocol";
}

TEST_F(Network, NothingListeningAndBadNamesFailWith1796AtOnce) {
    int closed_port;
    {
        FarEnd gone;
        closed_port = gone.port();
    }
    for (std::string name : {"TCP:127.0.0.1:" + std::to_string(closed_port), std::string("TCP:127.0.0.1:0"),
                             std::string("TCP:127.0.0.1:65536"), std::string("TCP:[::1"), std::string("TCP:")}) {
        HANDLE h = UNSET_HANDLE;
        Stopwatch w;
        Call r = pm_open(name.c_str(), &h);
        EXPECT_EQ(r.ret, DWORD(FALSE)) << name;
        EXPECT_EQ(r.err, DWORD(ERROR_UNKNOWN_PORT)) << name << ": last-error";
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name << ": handle";
        EXPECT_LT(w.ms(), 2500u) << name << ": at once";
    }
}

TEST_F(Network, ReadsTheStatusQuerySettingsAndAConnectionThePrinterClosedOrReset) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the printer resets" : "the printer closes");
        FarEnd fe;
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_EQ(pm_open(name_of(fe).c_str(), &h).ret, DWORD(TRUE)) << "open";
        ASSERT_TRUE(fe.accept_one()) << "the far end took the connection";
        if (!reset) {                                // the socket as the library set it up (the handle is the socket)
            auto option = [&](int level, int name) { // a BOOL option is written as one byte
                int value = 0, len = sizeof value;
                int got = getsockopt(reinterpret_cast<SOCKET>(h), level, name, reinterpret_cast<char *>(&value), &len);
                return got == 0 ? value : -1000 - WSAGetLastError();
            };
            EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1) << "TCP_NODELAY";
            EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1) << "SO_KEEPALIVE";
            std::printf("info keep-alive idle %d s, interval %d s, probes %d; send buffer %d bytes\n",
                        option(IPPROTO_TCP, 3), option(IPPROTO_TCP, 17), option(IPPROTO_TCP, 16),
                        option(SOL_SOCKET, SO_SNDBUF));
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        Call r = pm_get_properties(h, &dcb);
        EXPECT_EQ(r.ret, DWORD(FALSE)) << "PMGetPortProperties";
        EXPECT_EQ(r.err, DWORD(ERROR_INVALID_FUNCTION)) << "its last-error, as on USB";
        EXPECT_EQ(pm_set_timeouts(h, 1, 1, 1, 1, 1).ret, DWORD(FALSE)) << "PMSetPortTimeOuts";
        std::thread printer([&] {
            for (int n = 1; n <= 4; n++)
                if (fe.read_n(3) == std::string("\x10\x04", 2) + char(n)) fe.send_bytes("\x12");
        });
        BYTE status[4] = {};
        DWORD answered = 0;
        EXPECT_EQ(pm_query_status(h, status, &answered).ret, 0u) << "PMQueryPrinterStatus";
        printer.join();
        EXPECT_EQ(answered, 4u) << "answers";
        fe.send_bytes("auto");
        char buf[16];
        DWORD got = 0;
        EXPECT_EQ(pm_read(h, buf, sizeof buf, &got).ret, 0u) << "PMReadPort";
        EXPECT_EQ(std::string(buf, got < sizeof buf ? got : 0), "auto") << "what the printer sent";
        fe.end(reset);
        for (int i = 0; i < 3; i++) {
            Stopwatch w;
            r = pm_read(h, buf, sizeof buf, &got);
            EXPECT_EQ(r.ret, DWORD(ERROR_DEVICE_NOT_CONNECTED)) << "read " << i + 1 << " after the end";
            EXPECT_EQ(got, 0u) << "count";
            EXPECT_LT(w.ms(), 1000u) << "at once";
        }
        Stopwatch w;
        EXPECT_EQ(pm_close(h).ret, DWORD(TRUE)) << "PMClosePort";
        EXPECT_LT(w.ms(), 1000u) << "nothing left to wait for";
    }
}

TEST_F(Network, AReaderThatStopsGives1460After9000MsAndDrainsExactlyTheCountedBytes) {
    FarEnd fe;
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(pm_open(name_of(fe).c_str(), &h).ret, DWORD(TRUE)) << "open";
    ASSERT_TRUE(fe.accept_one()) << "the far end took the connection";
    const std::string job = pattern(16 * 1024 * 1024, 22);
    DWORD written = 0;
    Stopwatch w;
    Call r = pm_write(h, job.data(), LONG(job.size()), &written);
    EXPECT_EQ(r.ret, DWORD(ERROR_TIMEOUT)) << "PMWritePort";
    EXPECT_GE(w.ms(), 8900u) << "it gave the request its time";
    EXPECT_TRUE(written > 0 && written < job.size()) << "a part was counted: " << written;
    std::string arrived;
    std::thread reader([&] { arrived = fe.read_to_end(20000); });
    pm_close(h);
    reader.join();
    EXPECT_EQ(arrived.size(), written) << "the far end drained";
    EXPECT_TRUE(arrived == job.substr(0, written)) << "nothing sent twice";
}

} // namespace
} // namespace wt
