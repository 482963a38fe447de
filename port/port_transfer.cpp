// Timed transfers: chunked writes and guarded reads.
#include "port/port_api.h"

#include "platform/platform.h"
#include "port/wait.h"

namespace vorn {

DWORD WaitWithTimeout(HANDLE event, DWORD ms) {
    DWORD r = os().WaitForSingleObject(event, ms);
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_TIMEOUT) return ERROR_TIMEOUT;
    return r;
}

namespace {

// Gives a request that reported ERROR_IO_PENDING `ms` to end and collects its
// byte count into *count. A request still running then is cancelled and
// waited for, since until it has ended the platform may still write into
// *ov, its event and the caller's buffer; bytes it moved before it ended are
// counted. Returns the request's status.
DWORD finish_pending(HANDLE h, OVERLAPPED *ov, DWORD ms, DWORD *count) {
    PlatformOps &p = os();
    DWORD status = WaitWithTimeout(ov->hEvent, ms);
    if (p.GetOverlappedResult(h, ov, count, FALSE)) return status;
    status = p.GetLastError();
    if (status != ERROR_IO_INCOMPLETE) return status;
    p.CancelIo(h);
    p.GetOverlappedResult(h, ov, count, TRUE);
    return ERROR_TIMEOUT;
}

HANDLE new_request_event() { return os().CreateEventA(nullptr, TRUE, FALSE, nullptr); }

struct ReadRequest {
    HANDLE handle;
    void *buffer;
    DWORD size;
    DWORD *count;
    OVERLAPPED *ov;
    DWORD status;
    bool pending; // a request runs that has not been collected
};

void read_guarded(void *arg) {
    ReadRequest &r = *static_cast<ReadRequest *>(arg);
    PlatformOps &p = os();
    if (p.ReadFile(r.handle, r.buffer, r.size, r.count, r.ov)) {
        r.status = 0;
        return;
    }
    r.status = p.GetLastError();
    if (r.status == ERROR_MORE_DATA) {
        // Ended at once with part of a message in the buffer; an overlapped
        // read reports that part's count only in its request block.
        p.GetOverlappedResult(r.handle, r.ov, r.count, FALSE);
        return;
    }
    if (r.status != ERROR_IO_PENDING) return;
    r.pending = true;
    r.status = finish_pending(r.handle, r.ov, READ_WAIT_MS, r.count);
    r.pending = false;
}

} // namespace
} // namespace vorn

using namespace vorn;

extern "C" DWORD WINAPI PMWritePort(HANDLE handle, const void *data, LONG length, DWORD *count) {
    PlatformOps &p = os();
    DWORD status = ERROR_GEN_FAILURE;
    if (handle == INVALID_HANDLE_VALUE || !data) return status;
    const BYTE *position = static_cast<const BYTE *>(data);
    LONG remaining = length;
    DWORD total = 0;
    while (remaining > 0) {
        OVERLAPPED ov = {};
        // Devices ignore the offset; a file (a name such as COMX opens one
        // when it exists) must get each chunk behind the one before.
        ov.Offset = total;
        ov.hEvent = new_request_event();
        if (!ov.hEvent) { // a short write must not report success
            status = ERROR_GEN_FAILURE;
            break;
        }
        DWORD chunk = remaining < WRITE_CHUNK_BYTES ? DWORD(remaining) : DWORD(WRITE_CHUNK_BYTES);
        DWORD moved = 0;
        if (p.WriteFile(handle, position, chunk, &moved, &ov)) {
            status = 0;
        } else {
            status = p.GetLastError();
            if (status == ERROR_IO_PENDING) status = finish_pending(handle, &ov, WRITE_WAIT_MS, &moved);
        }
        if (moved > chunk) moved = chunk;
        if (status == 0 && moved == 0) status = ERROR_TIMEOUT; // the port took nothing: do not resend forever
        position += moved;
        total += moved;
        remaining -= LONG(moved);
        p.CloseHandle(ov.hEvent);
        if (status != 0) break;
    }
    if (count) *count = total;
    if (length >= 0 && total == DWORD(length)) status = 0;
    return status;
}

extern "C" DWORD WINAPI PMReadPort(HANDLE handle, void *buffer, DWORD size, DWORD *count) {
    PlatformOps &p = os();
    if (handle == INVALID_HANDLE_VALUE) return ERROR_GEN_FAILURE;
    OVERLAPPED ov = {};
    ov.hEvent = new_request_event();
    if (count) *count = 0;
    if (!ov.hEvent) return ERROR_GEN_FAILURE;
    DWORD own_count = 0; // stands in for a count the caller did not give
    ReadRequest r = {handle, buffer, size, count ? count : &own_count, &ov, ERROR_GEN_FAILURE, false};
    if (p.run_guarded(read_guarded, &r)) {
        if (r.pending) { // abandoned mid-wait: end the request before its block goes
            p.CancelIo(handle);
            p.GetOverlappedResult(handle, &ov, r.count, TRUE);
        }
        p.MessageBoxA(nullptr, "Very Big Problem, Status Thread giving EXCEPTION..", "Critical Error", MB_ICONERROR);
        r.status = 0;
    }
    if (*r.count > size) *r.count = size; // never more than the buffer holds
    p.CloseHandle(ov.hEvent);
    return r.status;
}
