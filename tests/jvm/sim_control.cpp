// Natives of the test-only class vorn.test.SimControl: the Java tests script
// the simulator through them. The simulator is one shared library, so this
// library and libVornUSBComm see the same world. Never part of the shipped
// library.
#include "element_counts.h"
#include "jni_helpers.h"
#include "platform/sim/sim.h"

#include "jpos_PortComm_USBWinComm.h"
#include "vorn_test_SimControl.h"

#include <atomic>
#include <stdexcept>
#include <string>

using namespace vorn;
using sim::Op;
using sim::Step;

namespace {

// The result of the latest readUSBDataOn's native call.
std::atomic<jint> g_direct_result{-1};

using vorn::jvmtest::throw_java;
using vorn::jvmtest::utf;

// A null array gives an empty string. The string gets its full length first and the virtual
// machine copies straight into it, so no element block is held and there is nothing to release.
std::string bytes_of(JNIEnv *env, jbyteArray a) {
    if (!a) return {};
    std::string out(size_t(env->GetArrayLength(a)), '\0');
    if (!out.empty()) env->GetByteArrayRegion(a, 0, jsize(out.size()), reinterpret_cast<jbyte *>(&out[0]));
    return out;
}

// Null, with the virtual machine's exception pending, when the array cannot be made; callers hand
// that null straight back to Java. An empty string gives an array of length 0, not null.
jbyteArray array_of(JNIEnv *env, const std::string &s) {
    jbyteArray a = env->NewByteArray(jsize(s.size()));
    if (a && !s.empty()) env->SetByteArrayRegion(a, 0, jsize(s.size()), reinterpret_cast<const jbyte *>(s.data()));
    return a;
}

// An empty list gives an array of length 0. Null means that a JNI call failed and its exception is
// pending, so callers return at once.
jobjectArray strings_of(JNIEnv *env, const std::vector<std::string> &v) {
    jclass string_class = env->FindClass("java/lang/String");
    if (!string_class) return nullptr;
    jobjectArray out = env->NewObjectArray(jsize(v.size()), string_class, nullptr);
    for (size_t i = 0; out && i < v.size(); i++) {
        jstring s = env->NewStringUTF(v[i].c_str());
        if (!s) return nullptr;
        env->SetObjectArrayElement(out, jsize(i), s);
        // The array keeps the string alive from here on. Without this, each element would hold a
        // local reference until the native returns, and a long list could use up the local
        // reference table.
        env->DeleteLocalRef(s);
    }
    return out;
}

// Tries the values from 0 up to Op::Count_ against the simulator's own names, so the match is
// exact and case counts. On a miss *op is left unset and an exception is pending: callers must
// test the result before they use the operation.
bool op_by_name(JNIEnv *env, jstring name, Op *op) {
    std::string n = utf(env, name);
    for (size_t i = 0; i < size_t(Op::Count_); i++)
        if (n == sim::op_name(Op(i))) {
            *op = Op(i);
            return true;
        }
    throw_java(env, "java/lang/IllegalArgumentException", "no simulated operation " + n);
    return false;
}

// The named device, or null with IllegalArgumentException pending.
sim::Device *device(JNIEnv *env, jstring name) {
    try {
        return &sim::device(utf(env, name));
    } catch (const std::exception &e) {
        // A C++ exception must not leave a native through the virtual machine's frames, so it
        // becomes a Java one here.
        throw_java(env, "java/lang/IllegalArgumentException", e.what());
        return nullptr;
    }
}

// Builds a step from plain Java values; pushStep and setIoctlAlways share it, so both read their
// arguments alike.
Step step_of(JNIEnv *env, jint kind, jint count, jint code, jlong after_ms, jbyteArray data) {
    Step s;
    // Kind 1 fails and 2 stays pending; 0 and every other value mean done.
    s.kind = kind == 1 ? Step::Fail : kind == 2 ? Step::Pending : Step::Done;
    s.count = DWORD(count); // -1 is all_bytes
    s.code = DWORD(code);
    // A negative delay stands for a step that never completes: -1 becomes never_ms, while 250
    // stays 250. The test must come before the cast, which would turn -1 into a huge unsigned
    // number.
    s.after_ms = after_ms < 0 ? sim::never_ms : uint64_t(after_ms);
    s.data = bytes_of(env, data);
    return s;
}

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_vorn_test_SimControl_reset(JNIEnv *, jclass) { sim::reset(); }

JNIEXPORT void JNICALL Java_vorn_test_SimControl_addUsbInterface(JNIEnv *env, jclass, jstring path) {
    sim::add_usb_interface({utf(env, path)});
}

JNIEXPORT void JNICALL Java_vorn_test_SimControl_addSerial(JNIEnv *env, jclass, jstring name) {
    sim::add_serial(utf(env, name));
}

JNIEXPORT void JNICALL Java_vorn_test_SimControl_addDevice(JNIEnv *env, jclass, jstring name) {
    sim::add_device(utf(env, name));
}

JNIEXPORT void JNICALL Java_vorn_test_SimControl_pushStep(JNIEnv *env, jclass, jstring name, jint script, jint kind,
                                                          jint count, jint code, jlong after_ms, jbyteArray data) {
    sim::Device *d = device(env, name);
    if (!d) return;
    // Any script number other than READS and WRITES selects the ioctl list. The reference matters:
    // the step has to be added to the device's own list, behind those already waiting there.
    auto &steps = script == vorn_test_SimControl_READS    ? d->reads
                  : script == vorn_test_SimControl_WRITES ? d->writes
                                                          : d->ioctls;
    steps.push_back(step_of(env, kind, count, code, after_ms, data));
}

JNIEXPORT void JNICALL Java_vorn_test_SimControl_setIoctlAlways(JNIEnv *env, jclass, jstring name, jint kind,
                                                                jint count, jint code, jlong after_ms,
                                                                jbyteArray data) {
    // Assigned, not queued: a second call replaces the step set by the first.
    if (sim::Device *d = device(env, name)) d->ioctl_always = step_of(env, kind, count, code, after_ms, data);
}

JNIEXPORT void JNICALL Java_vorn_test_SimControl_setInput(JNIEnv *env, jclass, jstring name, jbyteArray input) {
    // Replaces whatever input was left rather than adding to it; a null array empties it.
    if (sim::Device *d = device(env, name)) d->input = bytes_of(env, input);
}

JNIEXPORT void JNICALL Java_vorn_test_SimControl_failNext(JNIEnv *env, jclass, jstring op, jint code) {
    Op o;
    if (op_by_name(env, op, &o)) sim::fail_next(o, DWORD(code));
}

JNIEXPORT void JNICALL Java_vorn_test_SimControl_advance(JNIEnv *, jclass, jlong ms) { sim::advance(uint64_t(ms)); }

JNIEXPORT jlong JNICALL Java_vorn_test_SimControl_nowMs(JNIEnv *, jclass) { return jlong(sim::now_ms()); }

JNIEXPORT jbyteArray JNICALL Java_vorn_test_SimControl_received(JNIEnv *env, jclass, jstring name) {
    sim::Device *d = device(env, name);
    return d ? array_of(env, d->received) : nullptr;
}

JNIEXPORT jint JNICALL Java_vorn_test_SimControl_opens(JNIEnv *env, jclass, jstring name) {
    sim::Device *d = device(env, name);
    // The -1 comes with an exception pending, so Java code sees the exception and not the number.
    return d ? d->opens : -1;
}

JNIEXPORT jint JNICALL Java_vorn_test_SimControl_openNow(JNIEnv *env, jclass, jstring name) {
    sim::Device *d = device(env, name);
    return d ? d->open_now : -1;
}

JNIEXPORT jlong JNICALL Java_vorn_test_SimControl_count(JNIEnv *env, jclass, jstring op) {
    Op o;
    return op_by_name(env, op, &o) ? jlong(sim::count(o)) : -1;
}

JNIEXPORT jlong JNICALL Java_vorn_test_SimControl_callCount(JNIEnv *, jclass) { return jlong(sim::calls().size()); }

JNIEXPORT jintArray JNICALL Java_vorn_test_SimControl_sizesOf(JNIEnv *env, jclass, jstring op) {
    Op o;
    if (!op_by_name(env, op, &o)) return nullptr;
    std::vector<DWORD> sizes = sim::sizes_of(o);
    jintArray out = env->NewIntArray(jsize(sizes.size()));
    for (size_t i = 0; out && i < sizes.size(); i++) {
        // Goes through a jint because the array takes signed elements: a size of 0xFFFFFFFF
        // reaches Java as -1.
        jint v = jint(sizes[i]);
        env->SetIntArrayRegion(out, jsize(i), 1, &v);
    }
    return out;
}

JNIEXPORT jobjectArray JNICALL Java_vorn_test_SimControl_createFilePaths(JNIEnv *env, jclass) {
    std::vector<std::string> paths;
    for (const sim::Call &c : sim::calls_of(Op::CreateFileA)) paths.push_back(c.text);
    return strings_of(env, paths);
}

JNIEXPORT jlong JNICALL Java_vorn_test_SimControl_openPorts(JNIEnv *, jclass) { return jlong(sim::open_ports()); }
JNIEXPORT jlong JNICALL Java_vorn_test_SimControl_openEvents(JNIEnv *, jclass) { return jlong(sim::open_events()); }
JNIEXPORT jlong JNICALL Java_vorn_test_SimControl_liveAllocations(JNIEnv *, jclass) {
    return jlong(sim::live_allocations());
}
JNIEXPORT jlong JNICALL Java_vorn_test_SimControl_unfinishedRequests(JNIEnv *, jclass) {
    return jlong(sim::unfinished_requests());
}
JNIEXPORT jlong JNICALL Java_vorn_test_SimControl_staleHandleCalls(JNIEnv *, jclass) {
    return jlong(sim::stale_handle_calls());
}
JNIEXPORT jobjectArray JNICALL Java_vorn_test_SimControl_violations(JNIEnv *env, jclass) {
    return strings_of(env, sim::violations());
}

// Calls the poll native with this thread's own environment on any receiver.
// Whatever exception the native leaves pending goes back to the Java caller
// as it is: no JNI call follows it here.
JNIEXPORT jint JNICALL Java_vorn_test_SimControl_readUSBDataOn(JNIEnv *env, jclass, jobject receiver, jobject lock) {
    jint result = Java_jpos_PortComm_USBWinComm_readUSBData(env, receiver, lock);
    // Kept aside because a native that returns with an exception pending gives its Java caller no
    // return value; lastDirectResult fetches it afterwards. There is one slot for all threads, so
    // the latest call wins, and it holds -1 until the first.
    g_direct_result = result;
    return result;
}

JNIEXPORT jint JNICALL Java_vorn_test_SimControl_lastDirectResult(JNIEnv *, jclass) { return g_direct_result; }

// Runs the poll native once under a CountingTable and stores what it counted in the caller's
// array. Each call starts from zero, as the table's constructor clears the counters.
JNIEXPORT jint JNICALL Java_vorn_test_SimControl_countedReadUSBData(JNIEnv *env, jclass, jobject receiver, jobject lock,
                                                                    jlongArray counts) {
    jint result;
    jvmtest::ElementCounts c;
    {
        // The inner scope bounds the counting: its end puts the real function table back, so the
        // JNI calls below are neither counted nor routed through a table that is gone. The native
        // must run on this same env, since only its table is swapped.
        jvmtest::CountingTable counting(env);
        result = Java_jpos_PortComm_USBWinComm_readUSBData(env, receiver, lock);
        c = counting.seen();
    }
    // Java reads these by position, so the order is part of the interface. With two gets, one
    // release of mode 0 and one of JNI_COMMIT, the list has gets 2, freed 1, aborted 0, committed
    // 1, other 0 and outstanding 2 - 1 - 0 = 1.
    jlong out[7] = {c.news, c.gets, c.freed, c.aborted, c.committed, c.other, c.outstanding()};
    // The exception check comes first because GetArrayLength may not be called with an exception
    // pending. In that case, or with fewer than seven elements, the caller's array stays as it
    // was.
    if (!env->ExceptionCheck() && env->GetArrayLength(counts) >= 7) env->SetLongArrayRegion(counts, 0, 7, out);
    return result;
}

} // extern "C"
