// The printer's real-time status: DLE EOT 1..4 and their one-byte answers.
#include "port/port_api.h"

#include "platform/platform.h"
#include "port/net_port.h"
#include "port/transfer.h"
#include "protocol/printer_status.h"

#include <cstring>

namespace vorn {
namespace {

using protocol::DLE;
using protocol::EOT;

// Bytes a read of a port without time-outs takes at once: a USB printer's
// read pipe delivers whole packets.
constexpr DWORD PACKET_BYTES = 64;
// The pause between two reads of a port whose reads return at once.
constexpr DWORD EMPTY_READ_PAUSE_MS = 10;
// Reads that clear what had arrived before the first request.
constexpr int STALE_INPUT_READS = 64;

struct Query {
    HANDLE port;
    bool has_timeouts;  // a serial port: its reads follow COMMTIMEOUTS
    COMMTIMEOUTS saved; // as the caller left them
};

// Reads what has arrived, or waits up to ms for the first byte (ms 0: at
// once). A serial port reads one byte at a time, so that nothing behind an
// answer is taken from the caller.
DWORD read_within(const Query &q, BYTE *buffer, DWORD ms, DWORD *got) {
    PlatformOps &p = os();
    if (q.has_timeouts) {
        COMMTIMEOUTS t = q.saved;
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = ms ? MAXDWORD : 0;
        t.ReadTotalTimeoutConstant = ms;
        if (!p.SetCommTimeouts(q.port, &t)) {
            *got = 0;
            return p.GetLastError();
        }
    }
    return read_port(q.port, buffer, q.has_timeouts ? 1 : PACKET_BYTES, got, ms);
}

bool read_succeeded(DWORD code) { return code == 0 || code == ERROR_MORE_DATA; }

// Passes over what arrived before the first request: an answer that came
// after an earlier query gave up on it would be taken for this one's.
void drop_stale_input(const Query &q) {
    BYTE buffer[PACKET_BYTES];
    for (int i = 0; i < STALE_INPUT_READS; i++) {
        DWORD got = 0;
        if (!read_succeeded(read_within(q, buffer, 0, &got)) || got == 0) return;
    }
}

// Reads until an answer arrives (into *answer) or ANSWER_WAIT_MS pass.
DWORD await_answer(const Query &q, BYTE *answer) {
    PlatformOps &p = os();
    DWORD start = p.GetTickCount();
    for (;;) {
        DWORD spent = p.GetTickCount() - start;
        if (spent >= STATUS_ANSWER_WAIT_MS) return ERROR_TIMEOUT;
        DWORD left = STATUS_ANSWER_WAIT_MS - spent;
        BYTE buffer[PACKET_BYTES];
        DWORD got = 0;
        DWORD code = read_within(q, buffer, left, &got);
        if (!read_succeeded(code) && code != ERROR_TIMEOUT) return code;
        for (DWORD i = 0; i < got; i++) {
            if (protocol::is_realtime_answer(buffer[i])) {
                *answer = buffer[i];
                return 0;
            }
        }
        if (got == 0 && code == 0) p.Sleep(left < EMPTY_READ_PAUSE_MS ? left : EMPTY_READ_PAUSE_MS);
    }
}

DWORD ask_all(const Query &q, BYTE status[4], DWORD *answered) {
    PlatformOps &p = os();
    if (q.has_timeouts) { // a stalled line must not hold a request for good
        COMMTIMEOUTS t = q.saved;
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = STATUS_ANSWER_WAIT_MS;
        if (!p.SetCommTimeouts(q.port, &t)) return p.GetLastError();
    }
    drop_stale_input(q);
    for (BYTE n = 1; n <= 4; n++) {
        const BYTE request[] = {DLE, EOT, n};
        DWORD written = 0;
        DWORD code = PMWritePort(q.port, request, sizeof request, &written);
        if (code == 0) code = await_answer(q, &status[n - 1]);
        if (code != 0) return code;
        if (answered) *answered = n;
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
    Query q{port, false, {}};
    q.has_timeouts = !is_network_port(port) && p.GetCommTimeouts(port, &q.saved) != 0;
    DWORD result = ask_all(q, status, answered);
    if (q.has_timeouts) p.SetCommTimeouts(port, &q.saved);
    return result;
}
