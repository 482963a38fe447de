// The status monitor: one poll of the printer per readUSBData call.
#include "bridge/status_monitor.h"

#include "bridge/device_handle.h"
#include "platform/platform.h"
#include "port/last_port_name.h"
#include "port/port_api.h"
#include "port/request.h"

#include "jpos_PortComm_USBWinComm.h"

#include <cstring>

namespace vorn::bridge {

void SendStatusBackSetup(HANDLE device) {
    DWORD written = 0;
    PMWritePort(device, SETUP_PAPER_SENSORS, sizeof SETUP_PAPER_SENSORS, &written);
    PMWritePort(device, SETUP_INITIALISE, sizeof SETUP_INITIALISE, &written);
    PMWritePort(device, SETUP_STATUS_BACK, sizeof SETUP_STATUS_BACK, &written);
}

namespace {

static_assert(jpos_PortComm_USBWinComm_MONITOR_OK == MONITOR_OK &&
                  jpos_PortComm_USBWinComm_MONITOR_NO_CALLBACK == MONITOR_NO_CALLBACK &&
                  jpos_PortComm_USBWinComm_MONITOR_PAPER_OUT == MONITOR_PAPER_OUT &&
                  jpos_PortComm_USBWinComm_MONITOR_DEVICE_ERROR == MONITOR_DEVICE_ERROR &&
                  jpos_PortComm_USBWinComm_MONITOR_NOT_CONNECTED == MONITOR_NOT_CONNECTED &&
                  jpos_PortComm_USBWinComm_MONITOR_BUSY == MONITOR_BUSY,
              "the Java class names the same results");

// Every byte a poll gathered, in order. The block is always exactly as long
// as its contents.
class Gathered {
  public:
    ~Gathered() {
        if (bytes_) os().mem_free(bytes_);
    }
    const BYTE *bytes() const { return bytes_; }
    DWORD length() const { return length_; }
    // Appends n bytes; false (nothing changed) when the block cannot grow.
    bool append(const BYTE *p, DWORD n) {
        BYTE *grown = static_cast<BYTE *>(os().mem_alloc(length_ + n));
        if (!grown) return false;
        if (length_) std::memcpy(grown, bytes_, length_);
        std::memcpy(grown + length_, p, n);
        if (bytes_) os().mem_free(bytes_);
        bytes_ = grown;
        length_ += n;
        return true;
    }

