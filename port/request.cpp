// One request on a port handle from its start to its end (port/request.h).
#include "port/request.h"

#include "platform/platform.h"

#include <cstring>

namespace vorn {

Request::Request(HANDLE handle, DWORD offset) : handle_(handle) {
    std::memset(&ov_, 0, sizeof ov_);
    ov_.Offset = offset;
}

Request::~Request() {
    if (ov_.hEvent) os().CloseHandle(ov_.hEvent);
}

bool Request::open() {
    ov_.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return ov_.hEvent != nullptr;
}

DWORD Request::start(BOOL finished) {
    if (finished) return 0;
    DWORD code = os().GetLastError();
    running_ = code == ERROR_IO_PENDING;
    return code;
}

namespace {
DWORD wait_for(HANDLE event, DWORD ms) {
    DWORD r = os().WaitForSingleObject(event, ms);
    if (r == WAIT_OBJECT_0) return 0;
    return r == WAIT_TIMEOUT ? ERROR_TIMEOUT : r;
}
} // namespace

DWORD Request::wait(DWORD ms) {
    DWORD status = wait_for(ov_.hEvent, ms);
    if (status == 0) running_ = false;
    return status;
}

// The request counts as running until it is collected, so that a caller
// abandoned inside (a fault) still cancels and waits it out.
DWORD Request::finish(DWORD ms, DWORD *count) {
    PlatformOps &p = os();
    DWORD status = wait_for(ov_.hEvent, ms);
    if (p.GetOverlappedResult(handle_, &ov_, count, FALSE)) {
        running_ = false;
        return status;
    }
    status = p.GetLastError();
    if (status != ERROR_IO_INCOMPLETE) {
        running_ = false;
        return status;
    }
    cancel_and_collect(count);
    return ERROR_TIMEOUT;
}

void Request::collect(DWORD *count) { os().GetOverlappedResult(handle_, &ov_, count, FALSE); }

void Request::cancel_and_collect(DWORD *count) {
    PlatformOps &p = os();
    p.CancelIo(handle_);
    p.GetOverlappedResult(handle_, &ov_, count, TRUE);
    running_ = false;
}

} // namespace vorn
