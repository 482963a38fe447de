// The printer's real-time status: DLE EOT 1..4 and their one-byte answers.
#include "port/port_api.h"

#include "platform/platform.h"
#include "port/net_port.h"
#include "port/transfer.h"
#include "protocol/printer_status.h"

#include <cstring>
#include <map>
#include <mutex>

namespace vorn {
namespace {

using protocol::DLE;
using protocol::EOT;

// Bytes a read of a port without time-outs takes at once: a USB printer's
// read pipe delivers whole packets.
constexpr DWORD PACKET_BYTES = 64;
// The pause between two reads of a port whose reads return at once.
constexpr DWORD EMPTY_READ_PAUSE_MS = 10;
// Longest clearing of what arrived before the first request, when no
// answer is owed: a printer that sends without pause cannot hold it.
constexpr DWORD STALE_INPUT_MS = 200;
// What a read of a port without time-outs is given while clearing: a USB
// printer's read is a bulk transfer that goes pending until it sends.
constexpr DWORD STALE_READ_WAIT_MS = 20;

DWORD answers_in(const BYTE *buffer, DWORD got) {
    DWORD n = 0;
    for (DWORD i = 0; i < got; i++) n += protocol::is_realtime_answer(buffer[i]);
    return n;
}

// Answers that a query gave up on, by port: the printer may still send them
// until `until` (a tick), and the next query on the port takes them first
// so that none is read as the answer to another request. Never destroyed:
// a query may run on another thread while the process exits.
struct Owed {
    DWORD count;
    DWORD until;
};
std::mutex &g_owed_lock = *new std::mutex;
std::map<HANDLE, Owed> &g_owed = *new std::map<HANDLE, Owed>;

void owe_answer(HANDLE port, DWORD sent_at) {
    std::lock_guard<std::mutex> l(g_owed_lock);
    Owed &o = g_owed[port];
    o.count++;
    o.until = sent_at + STATUS_LATE_ANSWER_MS;
}

Owed take_owed(HANDLE port) {
    std::lock_guard<std::mutex> l(g_owed_lock);
    auto it = g_owed.find(port);
    if (it == g_owed.end()) return {0, 0};
    Owed o = it->second;
    g_owed.erase(it);
    return o;
}

struct Query {
    HANDLE port;
    bool has_timeouts;    // a serial port: its reads follow COMMTIMEOUTS
    COMMTIMEOUTS limited; // as the caller left them, the writes given STATUS_ANSWER_WAIT_MS
};

// Reads what has arrived, or waits up to ms for the first byte (ms 0: at
// once), at most size bytes. Every record it sets keeps the write limit.
DWORD read_within(const Query &q, BYTE *buffer, DWORD size, DWORD ms, DWORD *got) {
    PlatformOps &p = os();
    if (q.has_timeouts) {
        COMMTIMEOUTS t = q.limited;
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = ms ? MAXDWORD : 0;
        t.ReadTotalTimeoutConstant = ms;
        if (!p.SetCommTimeouts(q.port, &t)) {
            *got = 0;
            return p.GetLastError();
        }
    }
    return read_port(q.port, buffer, size, got, ms);
}

bool read_succeeded(DWORD code) { return code == 0 || code == ERROR_MORE_DATA; }

// Reads and drops until a read brings nothing or fails, or STALE_INPUT_MS
// have passed since start (one read at least).
void drain_until_quiet(const Query &q, DWORD start) {
    PlatformOps &p = os();
    for (;;) {
        BYTE buffer[PACKET_BYTES];
        DWORD got = 0;
        DWORD code = read_within(q, buffer, PACKET_BYTES, q.has_timeouts ? 0 : STALE_READ_WAIT_MS, &got);
        if (got == 0 || (!read_succeeded(code) && code != ERROR_TIMEOUT)) return;
        if (p.GetTickCount() - start >= STALE_INPUT_MS) return;
    }
}

// Passes over what arrived before the first request: reads until a read
// brings nothing, for STALE_INPUT_MS at most. Answers an earlier query gave
// up on are waited for first, until the printer can no longer send them,
// so that none is taken for this query's.
void drop_stale_input(const Query &q) {
    PlatformOps &p = os();
    Owed owed = take_owed(q.port);
    DWORD start = p.GetTickCount();
    for (;;) {
        DWORD now = p.GetTickCount();
        if (owed.count == 0 || LONG(owed.until - now) <= 0) { // none owed any longer
            if (now - start < STALE_INPUT_MS) drain_until_quiet(q, start);
            return;
        }
        BYTE buffer[PACKET_BYTES];
        DWORD got = 0;
        DWORD code = read_within(q, buffer, PACKET_BYTES, owed.until - now, &got);
        DWORD answers = answers_in(buffer, got);
        owed.count -= answers < owed.count ? answers : owed.count;
        if (!read_succeeded(code) && code != ERROR_TIMEOUT) return;
        if (got == 0 && code == 0) p.Sleep(EMPTY_READ_PAUSE_MS);
    }
}

// Reads until an answer arrives (into *answer) or STATUS_ANSWER_WAIT_MS
// pass. A serial port reads one byte at a time, so that nothing behind an
// answer is taken from the caller.
DWORD await_answer(const Query &q, BYTE *answer) {
    PlatformOps &p = os();
    DWORD start = p.GetTickCount();
    DWORD size = q.has_timeouts ? 1 : PACKET_BYTES;
    for (;;) {
        DWORD spent = p.GetTickCount() - start;
        if (spent >= STATUS_ANSWER_WAIT_MS) return ERROR_TIMEOUT;
        DWORD left = STATUS_ANSWER_WAIT_MS - spent;
        BYTE buffer[PACKET_BYTES];
        DWORD got = 0;
        DWORD code = read_within(q, buffer, size, left, &got);
        // A read that timed out may still have brought the answer.
        for (DWORD i = 0; i < got; i++) {
            if (protocol::is_realtime_answer(buffer[i])) {
                *answer = buffer[i];
                return 0;
            }
        }
        if (!read_succeeded(code) && code != ERROR_TIMEOUT) return code;
        if (got == 0 && code == 0) p.Sleep(left < EMPTY_READ_PAUSE_MS ? left : EMPTY_READ_PAUSE_MS);
    }
}

// Passes over what has already come behind an answer (a printer that
// answers twice): it is no answer to the next request.
void drop_repeated_answers(const Query &q) { drain_until_quiet(q, os().GetTickCount()); }

DWORD ask_all(const Query &q, BYTE status[4], DWORD *answered) {
    PlatformOps &p = os();
    if (q.has_timeouts) { // a stalled line must not hold a request for good
        COMMTIMEOUTS t = q.limited;
        if (!p.SetCommTimeouts(q.port, &t)) return p.GetLastError();
    }
    drop_stale_input(q);
    for (BYTE n = 1; n <= 4; n++) {
        const BYTE request[] = {DLE, EOT, n};
        DWORD written = 0;
        DWORD sent_at = p.GetTickCount();
        DWORD code = PMWritePort(q.port, request, sizeof request, &written);
        if (code == 0) code = await_answer(q, &status[n - 1]);
        if (code == ERROR_TIMEOUT && written == sizeof request) owe_answer(q.port, sent_at);
        if (code != 0) return code;
        if (answered) *answered = n;
        if (n < 4) drop_repeated_answers(q);
    }
    return 0;
}

} // namespace
} // namespace vorn

using namespace vorn;

extern "C" DWORD WINAPI PMQueryPrinterStatus(HANDLE port, BYTE status[4], DWORD *answered) {
    if (answered) *answered = 0;
    if (port == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (!status) return ERROR_INVALID_PARAMETER;
    std::memset(status, 0, 4);
    PlatformOps &p = os();
    COMMTIMEOUTS saved{};
    Query q{port, !is_network_port(port) && p.GetCommTimeouts(port, &saved) != 0, saved};
    q.limited.WriteTotalTimeoutMultiplier = 0;
    q.limited.WriteTotalTimeoutConstant = STATUS_ANSWER_WAIT_MS;
    DWORD result = ask_all(q, status, answered);
    if (q.has_timeouts) p.SetCommTimeouts(port, &saved);
    return result;
}

void vorn::forget_owed_answers(HANDLE port) {
    std::lock_guard<std::mutex> l(g_owed_lock);
    g_owed.erase(port);
}
