// One request on a port handle (a read, a write, a status request), owned
// from its start to its end.
//
// Until a request that reported ERROR_IO_PENDING has ended, the platform may
// still write into its request block, its event and the caller's buffer. So
// a Request never lets one go while it runs: it ends within its time and is
// collected, or it is cancelled and waited out (cancel_and_collect). The
// reads, the writes and the status monitor's request all go through here.
//
//   Request r(handle);
//   if (!r.open()) ...                        // no event could be made
//   DWORD moved = 0;
//   DWORD status = r.start(os().WriteFile(handle, data, n, &moved, r.block()));
//   if (r.running()) status = r.finish(WRITE_WAIT_MS, &moved);
//
// Requests are made and ended by one thread: CancelIo cancels the calling
// thread's requests only.
#ifndef VORN_PORT_REQUEST_H
#define VORN_PORT_REQUEST_H

#include "platform/win_defs.h"

namespace vorn {

class Request {
  public:
    // A request on handle at file offset (devices ignore it; a file gets each
    // request behind the one before).
    explicit Request(HANDLE handle, DWORD offset = 0);
    // Closes the event. The request must have ended (see running()).
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Makes the request's event (manual reset, not signalled). False when
    // none could be made; the request must then not be started.
    bool open();
    // The request block to pass to the call that starts the request.
    OVERLAPPED *block() { return &ov_; }

    // Takes the starting call's result: 0 when it finished at once, else the
    // call's code (last-error). With ERROR_IO_PENDING the request runs on.
    DWORD start(BOOL finished);
    // Whether a started request may still be running: it reported
    // ERROR_IO_PENDING and has been neither seen to end nor collected.
    bool running() const { return running_; }

    // Gives a running request up to ms to end: 0 when its event was signalled
    // (the request has ended; its outcome is not collected), ERROR_TIMEOUT
    // (1460) when the time ran out (it still runs), any other result of the
    // wait unchanged (WAIT_FAILED).
    DWORD wait(DWORD ms);
    // Gives a running request up to ms, then collects its byte count into
    // *count. Returns the wait's result when the request has ended
    // successfully, its code when it failed; a request still running then is
    // cancelled and waited out (bytes it moved before it ended are counted)
    // and ERROR_TIMEOUT returned. It no longer runs afterwards.
    DWORD finish(DWORD ms, DWORD *count);
    // Collects the count of a request that has ended without waiting (such as
    // one that ended at once with ERROR_MORE_DATA, whose count is only in its
    // block).
    void collect(DWORD *count);
    // Cancels a running request and waits until it has ended; *count gets the
    // bytes it moved. It no longer runs afterwards.
    void cancel_and_collect(DWORD *count);

  private:
    HANDLE handle_;
    OVERLAPPED ov_;
    bool running_ = false;
};

} // namespace vorn

#endif
