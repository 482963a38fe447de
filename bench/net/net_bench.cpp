// Network printers, on demand: the library against bare socket calls on a
// socket set up alike (send buffer, TCP_NODELAY, keep-alive, non-blocking
// requests of 1024 bytes), in alternating pairs (bench/paired.h), over
// loopback to a far end of this program's own:
//   PMWritePort of 1 MiB to a far end that drains at once;
//   a 64 KiB job, written and closed, to a far end reading at 50 KB/s (a
//   printer's pace): against the bare loop, and against the time the far
//   end needs for it;
//   PMQueryPrinterStatus against four bare write-and-read round trips.
// The same source runs on Linux (linked to the library) and under Wine
// (given the DLL's path).
//
//   net_bench [DLL] [--pairs=N] [--self-check]
//
// --self-check also runs the first and last comparisons with a delay added
// to the bare side (30% and 50% of its time) and says whether the median
// ratio moved by it; the exit status is 1 when one did not.
#include "bench/paired.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
typedef int socklen_t;
#else
#include "port/port_api.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define closesocket close
#define WSAPoll poll
typedef pollfd WSAPOLLFD;
typedef void *HANDLE;
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace vorn;

namespace {

#ifdef _WIN32
typedef BOOL(WINAPI *OpenFn)(const char *, HANDLE *);
typedef BOOL(WINAPI *CloseFn)(HANDLE);
typedef DWORD(WINAPI *WriteFn)(HANDLE, const void *, LONG, DWORD *);
typedef DWORD(WINAPI *QueryFn)(HANDLE, BYTE *, DWORD *);
OpenFn PMOpenPort;
CloseFn PMClosePort;
WriteFn PMWritePort;
QueryFn PMQueryPrinterStatus;
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
void set_nonblocking(SOCKET s, bool on) {
    u_long v = on;
    ioctlsocket(s, FIONBIO, &v);
}
#else
bool would_block() { return errno == EAGAIN || errno == EINPROGRESS; }
void set_nonblocking(SOCKET s, bool on) {
    int f = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, on ? f | O_NONBLOCK : f & ~O_NONBLOCK);
}
#endif

int pairs = 30;
bool self_check = false, all_moved = true;
constexpr int chunk = 1024;

template <class T> void opt(SOCKET s, int level, int name, T v) {
    setsockopt(s, level, name, reinterpret_cast<const char *>(&v), sizeof v);
}

// A listener on 127.0.0.1; each connection it takes is served by a thread
// of its own that drains what comes (at `rate` bytes a second when not 0)
// and answers every DLE EOT n with 0x12; it closes on the sender's FIN.
class FarEnd {
  public:
    explicit FarEnd(double rate = 0) : rate_(rate) {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (rate) opt<int>(listener_, SOL_SOCKET, SO_RCVBUF, 2048); // a printer's small input buffer
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            std::fprintf(stderr, "net_bench: cannot listen on loopback\n");
            std::exit(1);
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                SOCKET c = accept(listener_, nullptr, nullptr);
                if (c == INVALID_SOCKET || stop_) break;
                std::thread([this, c] { serve(c); }).detach();
            }
        });
    }
    ~FarEnd() {
        stop_ = true;
        SOCKET poke = connect_plain(); // wakes the acceptor
        closesocket(poke);
        acceptor_.join();
        closesocket(listener_);
    }
    std::string name() const { return "TCP:127.0.0.1:" + std::to_string(port_); }
    SOCKET connect_plain() const {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port_));
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return s;
    }

  private:
    void serve(SOCKET c) {
        std::vector<char> buf(65536);
        size_t total = 0;
        auto start = bench::Clock::now();
        for (;;) {
            int want = rate_ ? chunk : int(buf.size());
            int n = recv(c, buf.data(), want, 0);
            if (n <= 0) break;
            if (n >= 3 && buf[n - 3] == 0x10 && buf[n - 2] == 0x04) send(c, "\x12", 1, 0);
            if (!rate_) continue;
            if (total == 0) start = bench::Clock::now();
            total += size_t(n);
            auto due = start + std::chrono::duration_cast<bench::Clock::duration>(
                                   std::chrono::duration<double>(double(total) / rate_));
            std::this_thread::sleep_until(due);
        }
        closesocket(c);
    }
    SOCKET listener_;
    int port_ = 0;
    double rate_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
};

