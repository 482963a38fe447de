// Network printers through the DLL: a far end of the test's own on
// 127.0.0.1 (Winsock in this process, the host's loopback underneath), TCP:
// names, and ports of the TCP/IP port monitor by the keys this test writes
// into the prefix's registry.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "api.h"
#include "harness.h"
#include "tests.h"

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

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('A' + (i * 7 + i / 251) % 26);
    return s;
}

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
    if (!expect_eq(("PMOpenPort " + name).c_str(), TRUE, r.ret)) {
        fail("last-error %lu", r.err);
        return;
    }
    if (!expect_true("opened without the 1000 ms pause", open_time.ms() < 900)) return;
    if (!expect_true("the far end took the connection", fe.accept_one())) return;
    std::string arrived;
    std::thread reader([&] { arrived = fe.read_to_end(30000, chunk, pause_ms); });
    DWORD written = kCountSentinel;
    r = pm_write(h, job.data(), LONG(job.size()), &written);
    expect_eq("PMWritePort", 0, r.ret);
    expect_eq("count", job.size(), written);
    Stopwatch close_time;
    expect_eq("PMClosePort", TRUE, pm_close(h).ret);
    unsigned long closed_ms = close_time.ms();
    reader.join();
    expect_eq("bytes that arrived", job.size(), arrived.size());
    expect_true("every byte once, in order", arrived == job);
    expect_true("the close within its 9000 ms", closed_ms < 9500);
}

} // namespace

