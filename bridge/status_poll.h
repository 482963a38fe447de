// One poll of the printer, without the virtual machine: the status request,
// the comparison with the byte seen before, the reads, the gathering of what
// they return and the reconnect after a failure. The native readUSBData is
// an adapter that runs a poll and delivers its bytes (status_monitor.cpp).
#ifndef VORN_BRIDGE_STATUS_POLL_H
#define VORN_BRIDGE_STATUS_POLL_H

#include "bridge/status_monitor.h"

namespace vorn::bridge {

// Every byte a poll gathered, in order, in one block from the library's
// allocator that grows by doubling.
class Gathered {
  public:
    Gathered() = default;
    ~Gathered();
    Gathered(const Gathered &) = delete;
    Gathered &operator=(const Gathered &) = delete;
    const BYTE *bytes() const { return bytes_; }
    DWORD length() const { return length_; }
    // Appends n bytes; false (nothing changed) when the block cannot grow.
    bool append(const BYTE *p, DWORD n);

  private:
    BYTE *bytes_ = nullptr;
    DWORD length_ = 0;
    DWORD capacity_ = 0;
};

// What a poll returns: its result and the bytes to deliver, the gathered
// block and behind it the tail, the bytes of the last read that the block
// could not take.
struct PollOutcome {
    int result = MONITOR_OK;
    Gathered gathered;
    BYTE tail[STATUS_READ_BYTES];
    DWORD tail_length = 0;
    DWORD length() const { return gathered.length() + tail_length; }
};

// Polls the device handle: status requests and reads while the device
// answers ERROR_MORE_DATA (at most STATUS_GATHER_LIMIT bytes and
// STATUS_ITERATION_LIMIT iterations). A failed status request sets the
// result and may reconnect by the last port name. MONITOR_NOT_CONNECTED and
// nothing made when the application has closed the device. Takes the device
// lock itself; call with no lock held.
void poll_status(PollOutcome &out);

} // namespace vorn::bridge

#endif
