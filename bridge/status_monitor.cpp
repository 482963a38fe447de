// The status monitor's native: one poll of the printer per readUSBData
// call (status_poll.cpp), its bytes delivered to the Java object.
#include "bridge/status_poll.h"

#include "jpos_PortComm_USBWinComm.h"

namespace vorn::bridge {

namespace {

static_assert(jpos_PortComm_USBWinComm_MONITOR_OK == MONITOR_OK &&
                  jpos_PortComm_USBWinComm_MONITOR_NO_CALLBACK == MONITOR_NO_CALLBACK &&
                  jpos_PortComm_USBWinComm_MONITOR_PAPER_OUT == MONITOR_PAPER_OUT &&
                  jpos_PortComm_USBWinComm_MONITOR_DEVICE_ERROR == MONITOR_DEVICE_ERROR &&
                  jpos_PortComm_USBWinComm_MONITOR_NOT_CONNECTED == MONITOR_NOT_CONNECTED &&
                  jpos_PortComm_USBWinComm_MONITOR_BUSY == MONITOR_BUSY,
              "the Java class names the same results");

// Hands the gathered bytes to sendArrayResults([B)V of the receiver while
// holding the monitor of lock. No library lock is held here.
jint deliver(JNIEnv *env, jobject receiver, jobject lock, const PollOutcome &poll) {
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
    PollOutcome poll;
    poll_status(poll);
    if (poll.length() == 0) return poll.result;
    return deliver(env, receiver, lock, poll);
}
