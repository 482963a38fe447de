// The DLL's PMWritePort of 1 MiB against a loop making the same platform
// calls directly, compared in alternating pairs (bench/paired.h): into an
// overlapped named pipe that a reader thread drains (a new pipe per run,
// made before its timer starts), and, given --com=NAME, to a serial port
// opened as PMOpenPort opens one (a pseudo-terminal linked into the prefix,
// drained by a peer on the Linux side).
//
//   write_bench_win.exe DLL [--pairs=N] [--com=NAME] [--self-check]
//
// --self-check also runs each comparison with a fixed delay added to each
// run of the direct loop and says whether the median ratio moved by it.
#include "bench/paired.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace vorn;

namespace {

typedef DWORD(WINAPI *WriteFn)(HANDLE, const void *, LONG, DWORD *);
constexpr LONG total = 1 << 20;
const char pipe_name[] = "\\\\.\\pipe\\vorn_bench";

DWORD WINAPI drain(LPVOID arg) {
    HANDLE server = static_cast<HANDLE>(arg);
    std::vector<char> buf(65536);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        DWORD n = 0;
        ResetEvent(ov.hEvent);
        if (!ReadFile(server, buf.data(), DWORD(buf.size()), &n, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(server, &ov, &n, TRUE)) break;
        }
    }
    CloseHandle(ov.hEvent);
    return 0;
}

struct Pipe {
    HANDLE server, client, reader;
    Pipe() {
        server = CreateNamedPipeA(pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 65536, 65536,
                                  0, nullptr);
        client = CreateFileA(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                             nullptr);
        reader = CreateThread(nullptr, 0, drain, server, 0, nullptr);
    }
    ~Pipe() {
        CloseHandle(client);
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
        CloseHandle(server);
    }
};

// Returns the bytes written. A plain (serial) handle is written as the DLL
// writes it: one request per chunk, with an event, ending within the call.
LONG direct_loop(HANDLE h, const char *data) {
    LONG done = 0;
    while (done < total) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD chunk = DWORD(std::min<LONG>(total - done, 1024)), moved = 0;
        if (!WriteFile(h, data + done, chunk, &moved, &ov) && GetLastError() == ERROR_IO_PENDING) {
            WaitForSingleObject(ov.hEvent, 9000);
            GetOverlappedResult(h, &ov, &moved, FALSE);
        }
        CloseHandle(ov.hEvent);
        if (!moved) break;
        done += LONG(moved);
    }
    return done;
}

// A serial port for the whole comparison, or a new pipe per run.
struct Target {
    HANDLE com = INVALID_HANDLE_VALUE;
    struct Run {
        Pipe *pipe = nullptr;
        HANDLE h;
        explicit Run(const Target &t) : h(t.com) {
            if (h == INVALID_HANDLE_VALUE) {
                pipe = new Pipe;
                h = pipe->client;
            }
        }
        ~Run() { delete pipe; }
    };
};

bench::Comparison run(WriteFn write, const Target &target, const std::vector<char> &data, int pairs, int reps,
                      double delay_ns) {
    auto library = [&] {
        Target::Run to(target);
        auto t0 = bench::Clock::now();
        DWORD count = 0;
        DWORD status = write(to.h, data.data(), total, &count);
        double ns = bench::ns_since(t0);
        if (status != 0 || count != DWORD(total)) {
            std::printf("write_bench_win: PMWritePort returned %lu, count %lu\n", (unsigned long)status,
                        (unsigned long)count);
            std::exit(1);
        }
        return ns;
    };
    auto direct = [&] {
        Target::Run to(target);
        auto t0 = bench::Clock::now();
        LONG done = direct_loop(to.h, data.data());
        bench::delay(delay_ns);
        double ns = bench::ns_since(t0);
        if (done != total) {
            std::printf("write_bench_win: the direct loop wrote %ld bytes\n", long(done));
            std::exit(1);
        }
        return ns;
    };
    return bench::compare(pairs, pairs / 10 + 2, reps, library, direct);
}

} // namespace

int main(int argc, char **argv) {
    int pairs = 60, reps = 3;
    bool self_check = false;
    const char *dll_path = "VornUSBComm.dll";
    const char *com = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::max(1, std::atoi(argv[i] + 8));
        else if (std::strncmp(argv[i], "--com=", 6) == 0) com = argv[i] + 6;
        else if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strcmp(argv[i], "--self-check") == 0) self_check = true;
        else dll_path = argv[i];
    }
    HMODULE dll = LoadLibraryA(dll_path);
    WriteFn write = dll ? reinterpret_cast<WriteFn>(reinterpret_cast<void *>(GetProcAddress(dll, "PMWritePort")))
                        : nullptr;
    if (!write) {
        std::printf("cannot load PMWritePort\n");
        return 1;
    }
    std::vector<char> data(total, 'x');
    bool moved = true;
    for (int kind = 0; kind < (com ? 2 : 1); kind++) {
        Target target;
        const char *what = "wine write 1 MiB to a pipe";
        if (kind == 1) {
            target.com = CreateFileA(com, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
            if (target.com == INVALID_HANDLE_VALUE) {
                std::printf("cannot open %s: %lu\n", com, GetLastError());
                return 1;
            }
            what = "wine write 1 MiB to a pty COM port";
        }
        bench::Comparison plain = run(write, target, data, pairs, reps, 0);
        bench::print(what, "PMWritePort", "direct", plain, 1e6, "ms");
        if (self_check) {
            const double delay_ns = 0.02 * plain.b_ns; // fixed for every run: 2% of the direct loop's median
            bench::Comparison slowed = run(write, target, data, pairs, reps, delay_ns);
            bench::print(what, "PMWritePort", "direct+delay", slowed, 1e6, "ms");
            moved &= bench::print_delay_shift(what, "direct", plain, slowed, delay_ns);
        }
        if (target.com != INVALID_HANDLE_VALUE) CloseHandle(target.com);
    }
    std::fflush(stdout);
    return self_check && !moved ? 1 : 0;
}
