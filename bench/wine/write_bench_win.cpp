// The DLL's PMWritePort of 1 MiB into an overlapped named pipe, against a
// loop making the same platform calls directly, compared in alternating
// pairs (bench/paired.h). A reader thread drains the pipe; every run gets a
// new pipe, made before its timer starts.
//
//   write_bench_win.exe DLL [--pairs=N] [--self-check]
//
// --self-check also runs the comparison with the direct loop made 2% slower
// (a busy wait of 2% of its own time) and prints how far the median moved.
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
        server = CreateNamedPipeA(pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 65536,
                                  65536, 0, nullptr);
        client = CreateFileA(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        reader = CreateThread(nullptr, 0, drain, server, 0, nullptr);
    }
    ~Pipe() {
        CloseHandle(client);
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
        CloseHandle(server);
    }
};

// Returns the bytes written.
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

bench::Comparison run(WriteFn write, const std::vector<char> &data, int pairs, int reps, double slower) {
    auto library = [&] {
        Pipe pipe;
        auto t0 = bench::Clock::now();
        DWORD count = 0;
        DWORD status = write(pipe.client, data.data(), total, &count);
        double ns = bench::ns_since(t0);
        if (status != 0 || count != DWORD(total)) {
            std::printf("write_bench_win: PMWritePort returned %lu, count %lu\n", (unsigned long)status,
                        (unsigned long)count);
            std::exit(1);
        }
        return ns;
    };
    auto direct = [&] {
        Pipe pipe;
        auto t0 = bench::Clock::now();
        LONG done = direct_loop(pipe.client, data.data());
        bench::stretch(t0, slower);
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
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--pairs=", 8) == 0) pairs = std::max(1, std::atoi(argv[i] + 8));
        else if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strcmp(argv[i], "--self-check") == 0) self_check = true;
        else dll_path = argv[i];
    }
    HMODULE dll = LoadLibraryA(dll_path);
    WriteFn write = dll ? reinterpret_cast<WriteFn>(reinterpret_cast<void *>(GetProcAddress(dll, "PMWritePort"))) : nullptr;
    if (!write) {
        std::printf("cannot load PMWritePort\n");
        return 1;
    }
    std::vector<char> data(total, 'x');
    bench::Comparison plain = run(write, data, pairs, reps, 0);
    bench::print("wine write 1 MiB", "PMWritePort", "direct", plain, 1e6, "ms");
    if (self_check) {
        const double slower = 0.02;
        bench::Comparison slowed = run(write, data, pairs, reps, slower);
        bench::print("wine write 1 MiB, self-check", "PMWritePort", "direct+2%", slowed, 1e6, "ms");
        bench::print_shift("wine write 1 MiB, self-check", "direct", plain, slowed, slower);
    }
    std::fflush(stdout);
    return 0;
}
