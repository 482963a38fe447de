// Fixture for the Java natives: a fresh simulated world, a JNI environment
// of our own, and checks that nothing was left held.
#ifndef VORN_TESTS_HOST_BRIDGE_FIXTURE_H
#define VORN_TESTS_HOST_BRIDGE_FIXTURE_H

#include "sim_fixture.h"

#include "fake_jni.h"
#include "jpos_PortComm_USBWinComm.h"

#include <memory>

namespace vorn::test {

class BridgeTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        jni = std::make_unique<fakejni::Env>();
        self = jni->receiver();
        lock = jni->lock_object();
    }
    void TearDown() override {
        EXPECT_THAT(jni->held(lock), ::testing::IsEmpty()) << "left held at the end of the test";
        // Leave no port open for the next test's world to inherit.
        Java_jpos_PortComm_USBWinComm_closeUSBDevice(env(), self);
        SimTest::TearDown();
    }

    JNIEnv *env() { return jni->env(); }
    jlong open(const char *name) { return Java_jpos_PortComm_USBWinComm_openUSBDevice(env(), self, jni->string(name)); }
    jint close() { return Java_jpos_PortComm_USBWinComm_closeUSBDevice(env(), self); }
    jint write(const std::string &data) {
        return Java_jpos_PortComm_USBWinComm_writeUSBData(env(), self, jni->bytes(data));
    }
    jint poll() { return Java_jpos_PortComm_USBWinComm_readUSBData(env(), self, lock); }
    std::vector<std::string> delivered() { return jni->delivered(self); }

    // A USB printer, opened as the device.
    sim::Device &open_printer() {
        sim::Device &d = sim::add_usb_interface({printer_path});
        EXPECT_EQ(open("USB001"), 1);
        return d;
    }

    std::unique_ptr<fakejni::Env> jni;
    jobject self = nullptr, lock = nullptr;
};

// The bytes the set-up after a reconnect writes, in order.
inline const std::string setup_bytes("\x1B\x63\x34\x33"
                                     "\x1B\x40\x1D\x28\x45\x02\x00\xFF\xFF"
                                     "\x1D\x61\x0F",
                                     16);

} // namespace vorn::test

#endif
