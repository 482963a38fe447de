// PMWritePort of 1 MiB against a loop making the same platform calls
// directly, on the simulator, compared in alternating pairs (bench/paired.h).
// Every run gets a fresh world with the call record off, made before its
// timer starts, so that the simulator's bookkeeping is the same for each run
// and does not grow under it.
//
//   write_bench [--pairs=N] [--self-check]
//
// --self-check also runs the comparison with a fixed delay (2% of the direct
// loop's median time) added to every direct run, and says whether the
// median ratio moved by it.
#include "bench/paired.h"
#include "platform/sim/sim.h"
#include "port/port_api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace vorn;

namespace {

const char path[] = "\\\\?\\usb#bench";
constexpr LONG total = 1 << 20;
int writes_per_run = 1;
int reps = 7;
// The device's store of received bytes: allocated and touched once, and
// handed from world to world, so that every run copies into the same memory
// (a new block's placement changes the copy's speed by several percent).
std::string store;

HANDLE fresh_port() {
    sim::reset();
    sim::Device &d = sim::add_usb_interface({path});
    sim::set_recording(false);
    d.received.swap(store);
    d.received.clear();
    return os().CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                            nullptr);
}

void direct_loop(HANDLE h, const char *data) {
    PlatformOps &p = os();
    for (LONG done = 0; done < total;) {
        OVERLAPPED ov = {};
        ov.hEvent = p.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD chunk = DWORD(std::min<LONG>(total - done, 1024)), moved = 0;
        p.WriteFile(h, data + done, chunk, &moved, &ov);
        p.CloseHandle(ov.hEvent);
        done += LONG(moved);
    }
}

// A run that did not write everything would make its time meaningless.
// Takes the store back from the device.
void check_written() {
    size_t want = size_t(total) * writes_per_run;
    std::string &received = sim::device(path).received;
    if (received.size() != want) {
        std::fprintf(stderr, "write_bench: a run wrote %zu of %zu bytes\n", received.size(), want);
        std::exit(1);
    }
    store.swap(received);
}

bench::Comparison run(const std::string &data, int pairs, double delay_ns) {
    auto library = [&] {
        HANDLE h = fresh_port();
        auto t0 = bench::Clock::now();
        DWORD count = 0, status = 0;
        for (int i = 0; i < writes_per_run && status == 0; i++) status = PMWritePort(h, data.data(), total, &count);
        double ns = bench::ns_since(t0) / writes_per_run;
        if (status != 0 || count != DWORD(total)) {
            std::fprintf(stderr, "write_bench: PMWritePort returned %lu, count %lu\n", (unsigned long)status,
                         (unsigned long)count);
            std::exit(1);
        }
        check_written();
        return ns;
    };
    auto direct = [&] {
        HANDLE h = fresh_port();
        auto t0 = bench::Clock::now();
        for (int i = 0; i < writes_per_run; i++) direct_loop(h, data.data());
        bench::delay(delay_ns);
        double ns = bench::ns_since(t0) / writes_per_run;
        check_written();
        return ns;
    };
    return bench::compare(pairs, pairs / 10 + 2, reps, library, direct);
}

} // namespace

int main(int argc, char **argv) {
    int pairs = 300;
    bool self_check = false;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::max(1, std::atoi(argv[i] + 8));
        else if (std::strncmp(argv[i], "--writes=", 9) == 0) writes_per_run = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strcmp(argv[i], "--self-check") == 0) self_check = true;
        else {
            std::fprintf(stderr, "usage: write_bench [--pairs=N] [--self-check]\n");
            return 2;
        }
    }
    std::string data(total, 'x');
    store.assign(size_t(total) * writes_per_run, '\0');
    bench::Comparison plain = run(data, pairs, 0);
    bench::print("sim write 1 MiB", "PMWritePort", "direct", plain, 1e6, "ms");
    if (self_check) {
        const double delay_ns = 0.02 * plain.b_ns;
        bench::Comparison slowed = run(data, pairs, delay_ns);
        bench::print("sim write 1 MiB, self-check", "PMWritePort", "direct+delay", slowed, 1e6, "ms");
        if (!bench::print_delay_shift("sim write 1 MiB, self-check", "direct", plain, slowed, delay_ns)) return 1;
    }
    return 0;
}
