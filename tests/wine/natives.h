// Helpers of the groups that call the natives and watch the peers: the
// bytes a peer received since a point, and the natives on one JNI
// environment of our own.
#ifndef VORN_TESTS_WINE_NATIVES_H
#define VORN_TESTS_WINE_NATIVES_H

#include "api.h"
#include "expect.h"
#include "peer.h"

#include "fake_jni.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace wt {

// Results of readUSBData.
constexpr long kMonitorOk = 0, kMonitorDeviceError = 6, kMonitorNotConnected = 7;

// What a poll writes after reopening the device: paper sensors, initialise,
// automatic status back.
inline const std::string kSetup("\x1B\x63\x34\x33"
                                "\x1B\x40\x1D\x28\x45\x02\x00\xFF\xFF"
                                "\x1D\x61\x0F",
                                16);

// The natives on one JNI environment with a receiver that has the callback
// and a lock object. After every call: the upper half of openUSBDevice's
// jlong is 0, and the call gave back every string, array element block and
// monitor it took.
class Natives {
  public:
    JNIEnv *env() { return jni.env(); }

    long open(const char *name) { return open_string(name ? jni.string(name) : nullptr); }
    long open_string(jstring name) {
        Call c = jni_open_device(env(), self, name);
        EXPECT_EQ(c.ret_high, 0u) << "openUSBDevice: upper half of the jlong";
        return settle("openUSBDevice", c);
    }
    long close() { return settle("closeUSBDevice", jni_close_device(env(), self)); }
    long write(const std::string &bytes) { return write_array(jni.bytes(bytes)); }
    long write_array(jbyteArray data) { return settle("writeUSBData", jni_write_data(env(), self, data)); }
    long poll() { return settle("readUSBData", jni_read_data(env(), self, lock)); }
    long query() { return settle("queryPrinterStatus", jni_query_status(env(), self, nullptr)); }

    // Arrays delivered to sendArrayResults so far.
    size_t deliveries() { return jni.delivered(self).size(); }
    std::vector<std::string> delivered() { return jni.delivered(self); }
    jobject lock_object() const { return lock; }
    DWORD last_error() const { return err_; }

    fakejni::Env jni;

  private:
    // Each call is checked on its own: what it left held is what it added.
    long settle(const char *native, const Call &c) {
        err_ = c.err;
        std::vector<std::string> held = jni.held(lock);
        if (held != held_) {
            std::string now;
            for (const std::string &h : held) now += (now.empty() ? "" : ", ") + h;
            ADD_FAILURE() << native << " changed what is held, now: " << (now.empty() ? "nothing" : now);
        }
        held_ = held;
        return long(c.ret);
    }

    jobject self = jni.receiver();
    jobject lock = jni.lock_object();
    DWORD err_ = 0;
    std::vector<std::string> held_;
};

// Bytes that reach `port` from here on, compared in one go at the end: the
// writes a case expects, and a marker written last, so that anything sent
// in between that should not have been shows up before the marker.
class PeerLog {
  public:
    explicit PeerLog(const char *port) : port_(port), start_(peer_received_size(port)) {}
    void expect(const char *what, const std::string &bytes) {
        expect_bytes(what, bytes, peer_received(port_, start_, bytes.size()));
        EXPECT_EQ(received(), bytes.size()) << "bytes at the peer in all";
    }
    unsigned long received() const { return peer_received_size(port_) - start_; }
    unsigned long start() const { return start_; }

  private:
    const char *port_;
    unsigned long start_;
};

} // namespace wt

#endif
