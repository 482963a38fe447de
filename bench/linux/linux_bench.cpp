// The posix library's costs on Linux, each against the bare system calls
// doing the same work, in alternating pairs (bench/paired.h):
//   - PMEnumeratePorts with a port map of 1000 entries against one of 100
//     (linear: at most 12x);
//   - PMWritePort of 1 MiB to a pseudo-terminal against a chunked write()
//     loop that polls when the terminal is full, timed to its return and
//     until the reader has every byte; and of 16 KiB, which the terminal
//     takes whole, so that only the library's own cost shows;
//   - PMReadPort of a byte that is waiting against a bare read().
//
//   linux_bench [--pairs=N] [--self-check]
//
// --self-check also runs each comparison with a fixed delay added to the
// bare side and says whether the median ratio moved by it.
#include "bench/paired.h"
#include "platform/platform.h"
#include "port/port_api.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace vorn;

namespace {

int pairs = 200;
bool self_check = false;
bool all_moved = true;

std::string temp_dir() {
    char dir[] = "/tmp/vorn-bench-XXXXXX";
    if (!mkdtemp(dir)) std::exit(1);
    return dir;
}

// A self-check run of each comparison: the bare side slowed by delay_ns.
template <class A, class B>
void compare(const char *what, const char *a_name, const char *b_name, int reps, double unit, const char *unit_name,
             double delay_ns, A &&a, B &&b) {
    bench::Comparison plain = bench::compare(pairs, pairs / 10 + 2, reps, a, [&] { return b(0.0); });
    bench::print(what, a_name, b_name, plain, unit, unit_name);
    if (!self_check) return;
    bench::Comparison slowed = bench::compare(pairs, pairs / 10 + 2, reps, a, [&] { return b(delay_ns); });
    all_moved &= bench::print_delay_shift(what, b_name, plain, slowed, delay_ns);
}

// ---- listing ----

void write_map(const std::string &path, int entries) {
    std::ofstream out(path);
    for (int i = 0; i < entries; i++) out << "COM" << (100 + i) << " /dev/null\n";
}

void enumerate_bench(const std::string &dir) {
    std::string small = dir + "/ports100", large = dir + "/ports1000";
    write_map(small, 100);
    write_map(large, 1000);
    auto listing = [](const std::string &map, double delay_ns) {
        setenv("VORNUSBCOMM_PORTS", map.c_str(), 1);
        auto t0 = bench::Clock::now();
        char **list = nullptr;
        DWORD count = 0;
        if (!PMEnumeratePorts(&list, &count)) std::exit(1);
        bench::delay(delay_ns);
        double ns = bench::ns_since(t0);
        for (DWORD i = 0; i < count; i++) std::free(list[i]);
        std::free(list);
        return ns;
    };
    compare(
        "linux PMEnumeratePorts", "1000 entries", "100 entries", 3, 1e6, "ms", 2e6, [&] { return listing(large, 0); },
        [&](double d) { return listing(small, d); });
}

// ---- writes and reads on a pseudo-terminal ----

struct Pty {
    int master = -1, slave = -1;
    std::string path, map;
    HANDLE h = INVALID_HANDLE_VALUE;
    int bare = -1;
    std::atomic<size_t> drained{0};
    std::atomic<bool> draining{false}, stop{false};
    std::thread reader;

    explicit Pty(const std::string &dir) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::exit(1);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        path = ttyname(slave);
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        map = dir + "/ptymap";
        std::ofstream(map) << "COM5 " << path << "\n";
        setenv("VORNUSBCOMM_PORTS", map.c_str(), 1);
        h = os().CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) std::exit(1);
        bare = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        reader = std::thread([this] {
            std::string buf(65536, '\0');
            while (!stop) {
                if (!draining) {
                    std::this_thread::yield();
                    continue;
                }
                ssize_t n = ::read(master, &buf[0], buf.size());
                if (n > 0) drained += size_t(n);
                else {
                    pollfd p{master, POLLIN, 0};
                    ::poll(&p, 1, 1);
                }
            }
        });
    }
    ~Pty() {
        stop = true;
        reader.join();
        os().CloseHandle(h);
        ::close(bare);
        ::close(slave);
        ::close(master);
    }
    void wait_drained(size_t n) {
        while (drained < n) {
        }
    }
};

// The bare loop a program without the library would write: 1024-byte
// chunks, poll() for room when the terminal is full.
void bare_write(int fd, const char *data, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, std::min<size_t>(1024, size - done));
        if (n > 0) {
            done += size_t(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        }
    }
}

void write_bench(Pty &pty, size_t size, bool until_read, const char *what, double delay_ns) {
    std::string data(size, 'w');
    pty.draining = true;
    auto library = [&] {
        size_t start = pty.drained;
        auto t0 = bench::Clock::now();
        DWORD count = 0;
        if (PMWritePort(pty.h, data.data(), LONG(size), &count) != 0 || count != size) std::exit(1);
        if (until_read) pty.wait_drained(start + size);
        double ns = bench::ns_since(t0);
        pty.wait_drained(start + size);
        return ns;
    };
    auto bare = [&](double delay) {
        size_t start = pty.drained;
        auto t0 = bench::Clock::now();
        bare_write(pty.bare, data.data(), size);
        if (until_read) pty.wait_drained(start + size);
        bench::delay(delay);
        double ns = bench::ns_since(t0);
        pty.wait_drained(start + size);
        return ns;
    };
    compare(what, "PMWritePort", "write()", 3, size > 65536 ? 1e6 : 1e3, size > 65536 ? "ms" : "us", delay_ns, library,
            bare);
    pty.draining = false;
}

void read_bench(Pty &pty) {
    if (!PMSetReadPortTimeOuts(pty.h, MAXDWORD, 0, 0)) std::exit(1);
    auto byte_waiting = [&] {
        if (::write(pty.master, "r", 1) != 1) std::exit(1);
        for (int n = 0; n < 1;) ioctl(pty.slave, FIONREAD, &n);
    };
    char c;
    auto library = [&] {
        byte_waiting();
        DWORD count = 0;
        auto t0 = bench::Clock::now();
        DWORD status = PMReadPort(pty.h, &c, 1, &count);
        double ns = bench::ns_since(t0);
        if (status != 0 || count != 1) std::exit(1);
        return ns;
    };
    auto bare = [&](double delay) {
        byte_waiting();
        auto t0 = bench::Clock::now();
        ssize_t n = ::read(pty.bare, &c, 1);
        bench::delay(delay);
        double ns = bench::ns_since(t0);
        if (n != 1) std::exit(1);
        return ns;
    };
    compare("linux PMReadPort of a waiting byte", "PMReadPort", "read()", 15, 1e3, "us", 500, library, bare);
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::max(1, std::atoi(argv[i] + 8));
        else if (std::strcmp(argv[i], "--self-check") == 0) self_check = true;
        else {
            std::fprintf(stderr, "usage: linux_bench [--pairs=N] [--self-check]\n");
            return 2;
        }
    }
    std::string dir = temp_dir();
    enumerate_bench(dir);
    {
        Pty pty(dir);
        write_bench(pty, 1 << 20, false, "linux write 1 MiB to a pty, to return", 200e3);
        write_bench(pty, 1 << 20, true, "linux write 1 MiB to a pty, until read", 200e3);
        write_bench(pty, 16 << 10, false, "linux write 16 KiB to a pty", 5e3);
        read_bench(pty);
    }
    std::string cleanup = "rm -rf " + dir;
    if (std::system(cleanup.c_str()) != 0) return 1;
    return self_check && !all_moved ? 1 : 0;
}
