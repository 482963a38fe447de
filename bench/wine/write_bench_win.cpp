// Time of the DLL's PMWritePort for 1 MiB into an overlapped named pipe,
// against a loop making the same platform calls directly. A reader thread
// drains the pipe. Prints both and their ratio.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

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

void direct_loop(HANDLE h, const char *data) {
    for (LONG done = 0; done < total;) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD chunk = DWORD(std::min<LONG>(total - done, 1024)), moved = 0;
        if (!WriteFile(h, data + done, chunk, &moved, &ov) && GetLastError() == ERROR_IO_PENDING) {
            WaitForSingleObject(ov.hEvent, 9000);
            GetOverlappedResult(h, &ov, &moved, FALSE);
        }
        CloseHandle(ov.hEvent);
        done += LONG(moved);
    }
}

template <class F> double best_ms(int rounds, F run) {
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    double best = 1e30;
    for (int i = 0; i < rounds; i++) {
        Pipe pipe;
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        run(pipe.client);
        QueryPerformanceCounter(&t1);
        best = std::min(best, double(t1.QuadPart - t0.QuadPart) * 1000.0 / double(freq.QuadPart));
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    HMODULE dll = LoadLibraryA(argc > 1 ? argv[1] : "VornUSBComm.dll");
    WriteFn write = dll ? reinterpret_cast<WriteFn>(reinterpret_cast<void *>(GetProcAddress(dll, "PMWritePort"))) : nullptr;
    if (!write) {
        std::printf("cannot load PMWritePort\n");
        return 1;
    }
    std::vector<char> data(total, 'x');
    const int rounds = 10;
    double lib = best_ms(rounds, [&](HANDLE h) {
        DWORD count = 0;
        if (write(h, data.data(), total, &count) != 0 || count != DWORD(total)) std::printf("write failed\n");
    });
    double direct = best_ms(rounds, [&](HANDLE h) { direct_loop(h, data.data()); });
    std::printf("wine: PMWritePort 1 MiB %.3f ms, direct calls %.3f ms, ratio %.3f (best of %d)\n", lib, direct,
                lib / direct, rounds);
    return 0;
}
