// Writes and reads on named pipes beyond the contract suite: message
// boundaries, bad arguments and buffers.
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
    // A manual-reset event: once set it stays set, so setting it a second time for the same writer
    // changes nothing.
    HANDLE go;
    DWORD delay_ms;
    std::string bytes;
    // Set on the writer's thread; the case reads it after waiting for that thread.
    bool written = false;
};

// Gives up with exit code 1 if `go` is not set within 10 s, which leaves `written` false and so
// fails the case that checks it.
DWORD WINAPI late_writer(void *arg) {
    LateWrite &w = *static_cast<LateWrite *>(arg);
    if (WaitForSingleObject(w.go, 10000) != WAIT_OBJECT_0) return 1;
    Sleep(w.delay_ms);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD moved = 0;
    BOOL ok = WriteFile(w.server, w.bytes.data(), DWORD(w.bytes.size()), &moved, &ov);
    // A write that goes pending is waited for to its end: `ov` and its event are local here and
    // must outlive the request, and `moved` holds the final count only then.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(w.server, &ov, &moved, TRUE);
    CloseHandle(ov.hEvent);
    // A short write counts as failed, even if the system reported success.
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

// One call of PMWritePort with a single argument made bad, and what the caller and the server end
// must see afterwards.
struct WriteArgumentRow {
    const char *name;
    bool invalid_handle;
    bool null_data;
    LONG length;
    bool null_count;
    DWORD status;
    DWORD count;      // expected count (kCountSentinel: untouched)
    DWORD delivered;  // bytes the server end receives
};

// A length of 0 or below still sets the count to 0, while a NULL buffer or an invalid handle
// leaves it untouched. Without a count pointer the write goes through all the same, so its
// sentinel stays although 10 bytes arrive.
const WriteArgumentRow kWriteArguments[] = {
    {"length 0", false, false, 0, false, 0, 0, 0},
    {"length -5", false, false, -5, false, ERROR_GEN_FAILURE, 0, 0},
    {"NULL data", false, true, 10, false, ERROR_GEN_FAILURE, kCountSentinel, 0},
    {"INVALID_HANDLE_VALUE", true, false, 10, false, ERROR_GEN_FAILURE, kCountSentinel, 0},
    {"NULL count pointer", false, false, 10, true, 0, kCountSentinel, 10},
};

void write_tests() {
    for (const WriteArgumentRow &row : kWriteArguments) {
        run_case(std::string("PMWritePort with ") + row.name, [&] {
            Pipe pipe;
            if (!pipe.open(false)) return;
            // Longer than the 10 bytes any row asks for, so a write that ignored the length would
            // show at the server.
            std::string data = pattern(16, 3);
            DWORD count = kCountSentinel;
            Call r = pm_write(row.invalid_handle ? INVALID_HANDLE_VALUE : pipe.client,
                              row.null_data ? nullptr : data.data(), row.length, row.null_count ? nullptr : &count);
            expect_eq("PMWritePort status", row.status, r.ret);
            expect_eq("count", row.count, count);
            expect_eq("bytes at the server", row.delivered, bytes_waiting(pipe.server));
            if (row.delivered) {
                std::string got;
                server_read(pipe.server, &got, 64);
                expect_bytes("bytes at the server", data.substr(0, row.delivered), got);
            }
        });
    }
}

// A 100-byte message is read in two calls: 40 bytes with ERROR_MORE_DATA, then the other 60 with
// status 0.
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
            // Waiting for the thread here puts the whole message in the pipe first. With a delay,
            // the writer stays blocked on `go` until just before the read.
            if (!row.delay_ms) { // the message is there before the read starts
                SetEvent(late.go);
                WaitForSingleObject(thread, 10000);
                expect_eq("message waiting", 100, bytes_waiting(pipe.client));
            }
            char buffer[100];
            DWORD count = kCountSentinel;
            // Starts the 300 ms delay of the second row, so the read is normally waiting when the
            // data comes; for the first row the event is already set.
            SetEvent(late.go);
            Call r = pm_read(pipe.client, buffer, 40, &count);
            WaitForSingleObject(thread, 10000);
            CloseHandle(thread);
            CloseHandle(late.go);
            expect_true("writer wrote", late.written);
            expect_eq("PMReadPort status", ERROR_MORE_DATA, r.ret);
            expect_eq("count", 40, count);
            // The check keeps a wrong count, such as the untouched sentinel, from making the
            // string read past the buffer.
            if (count <= 40) expect_bytes("part read", message.substr(0, count), std::string(buffer, count));
            // Back to the sentinel, so that the 60 must come from the second call and not be left
            // over from the first.
            count = kCountSentinel;
            r = pm_read(pipe.client, buffer, sizeof buffer, &count);
            expect_eq("second PMReadPort status", 0, r.ret);
            expect_eq("second count", 60, count);
            if (count <= sizeof buffer) expect_bytes("rest read", message.substr(40), std::string(buffer, count));
        });
    }

    run_case("PMReadPort with a NULL count pointer still reads", [] {
        Pipe pipe;
        if (!pipe.open(false)) return;
        if (!server_write(pipe.server, "no count")) return;
        char buffer[8] = {};
        Call r = pm_read(pipe.client, buffer, sizeof buffer, nullptr);
        expect_eq("PMReadPort status", 0, r.ret);
        // The message fills all 8 bytes with no terminator, so the length is given explicitly.
        expect_bytes("bytes read", "no count", std::string(buffer, sizeof buffer));
        expect_eq("bytes left for the client", 0, bytes_waiting(pipe.client));
    });

    run_case("PMReadPort into an unwritable buffer returns the system's 998", [] {
        // The system refuses the buffer (ERROR_NOACCESS) rather than faulting,
        // so the code is passed on and no error box is involved.
        Pipe pipe;
        if (!pipe.open(false)) return;
        if (!server_write(pipe.server, "unread")) return;
        DWORD count = kCountSentinel;
        // Address 8 is not NULL but lies in the lowest page, which a process cannot write to.
        Call r = pm_read(pipe.client, reinterpret_cast<void *>(8), 16, &count);
        expect_eq("PMReadPort status", ERROR_NOACCESS, r.ret);
        // Here the count is set to 0, unlike with an invalid handle, where it keeps its old value.
        expect_eq("count", 0, count);
        expect_eq("bytes still waiting", 6, bytes_waiting(pipe.client));
    });

    run_case("PMReadPort(INVALID_HANDLE_VALUE) returns 31, count untouched", [] {
        char buffer[8];
        DWORD count = kCountSentinel;
        Call r = pm_read(INVALID_HANDLE_VALUE, buffer, sizeof buffer, &count);
        expect_eq("PMReadPort status", ERROR_GEN_FAILURE, r.ret);
        expect_eq("count", kCountSentinel, count);
    });
}

} // namespace

// The cases that need a pipe open their own, so neither group depends on what the other did.
void transfer_tests() {
    write_tests();
    read_tests();
}

} // namespace wt