  private:
    BYTE *bytes_ = nullptr;
    DWORD length_ = 0;
};

enum class Reconnect { None, WithSetup, WithoutSetup };

// What one iteration of a poll left behind.
struct Iteration {
    DWORD loop_state;
    BYTE received[STATUS_READ_BYTES];
    DWORD byte_count;
    Reconnect reconnect;
};

struct Poll {
    jint result = MONITOR_OK;
    BYTE prev_status = 0;
    Gathered gathered;
    // Bytes of the last iteration that the gathered block could not take;
    // they are delivered behind it.
    BYTE tail[STATUS_READ_BYTES];
    DWORD tail_length = 0;
};

// The failure table of the status request: sets the result and says whether
// to reconnect.
Reconnect on_status_failure(DWORD code, jint *result) {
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
    BOOL done = os().DeviceIoControl(device, IOCTL_USBPRINT_GET_LPT_STATUS, nullptr, 0, it.received, 1,
                                     &it.byte_count, request.block());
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

// A changed status byte is remembered and leads to a read; an unchanged one
// is gathered as it is (its count is the request's).
void compare(Poll &poll, Iteration &it) {
    if (it.received[0] == poll.prev_status) {
        it.loop_state = 0;
        return;
    }
    poll.prev_status = it.received[0];
    it.received[0] = 0;
}

// Status request, comparison and read on the device as it is now. False
// when the device was closed by the application: then nothing was made.
bool iterate(Poll &poll, Iteration &it, bool first, unsigned *generation) {
    SharedDevice device;
    if (device->closed) return false;
    *generation = device->generation;
    bool read = it.loop_state == 1; // without an event the first iteration reads at once
    bool asked = false, answered = false;
    DWORD code = 0;
    {
        Request request(device->handle);
        asked = request.open();
        if (asked) answered = status_request(device->handle, request, it, &code);
    }
    if (asked) {
        if (answered) {
            it.loop_state = 1;
            compare(poll, it);
            read = it.loop_state == 1;
        } else { // a failed request goes no further, whatever its code (1 included)
            it.loop_state = code;
            it.reconnect = on_status_failure(code, &poll.result);
            read = false;
        }
    } else if (!first) {
        it.loop_state = 0; // no endless retries; what was gathered is delivered
        read = false;
    }
    if (read) it.loop_state = PMReadPort(device->handle, it.received, STATUS_READ_BYTES, &it.byte_count);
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

// Hands the gathered bytes to sendArrayResults([B)V of the receiver while
// holding the monitor of lock. No library lock is held here.
jint deliver(JNIEnv *env, jobject receiver, jobject lock, const Poll &poll) {
    jsize length = jsize(poll.gathered.length() + poll.tail_length);
    jbyteArray array = env->NewByteArray(length);
    if (!array) return MONITOR_OK; // the virtual machine's exception stays pending
    if (poll.gathered.length())
        env->SetByteArrayRegion(array, 0, jsize(poll.gathered.length()),
                                reinterpret_cast<const jbyte *>(poll.gathered.bytes()));
    if (poll.tail_length)
        env->SetByteArrayRegion(array, jsize(poll.gathered.length()), jsize(poll.tail_length),
                                reinterpret_cast<const jbyte *>(poll.tail));
    jbyte *elements = env->GetByteArrayElements(array, nullptr);
    jclass cls = env->GetObjectClass(receiver);
    jmethodID method = env->GetMethodID(cls, "sendArrayResults", "([B)V");
    if (!method) { // the lookup's exception stays pending for the Java caller
        if (elements) env->ReleaseByteArrayElements(array, elements, 0);
        return MONITOR_NO_CALLBACK;
    }
    env->ExceptionClear();
    if (lock) env->MonitorEnter(lock);
    env->CallVoidMethod(receiver, method, array);
    if (lock) env->MonitorExit(lock);
    if (env->ExceptionOccurred()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    // Mode 0 frees the virtual machine's copy (JNI_COMMIT would not); the
    // array keeps the delivered bytes.
    if (elements) env->ReleaseByteArrayElements(array, elements, 0);
    return MONITOR_OK;
}

} // namespace
} // namespace vorn::bridge

using namespace vorn::bridge;

extern "C" JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_readUSBData(JNIEnv *env, jobject receiver,
                                                                               jobject lock) {
    Poll poll;
    DWORD loop_state = 1;
    for (DWORD iteration = 0;; iteration++) {
        bool first = iteration == 0;
        Iteration it;
        std::memset(&it, 0, sizeof it);
        it.loop_state = loop_state;
        unsigned generation = 0;
        if (!iterate(poll, it, first, &generation)) {
            if (first) return MONITOR_NOT_CONNECTED; // closed by the application: no call, no reconnect
            break;
        }
        if (it.reconnect != Reconnect::None) reconnect(it.reconnect, generation);
        loop_state = it.loop_state;
        if (it.byte_count > STATUS_READ_BYTES) it.byte_count = STATUS_READ_BYTES; // never past the buffer
        if (it.byte_count && !poll.gathered.append(it.received, it.byte_count)) {
            std::memcpy(poll.tail, it.received, it.byte_count);
            poll.tail_length = it.byte_count;
            break;
        }
        if (loop_state != ERROR_MORE_DATA || poll.gathered.length() >= STATUS_GATHER_LIMIT ||
            iteration + 1 >= STATUS_ITERATION_LIMIT)
            break;
    }
    if (poll.gathered.length() + poll.tail_length == 0) return poll.result;
    return deliver(env, receiver, lock, poll);
}
