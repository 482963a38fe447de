// Timed transfers: chunked writes and guarded reads.
#include "port/port_api.h"

#include "platform/platform.h"
#include "port/net_port.h"
#include "port/request.h"
#include "port/transfer.h"

namespace vorn {
namespace {

struct ReadRequest {
    HANDLE handle;
    void *buffer;
    DWORD size;
    DWORD *count;
    DWORD wait_ms;
    Request *request;
    DWORD status;
};

void read_guarded(void *arg) {
    ReadRequest &r = *static_cast<ReadRequest *>(arg);
    r.status = r.request->start(os().ReadFile(r.handle, r.buffer, r.size, r.count, r.request->block()));
    // Ended at once with part of a message in the buffer; an overlapped read
    // reports that part's count only in its request block.
    if (r.status == ERROR_MORE_DATA) r.request->collect(r.count);
    if (r.request->running()) r.status = r.request->finish(r.wait_ms, r.count);
}

} // namespace
} // namespace vorn

using namespace vorn;

extern "C" DWORD WINAPI PMWritePort(HANDLE handle, const void *data, LONG length, DWORD *count) {
    PlatformOps &p = os();
    DWORD status = ERROR_GEN_FAILURE;
    if (handle == INVALID_HANDLE_VALUE || !data) return status;
    if (NetUse net{handle}) {
        return net_write(net.port(), static_cast<const BYTE *>(data), length, count);
    }
    const BYTE *position = static_cast<const BYTE *>(data);
    LONG remaining = length;
    DWORD total = 0;
    while (remaining > 0) {
        Request request(handle, total); // a file (COMX may name one) gets each chunk behind the last
        if (!request.open()) {          // a short write must not report success
            status = ERROR_GEN_FAILURE;
            break;
        }
        DWORD chunk = remaining < WRITE_CHUNK_BYTES ? DWORD(remaining) : DWORD(WRITE_CHUNK_BYTES);
        DWORD moved = 0;
        status = request.start(p.WriteFile(handle, position, chunk, &moved, request.block()));
        if (request.running()) status = request.finish(WRITE_WAIT_MS, &moved);
        if (moved > chunk) moved = chunk;
        if (status == 0 && moved == 0) status = ERROR_TIMEOUT; // the port took nothing: do not resend forever
        position += moved;
        total += moved;
        remaining -= LONG(moved);
        if (status != 0) break;
    }
    if (count) *count = total;
    if (length >= 0 && total == DWORD(length)) status = 0;
    return status;
}

void vorn::end_requests(HANDLE handle) {
    if (NetUse net{handle}) {
        net_end_calls(net.port());
        return;
    }
    os().CancelIoEx(handle, nullptr);
}

DWORD vorn::read_port(HANDLE handle, void *buffer, DWORD size, DWORD *count, DWORD wait_ms) {
    PlatformOps &p = os();
    if (handle == INVALID_HANDLE_VALUE) return ERROR_GEN_FAILURE;
    if (NetUse net{handle}) {
        if (count) *count = 0;
        return net_read(net.port(), buffer, size, count, wait_ms);
    }
    Request request(handle);
    bool opened = request.open();
    if (count) *count = 0;
    if (!opened) return ERROR_GEN_FAILURE;
    DWORD own_count = 0; // stands in for a count the caller did not give
    ReadRequest r = {handle, buffer, size, count ? count : &own_count, wait_ms, &request, ERROR_GEN_FAILURE};
    if (p.run_guarded(read_guarded, &r)) {
        // Abandoned mid-request: end it before its block goes.
        if (request.running()) request.cancel_and_collect(r.count);
        p.MessageBoxA(nullptr, "Very Big Problem, Status Thread giving EXCEPTION..", "Critical Error", MB_ICONERROR);
        r.status = 0;
    }
    if (*r.count > size) *r.count = size; // never more than the buffer holds
    return r.status;
}

extern "C" DWORD WINAPI PMReadPort(HANDLE handle, void *buffer, DWORD size, DWORD *count) {
    return read_port(handle, buffer, size, count, READ_WAIT_MS);
}
