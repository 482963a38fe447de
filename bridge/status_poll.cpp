// One poll of the printer: status request, comparison, reads, gathering and
// reconnect (status_poll.h).
#include "bridge/status_poll.h"

#include "bridge/device_handle.h"
#include "platform/platform.h"
#include "port/last_port_name.h"
#include "port/net_port.h"
#include "port/port_api.h"
#include "port/request.h"

#include <cstring>

namespace vorn::bridge {

void SendStatusBackSetup(HANDLE device) {
    DWORD written = 0;
    PMWritePort(device, SETUP_PAPER_SENSORS, sizeof SETUP_PAPER_SENSORS, &written);
    PMWritePort(device, SETUP_INITIALISE, sizeof SETUP_INITIALISE, &written);
    PMWritePort(device, SETUP_STATUS_BACK, sizeof SETUP_STATUS_BACK, &written);
}

Gathered::~Gathered() {
    if (bytes_) os().mem_free(bytes_);
}

bool Gathered::append(const BYTE *p, DWORD n) {
    if (n > capacity_ - length_) {
        DWORD wanted = capacity_ ? 2 * capacity_ : 4 * STATUS_READ_BYTES;
        if (wanted < length_ + n) wanted = length_ + n;
        BYTE *grown = static_cast<BYTE *>(os().mem_alloc(wanted));
        if (!grown) return false;
        if (length_) std::memcpy(grown, bytes_, length_);
        if (bytes_) os().mem_free(bytes_);
        bytes_ = grown;
        capacity_ = wanted;
    }
    std::memcpy(bytes_ + length_, p, n);
    length_ += n;
    return true;
}

namespace {

enum class Reconnect { None, WithSetup, WithoutSetup };

// How an iteration of a poll ended.
enum class Ended {
    Unchanged,     // the status byte was as before; it is gathered as it is
    Read,          // a read was made; code is its result
    RequestFailed, // the status request failed with code (0: it did not end in time)
    NoEvent,       // no event for a status request in a later iteration
};
// Its code is 0 unless said otherwise.

// What one iteration of a poll left behind.
struct Iteration {
    Ended ended;
    DWORD code;
    BYTE received[STATUS_READ_BYTES];
    DWORD byte_count;
    Reconnect reconnect;
};

// The failure table of the status request: sets the result and says whether
// to reconnect.
Reconnect on_status_failure(DWORD code, int *result) {
    switch (code) {
    case ERROR_OUT_OF_PAPER: *result = MONITOR_PAPER_OUT; break;
    case ERROR_BUSY: *result = MONITOR_BUSY; break;
    case ERROR_DEVICE_NOT_CONNECTED: *result = MONITOR_NOT_CONNECTED; break;
    case ERROR_NOT_READY: *result = MONITOR_DEVICE_ERROR; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE: *result = MONITOR_DEVICE_ERROR; return Reconnect::WithSetup;
    case ERROR_CRC: *result = MONITOR_DEVICE_ERROR; return Reconnect::WithoutSetup;
    default: break;
    }
    return Reconnect::None;
}

// Asks the printer for its status byte into it.received[0]. True when the
// byte is there (the request succeeded, or it went pending and ended); false
// with *code the request's error, or 0 when a pending request did not end in
// time (it is cancelled and waited out before its block and buffer go).
bool status_request(HANDLE device, Request &request, Iteration &it, DWORD *code) {
    BOOL done = os().DeviceIoControl(device, IOCTL_USBPRINT_GET_LPT_STATUS, nullptr, 0, it.received, 1, &it.byte_count,
                                     request.block());
    *code = request.start(done);
    if (done) return true;
    if (!request.running()) return false;
    // The outcome and count of a request that ended are not asked for: the
    // first byte of the buffer stands as the status byte.
    if (request.wait(READ_WAIT_MS) == 0) return true;
    DWORD ignored = 0;
    request.cancel_and_collect(&ignored);
    *code = 0;
    return false;
}

// The status byte seen last, across the iterations of a poll.
struct Comparison {
    BYTE prev_status = 0;
};

// Takes a changed status byte out of the buffer: it is remembered, its place
// cleared for the read it leads to, and true returned. An unchanged one
// stays, to be gathered as it is (its count is the request's).
bool take_changed_status(Comparison &seen, Iteration &it) {
    if (it.received[0] == seen.prev_status) return false;
    seen.prev_status = it.received[0];
    it.received[0] = 0;
    return true;
}

// A network port has no status request: while its connection stands the
// poll ends as on a serial port (no bytes, the result as it is); once the
// printer closed or reset it, or while no connection could be made again,
// the printer is not connected and the port is reopened, its set-up resent.
// False for a device that is no network port.
bool network_poll(HANDLE handle, int *result, Iteration &it) {
    DWORD state = 0;
    if (NetUse net{handle}) {
        state = net_connection_state(net.port());
    } else {
        if (handle != INVALID_HANDLE_VALUE) return false;
        char name[port_name_buffer];
        last_port_name(name);
        if (!may_name_network_port(name)) return false;
        state = ERROR_DEVICE_NOT_CONNECTED; // reopening failed: the printer is still away
    }
    it.ended = Ended::RequestFailed;
    it.code = state ? state : ERROR_INVALID_FUNCTION;
    if (state) {
        *result = MONITOR_NOT_CONNECTED;
        it.reconnect = Reconnect::WithSetup;
    }
    return true;
}

// Status request, comparison and read on the device as it is now. False
// when the device was closed by the application: then nothing was made.
bool iterate(Comparison &seen, int *result, Iteration &it, bool first, unsigned *generation) {
    ReadingDevice device;
    if (device->closed) return false;
    *generation = device->generation;
    if (network_poll(device->handle, result, it)) return true;
    bool asked = false, answered = false;
    DWORD code = 0;
    {
        Request request(device->handle);
        asked = request.open();
        if (asked) answered = status_request(device->handle, request, it, &code);
    }
    if (!asked && !first) { // no endless retries; what was gathered is delivered
        it.ended = Ended::NoEvent;
        return true;
    }
    if (asked && !answered) { // a failed request goes no further, whatever its code (1 included)
        it.ended = Ended::RequestFailed;
        it.code = code;
        it.reconnect = on_status_failure(code, result);
        return true;
    }
    // Without an event the first iteration reads at once.
    if (asked && !take_changed_status(seen, it)) {
        it.ended = Ended::Unchanged;
        return true;
    }
    it.ended = Ended::Read;
    it.code = PMReadPort(device->handle, it.received, STATUS_READ_BYTES, &it.byte_count);
    return true;
}

// Closes the device and reopens it by the last port name, unless the
// application closed or reopened it since the failing request was made.
void reconnect(Reconnect how, unsigned generation) {
    ExclusiveDevice device;
    if (device->closed || device->generation != generation) return;
    PMClosePort(device->handle);
    device->handle = nullptr;
    char name[port_name_buffer];
    last_port_name(name);
    PMOpenPort(name, &device->handle);
    device->generation++;
    if (how == Reconnect::WithSetup) SendStatusBackSetup(device->handle);
}

} // namespace

void poll_status(PollOutcome &out) {
    Comparison seen;
    for (DWORD iteration = 0;; iteration++) {
        bool first = iteration == 0;
        Iteration it;
        std::memset(&it, 0, sizeof it);
        unsigned generation = 0;
        if (!iterate(seen, &out.result, it, first, &generation)) {
            if (first) out.result = MONITOR_NOT_CONNECTED; // closed by the application: no call, no reconnect
            return;
        }
        if (it.reconnect != Reconnect::None) reconnect(it.reconnect, generation);
        if (it.byte_count > STATUS_READ_BYTES) it.byte_count = STATUS_READ_BYTES; // never past the buffer
        if (it.byte_count && !out.gathered.append(it.received, it.byte_count)) {
            std::memcpy(out.tail, it.received, it.byte_count);
            out.tail_length = it.byte_count;
            return;
        }
        // The read, or the status request, answered ERROR_MORE_DATA: poll on.
        bool more = it.code == ERROR_MORE_DATA;
        if (!more || out.gathered.length() >= STATUS_GATHER_LIMIT || iteration + 1 >= STATUS_ITERATION_LIMIT) return;
    }
}

} // namespace vorn::bridge