// A socket connected and set up as the library sets up its own.
SOCKET bare_socket(const FarEnd &far_end) {
    SOCKET s = far_end.connect_plain();
    opt<int>(s, SOL_SOCKET, SO_SNDBUF, chunk);
    opt<int>(s, IPPROTO_TCP, TCP_NODELAY, 1);
    opt<int>(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_nonblocking(s, true);
    return s;
}

void wait_for(SOCKET s, short events) {
    WSAPOLLFD p = {s, events, 0};
    WSAPoll(&p, 1, 9000);
}

// The bare write: requests of 1024 bytes, each sent until all of it went.
void bare_write(SOCKET s, const char *data, size_t n) {
    for (size_t done = 0; done < n;) {
        size_t end = done + chunk < n ? done + chunk : n;
        while (done < end) {
            int r = send(s, data + done, int(end - done), 0);
            if (r > 0) done += size_t(r);
            else if (would_block()) wait_for(s, POLLWRNORM);
            else return;
        }
    }
}

// The bare close: a FIN behind the data, then until the far end closes.
void bare_close(SOCKET s) {
    shutdown(s, 1);
    char b[256];
    for (;;) {
        int r = recv(s, b, sizeof b, 0);
        if (r > 0) continue;
        if (r < 0 && would_block()) {
            wait_for(s, POLLRDNORM);
            continue;
        }
        break;
    }
    closesocket(s);
}

HANDLE pm_open(const std::string &name) {
    HANDLE h = nullptr;
    if (!PMOpenPort(name.c_str(), &h)) {
        std::fprintf(stderr, "net_bench: %s does not open\n", name.c_str());
        std::exit(1);
    }
    return h;
}

// The self-check's delay is `fraction` of the bare side's median time, so
// that it stands out of the spread on a slow machine (Wine) as on a fast one.
void report(const char *what, const char *a, const char *b, double fraction, std::function<double()> fa,
            std::function<double(double)> fb, int reps, int n_pairs) {
    bench::Comparison plain = bench::compare(n_pairs, n_pairs / 10 + 1, reps, fa, [&] { return fb(0); });
    bench::print(what, a, b, plain, 1e6, "ms");
    if (!self_check || fraction <= 0) return;
    double delay_ns = fraction * plain.b_ns;
    bench::Comparison slowed = bench::compare(n_pairs, n_pairs / 10 + 1, reps, fa, [&] { return fb(delay_ns); });
    all_moved &= bench::print_delay_shift(what, b, plain, slowed, delay_ns);
}

void write_bench() {
    FarEnd far_end;
    std::string job(1 << 20, 'x');
    HANDLE h = pm_open(far_end.name());
    SOCKET s = bare_socket(far_end);
    report(
        "network write 1 MiB over loopback", "PMWritePort", "send loop", 0.3,
        [&] {
            auto t0 = bench::Clock::now();
            DWORD n = 0;
            PMWritePort(h, job.data(), LONG(job.size()), &n);
            return bench::ns_since(t0);
        },
        [&](double delay) {
            auto t0 = bench::Clock::now();
            bare_write(s, job.data(), job.size());
            bench::delay(delay);
            return bench::ns_since(t0);
        },
        15, pairs);
    PMClosePort(h);
    bare_close(s);
}

void paced_bench() {
    constexpr double rate = 50e3;
    FarEnd far_end(rate);
    std::string job(64 << 10, 'y');
    std::vector<double> over_ideal;
    int n_pairs = pairs / 5 > 3 ? pairs / 5 : 3;
    report(
        "64 KiB job, written and closed, to a far end at 50 KB/s", "PMWritePort+PMClosePort", "send loop+close", 0,
        [&] {
            HANDLE h = pm_open(far_end.name());
            auto t0 = bench::Clock::now();
            DWORD n = 0;
            PMWritePort(h, job.data(), LONG(job.size()), &n);
            PMClosePort(h);
            double ns = bench::ns_since(t0);
            over_ideal.push_back(ns / (double(job.size()) / rate * 1e9));
            return ns;
        },
        [&](double) {
            SOCKET s = bare_socket(far_end);
            auto t0 = bench::Clock::now();
            bare_write(s, job.data(), job.size());
            bare_close(s);
            return bench::ns_since(t0);
        },
        1, n_pairs);
    bench::Spread r = bench::spread_of(over_ideal);
    std::printf("64 KiB job to a far end at 50 KB/s: the library's time over the far end's own (%.3f s) median "
                "%.4f (IQR %.4f..%.4f, min..max %.4f..%.4f, %zu runs)\n",
                double(job.size()) / rate, r.median, r.q1, r.q3, r.min, r.max, r.count);
}

void query_bench() {
    FarEnd far_end;
    HANDLE h = pm_open(far_end.name());
    SOCKET s = bare_socket(far_end);
    report(
        "status query over loopback", "PMQueryPrinterStatus", "4 round trips", 0.5,
        [&] {
            BYTE status[4];
            DWORD answered = 0;
            auto t0 = bench::Clock::now();
            PMQueryPrinterStatus(h, status, &answered);
            return bench::ns_since(t0);
        },
        [&](double delay) {
            auto t0 = bench::Clock::now();
            for (char n = 1; n <= 4; n++) {
                const char q[] = {0x10, 0x04, n};
                bare_write(s, q, 3);
                char answer;
                while (recv(s, &answer, 1, 0) != 1 && would_block()) wait_for(s, POLLRDNORM);
            }
            bench::delay(delay);
            return bench::ns_since(t0);
        },
        5, pairs * 5);
    PMClosePort(h);
    bare_close(s);
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int first = 1;
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    HMODULE dll = argc > 1 ? LoadLibraryA(argv[1]) : nullptr;
    if (!dll) {
        std::fprintf(stderr, "usage: net_bench.exe DLL [--pairs=N] [--self-check]\n");
        return 2;
    }
    PMOpenPort = reinterpret_cast<OpenFn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "PMOpenPort")));
    PMClosePort = reinterpret_cast<CloseFn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "PMClosePort")));
    PMWritePort = reinterpret_cast<WriteFn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "PMWritePort")));
    PMQueryPrinterStatus = reinterpret_cast<QueryFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, "PMQueryPrinterStatus")));
    first = 2;
#endif
    for (int i = first; i < argc; i++) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::max(3, std::atoi(argv[i] + 8));
        else if (std::strcmp(argv[i], "--self-check") == 0) self_check = true;
        else {
            std::fprintf(stderr, "usage: net_bench [DLL] [--pairs=N] [--self-check]\n");
            return 2;
        }
    }
    write_bench();
    paced_bench();
    query_bench();
    return self_check && !all_moved ? 1 : 0;
}