void network_tests() {
    WSADATA data;
    if (!expect_eq("WSAStartup", 0, WSAStartup(MAKEWORD(2, 2), &data))) return;

    run_case("TCP: names open the far end and every byte arrives once, in order, before the close returns", [] {
        FarEnd fe;
        if (!expect_true("far end listening", fe.ok())) return;
        print_and_collect(fe, name_of(fe), pattern(200 * 1024), 4096, 2); // a slow reader
        print_and_collect(fe, "tcp:127.0.0.1:" + std::to_string(fe.port()), "short", 65536, 0);
    });

    run_case("ports of the TCP/IP port monitor open by name; an LPR port and a bad key fail with 1796", [] {
        FarEnd fe;
        if (!expect_true("far end listening", fe.ok())) return;
        bool keys = write_monitor_key("IP_VORN_RAW", "127.0.0.1", "127.0.0.2", fe.port(), 1) &&
                    write_monitor_key("IP_VORN_ADDRESS", "", "127.0.0.1", fe.port(), -1) &&
                    write_monitor_key("IP_VORN_LPR", "127.0.0.1", nullptr, fe.port(), 2) &&
                    write_monitor_key("IP_VORN_NOHOST", "", nullptr, fe.port(), 1) &&
                    write_monitor_key("IP_VORN_BADPORT", "127.0.0.1", nullptr, 70000, 1);
        if (!expect_true("keys written into the prefix's registry", keys)) return;
        print_and_collect(fe, "IP_VORN_RAW", "by HostName", 65536, 0);
        print_and_collect(fe, "ip_vorn_address", "by IPAddress", 65536, 0);
        for (const char *name : {"IP_VORN_LPR", "IP_VORN_NOHOST", "IP_VORN_BADPORT"}) {
            HANDLE h = UNSET_HANDLE;
            Call r = pm_open(name, &h);
            expect_eq(name, FALSE, r.ret);
            expect_eq("last-error", ERROR_UNKNOWN_PORT, r.err);
            expect_eq("handle", INVALID_HANDLE_VALUE, h);
        }
        HANDLE h = UNSET_HANDLE;
        Call r = pm_open("IP_VORN_NONE", &h);
        expect_eq("a name no key holds", FALSE, r.ret);
        expect_eq("last-error untouched", kErrorSentinel, r.err);
        // Read only: the library changed nothing in the key.
        HKEY key;
        DWORD protocol = 0, size = 4;
        expect_eq("the LPR key is still there", ERROR_SUCCESS,
                  RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kPortsKey) + "IP_VORN_LPR").c_str(), 0, KEY_READ,
                                &key));
        RegQueryValueExA(key, "Protocol", nullptr, nullptr, reinterpret_cast<BYTE *>(&protocol), &size);
        RegCloseKey(key);
        expect_eq("its Protocol", 2, protocol);
    });

    run_case("nothing listening and bad names fail with 1796 at once", [] {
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
            expect_eq(name.c_str(), FALSE, r.ret);
            expect_eq("last-error", ERROR_UNKNOWN_PORT, r.err);
            expect_eq("handle", INVALID_HANDLE_VALUE, h);
            expect_true("at once", w.ms() < 2500);
        }
    });

    run_case("reads, the status query, settings, and a connection the printer closed or reset", [] {
        for (bool reset : {false, true}) {
            FarEnd fe;
            HANDLE h = INVALID_HANDLE_VALUE;
            if (!expect_eq("open", TRUE, pm_open(name_of(fe).c_str(), &h).ret) || !fe.accept_one()) return;
            if (!reset) { // the socket as the library set it up (the handle is the socket)
                auto option = [&](int level, int name) { // a BOOL option is written as one byte
                    int value = 0, len = sizeof value;
                    int got = getsockopt(reinterpret_cast<SOCKET>(h), level, name, reinterpret_cast<char *>(&value),
                                         &len);
                    return got == 0 ? value : -1000 - WSAGetLastError();
                };
                expect_eq("TCP_NODELAY", 1, option(IPPROTO_TCP, TCP_NODELAY));
                expect_eq("SO_KEEPALIVE", 1, option(SOL_SOCKET, SO_KEEPALIVE));
                std::printf("info keep-alive idle %d s, interval %d s, probes %d; send buffer %d bytes\n",
                            option(IPPROTO_TCP, 3), option(IPPROTO_TCP, 17), option(IPPROTO_TCP, 16),
                            option(SOL_SOCKET, SO_SNDBUF));
            }
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            Call r = pm_get_properties(h, &dcb);
            expect_eq("PMGetPortProperties", FALSE, r.ret);
            expect_eq("its last-error, as on USB", ERROR_INVALID_FUNCTION, r.err);
            expect_eq("PMSetPortTimeOuts", FALSE, pm_set_timeouts(h, 1, 1, 1, 1, 1).ret);
            std::thread printer([&] {
                for (int n = 1; n <= 4; n++)
                    if (fe.read_n(3) == std::string("\x10\x04", 2) + char(n)) fe.send_bytes("\x12");
            });
            BYTE status[4] = {};
            DWORD answered = 0;
            expect_eq("PMQueryPrinterStatus", 0, pm_query_status(h, status, &answered).ret);
            printer.join();
            expect_eq("answers", 4, answered);
            fe.send_bytes("auto");
            char buf[16];
            DWORD got = 0;
            expect_eq("PMReadPort", 0, pm_read(h, buf, sizeof buf, &got).ret);
            expect_str("what the printer sent", "auto", std::string(buf, got));
            fe.end(reset);
            for (int i = 0; i < 3; i++) {
                Stopwatch w;
                r = pm_read(h, buf, sizeof buf, &got);
                expect_eq(reset ? "read after a reset" : "read after the printer closed", ERROR_DEVICE_NOT_CONNECTED,
                          r.ret);
                expect_eq("count", 0, got);
                expect_true("at once", w.ms() < 1000);
            }
            Stopwatch w;
            expect_eq("PMClosePort", TRUE, pm_close(h).ret);
            expect_true("nothing left to wait for", w.ms() < 1000);
        }
    });

    run_case("a reader that stops: 1460 after 9000 ms, and it drains exactly the counted bytes", [] {
        FarEnd fe;
        HANDLE h = INVALID_HANDLE_VALUE;
        if (!expect_eq("open", TRUE, pm_open(name_of(fe).c_str(), &h).ret) || !fe.accept_one()) return;
        const std::string job = pattern(16 * 1024 * 1024);
        DWORD written = 0;
        Stopwatch w;
        Call r = pm_write(h, job.data(), LONG(job.size()), &written);
        expect_eq("PMWritePort", ERROR_TIMEOUT, r.ret);
        expect_at_least("it gave the request its time", 8900, w.ms());
        expect_true("a part was counted", written > 0 && written < job.size());
        std::string arrived;
        std::thread reader([&] { arrived = fe.read_to_end(20000); });
        pm_close(h);
        reader.join();
        expect_eq("the far end drained", written, arrived.size());
        expect_true("nothing sent twice", arrived == job.substr(0, written));
    });

    WSACleanup();
}

} // namespace wt
