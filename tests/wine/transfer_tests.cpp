// Reads on named pipes beyond the contract suite: message boundaries and a
// buffer the system refuses (the bad lengths, sizes and handles are the
// contract suite's).
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "peer.h"

#include <string>

namespace wt {
namespace {

// Writes `bytes` to a pipe's server end after `delay_ms`, once `go` is set:
// data that arrives while a read is pending.
struct LateWrite {
    HANDLE server;
    HANDLE go;
    DWORD delay_ms;
    std::string bytes;
    bool written = false;
};

DWORD WINAPI late_writer(void *arg) {
    LateWrite &w = *static_cast<LateWrite *>(arg);
    if (WaitForSingleObject(w.go, 10000) != WAIT_OBJECT_0) return 1;
    Sleep(w.delay_ms);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD moved = 0;
    BOOL ok = WriteFile(w.server, w.bytes.data(), DWORD(w.bytes.size()), &moved, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(w.server, &ov, &moved, TRUE);
    CloseHandle(ov.hEvent);
    w.written = ok && moved == w.bytes.size();
    return 0;
}

struct LongMessageRow {
    const char *name;
    DWORD delay_ms; // 0: written before the read starts
};

// ReadFile on an overlapped handle reports no count when it fails at once
// with ERROR_MORE_DATA; the part read must still be counted.
const LongMessageRow kLongMessages[] = {
    {"already waiting", 0},
    {"arriving while the read waits", 300},
};

void read_tests() {
    for (const LongMessageRow &row : kLongMessages) {
        std::string name = std::string("PMReadPort of a longer message ") + row.name +
                           ": 234 with the part read, then the rest";
        run_case(name, [&] {
            Pipe pipe;
            if (!pipe.open(true)) return;
            std::string message = pattern(100, 6);
            LateWrite late = {pipe.server, CreateEventA(nullptr, TRUE, FALSE, nullptr), row.delay_ms, message};
            HANDLE thread = CreateThread(nullptr, 0, late_writer, &late, 0, nullptr);
            if (!expect_true("CreateThread", thread != nullptr)) return;
            if (!row.delay_ms) { // the message is there before the read starts
                SetEvent(late.go);
                WaitForSingleObject(thread, 10000);
                expect_eq("message waiting", 100, bytes_waiting(pipe.client));
            }
            char buffer[100];
            DWORD count = kCountSentinel;
            SetEvent(late.go);
            Call r = pm_read(pipe.client, buffer, 40, &count);
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
            CloseHandle(late.go);
            expect_true("writer wrote", late.written);
            expect_eq("PMReadPort status", ERROR_MORE_DATA, r.ret);
            expect_eq("count", 40, count);
            if (count <= 40) expect_bytes("part read", message.substr(0, count), std::string(buffer, count));
            count = kCountSentinel;
            r = pm_read(pipe.client, buffer, sizeof buffer, &count);
            expect_eq("second PMReadPort status", 0, r.ret);
            expect_eq("second count", 60, count);
            if (count <= sizeof buffer) expect_bytes("rest read", message.substr(40), std::string(buffer, count));
        });
    }

    run_case("PMReadPort into an unwritable buffer returns the system's 998", [] {
        // The system refuses the buffer (ERROR_NOACCESS) rather than faulting,
        // so the code is passed on and no error box is involved.
        Pipe pipe;
        if (!pipe.open(false)) return;
        if (!server_write(pipe.server, "unread")) return;
        DWORD count = kCountSentinel;
        Call r = pm_read(pipe.client, reinterpret_cast<void *>(8), 16, &count);
        expect_eq("PMReadPort status", ERROR_NOACCESS, r.ret);
        expect_eq("count", 0, count);
        expect_eq("bytes still waiting", 6, bytes_waiting(pipe.client));
    });
}

} // namespace

void transfer_tests() { read_tests(); }

} // namespace wt
