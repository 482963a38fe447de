// The device handle and the natives that open, close and write it.
#include "bridge/device_handle.h"

#include "platform/platform.h"
#include "port/port_api.h"
#include "port/transfer.h"

#include "jpos_PortComm_USBWinComm.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorn::bridge {
namespace {

// How often a waiting exclusive owner cancels the requests in flight again:
// a shared holder may start one after the last cancel.
constexpr auto CANCEL_REPEAT = std::chrono::milliseconds(20);

// A reader-writer lock that lets a waiting exclusive owner in before new
// shared ones, so that a status thread polling without pause cannot hold
// off an open or a close for good.
class DeviceLock {
  public:
    void lock_shared() {
        std::unique_lock<std::mutex> l(mu_);
        turn_.wait(l, [this] { return !owned_ && waiting_ == 0; });
        shared_++;
    }
    void unlock_shared() {
        std::lock_guard<std::mutex> l(mu_);
        if (--shared_ == 0) turn_.notify_all();
    }
    // While shared holders remain and no other exclusive owner is in,
    // end_requests() is called under the lock's mutex (the device cannot
    // change meanwhile) and again every CANCEL_REPEAT.
    template <class End> void lock(End end_requests) {
        std::unique_lock<std::mutex> l(mu_);
        waiting_++;
        while (owned_ || shared_ > 0) {
            if (!owned_) end_requests();
            turn_.wait_for(l, CANCEL_REPEAT);
        }
        waiting_--;
        owned_ = true;
    }
    void unlock() {
        std::lock_guard<std::mutex> l(mu_);
        owned_ = false;
        turn_.notify_all();
    }
    bool exclusive_waiting() {
        std::lock_guard<std::mutex> l(mu_);
        return waiting_ > 0;
    }

  private:
    std::mutex mu_;
    std::condition_variable turn_;
    int shared_ = 0, waiting_ = 0;
    bool owned_ = false;
};

// Never destroyed: at exit a thread may still wait on them (a close behind
// a write that has not ended), and destroying a condition variable that a
// thread waits on blocks the exit, or worse.
DeviceLock &g_lock = *new DeviceLock;
std::mutex &g_input = *new std::mutex;  // taken only while g_lock is held shared
std::mutex &g_output = *new std::mutex; // likewise, after g_input when both are taken
Device g_device;

bool holds_open_port(const Device &d) { return !d.closed && d.handle != nullptr && d.handle != INVALID_HANDLE_VALUE; }

} // namespace

SharedDevice::SharedDevice() { g_lock.lock_shared(); }
SharedDevice::~SharedDevice() { g_lock.unlock_shared(); }
const Device &SharedDevice::operator*() const { return g_device; }
bool SharedDevice::ending() const { return g_lock.exclusive_waiting(); }

ReadingDevice::ReadingDevice() { g_input.lock(); }
ReadingDevice::~ReadingDevice() { g_input.unlock(); }

DeviceOutput::DeviceOutput() { g_output.lock(); }
DeviceOutput::~DeviceOutput() { g_output.unlock(); }

// The port ends the requests in flight soon, with the bytes they moved, so
// a write stuck on a stalled line (a network write too) returns and lets
// the close in.
ExclusiveDevice::ExclusiveDevice() {
    g_lock.lock([] {
        if (holds_open_port(g_device)) vorn::end_requests(g_device.handle);
    });
}
ExclusiveDevice::~ExclusiveDevice() { g_lock.unlock(); }
Device &ExclusiveDevice::operator*() const { return g_device; }

} // namespace vorn::bridge

using namespace vorn::bridge;

// Opens the named port into the device handle. A port the device still
// holds is closed first: its handle would be lost otherwise, and an
// exclusive port would stay locked until the process ends.
extern "C" JNIEXPORT jlong JNICALL Java_jpos_PortComm_USBWinComm_openUSBDevice(JNIEnv *env, jobject, jstring name) {
    if (!name) return 0;
    const char *chars = env->GetStringUTFChars(name, nullptr);
    if (!chars) return 0;
    BOOL opened;
    {
        ExclusiveDevice device;
        if (holds_open_port(*device)) PMClosePort(device->handle);
        opened = PMOpenPort(chars, &device->handle);
        device->closed = false;
        device->generation++;
    }
    env->ReleaseStringUTFChars(name, chars);
    return opened ? 1 : 0;
}

// Closes the device. In every state but before any open the device is then
// ended until the next open, also when it held no port (after a failed open
// or a failed reconnect): no poll reopens it by the last port name, and its
// old handle is not used again. A second close returns 0 with last-error 6.
extern "C" JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_closeUSBDevice(JNIEnv *, jobject) {
    ExclusiveDevice device;
    if (device->closed) {
        vorn::os().SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    BOOL result = PMClosePort(device->handle);
    if (device->handle != nullptr) { // 0 only before any open
        device->closed = true;
        device->generation++;
    }
    return result;
}

// Writes the array's bytes to the device; returns the count written. A
// close ends the write in flight (it returns the bytes that went out), and
// a write that was still waiting for another's then sends nothing.
extern "C" JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_writeUSBData(JNIEnv *env, jobject, jbyteArray data) {
    if (!data) return 0;
    jsize length = env->GetArrayLength(data);
    jbyte *bytes = env->GetByteArrayElements(data, nullptr);
    if (!bytes) return 0;
    DWORD count = 0;
    {
        SharedDevice device;
        DeviceOutput output;
        if (!device->closed && !device.ending()) PMWritePort(device->handle, bytes, LONG(length), &count);
    }
    env->ReleaseByteArrayElements(data, bytes, JNI_ABORT); // only read
    return jint(count);
}
