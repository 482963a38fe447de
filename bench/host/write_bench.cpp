// Time of PMWritePort for 1 MiB against a loop making the same platform
// calls directly, on the simulator. Prints both and their ratio.
#include "platform/sim/sim.h"
#include "port/port_api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace vorn;

namespace {

const char path[] = "\\\\?\\usb#bench";
constexpr LONG total = 1 << 20;

HANDLE fresh_port() {
    sim::reset();
    sim::add_usb_interface({path});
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

template <class F> double best_ms(int rounds, F run) {
    double best = 1e30;
    for (int i = 0; i < rounds; i++) {
        HANDLE h = fresh_port();
        auto t0 = std::chrono::steady_clock::now();
        run(h);
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

} // namespace

int main() {
    std::string data(total, 'x');
    const int rounds = 20;
    double lib = best_ms(rounds, [&](HANDLE h) {
        DWORD count = 0;
        if (PMWritePort(h, data.data(), total, &count) != 0 || count != DWORD(total)) std::puts("write failed");
    });
    double direct = best_ms(rounds, [&](HANDLE h) { direct_loop(h, data.data()); });
    std::printf("sim: PMWritePort 1 MiB %.3f ms, direct calls %.3f ms, ratio %.3f (best of %d)\n", lib, direct,
                lib / direct, rounds);
    return 0;
}
