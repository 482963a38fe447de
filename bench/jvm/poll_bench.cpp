// The natives of PollBench: the simulator world, counted polls, a JNI call
// that does nothing, and the paired comparison of bench/paired.h for Java
// Runnables. Part of the benchmark only, never of the shipped library.
#include "bench/paired.h"
#include "platform/sim/sim.h"

#include "PollBench.h"
#include "jpos_PortComm_USBWinComm.h"

#include <string>

using namespace vorn;

namespace {

// The interface path the port USB001 opens.
const char usb_path[] = "\\\\?\\usb#vid_0000&pid_0000#bench";

struct Counts {
    jlong news = 0, gets = 0, releases = 0;
};

// The polls run on the one thread that swapped the table in, and no other
// thread makes JNI calls meanwhile; plain counters do.
Counts g_counts;
const JNINativeInterface_ *g_real = nullptr;

jbyteArray JNICALL counted_new_byte_array(JNIEnv *env, jsize length) {
    g_counts.news++;
    return g_real->NewByteArray(env, length);
}

jbyte *JNICALL counted_get_elements(JNIEnv *env, jbyteArray array, jboolean *is_copy) {
    jbyte *elements = g_real->GetByteArrayElements(env, array, is_copy);
    if (elements) g_counts.gets++; // a failed get holds nothing to release
    return elements;
}

void JNICALL counted_release_elements(JNIEnv *env, jbyteArray array, jbyte *elements, jint mode) {
    g_counts.releases++;
    g_real->ReleaseByteArrayElements(env, array, elements, mode);
}

} // namespace

extern "C" JNIEXPORT void JNICALL Java_PollBench_freshWorld(JNIEnv *, jclass) {
    sim::reset();
    sim::Device &printer = sim::add_usb_interface({usb_path});
    printer.ioctl_always = sim::Step::bytes(std::string(1, '\0'));
    sim::set_recording(false);
}

// The counting table is a copy of the thread's own with three slots
// replaced. It is put into the thread's JNIEnv itself rather than into a
// JNIEnv of our own: the virtual machine finds the calling thread from the
// env's address, so every other function must see the real env.
extern "C" JNIEXPORT jlong JNICALL Java_PollBench_countedPolls(JNIEnv *env, jclass, jobject comm, jobject lock,
                                                              jint n, jlongArray counts) {
    JNINativeInterface_ table = *env->functions;
    table.NewByteArray = counted_new_byte_array;
    table.GetByteArrayElements = counted_get_elements;
    table.ReleaseByteArrayElements = counted_release_elements;
    g_real = env->functions;
    g_counts = Counts();
    jlong not_ok = 0;
    env->functions = &table;
    for (jint i = 0; i < n; i++) {
        if (env->PushLocalFrame(8) != 0) break; // a native loop frees its poll's local references itself
        if (Java_jpos_PortComm_USBWinComm_readUSBData(env, comm, lock) != jpos_PortComm_USBWinComm_MONITOR_OK)
            not_ok++;
        env->PopLocalFrame(nullptr);
        if (env->ExceptionCheck()) break;
    }
    env->functions = g_real;
    jlong out[4] = {g_counts.news, g_counts.gets, g_counts.releases, not_ok};
    if (counts && env->GetArrayLength(counts) >= 4 && !env->ExceptionCheck())
        env->SetLongArrayRegion(counts, 0, 4, out);
    return g_counts.gets - g_counts.releases;
}

extern "C" JNIEXPORT jint JNICALL Java_PollBench_noop(JNIEnv *, jobject, jobject) { return 0; }

extern "C" JNIEXPORT jdoubleArray JNICALL Java_PollBench_compare(JNIEnv *env, jclass, jobject prepare_a, jobject a,
                                                                jobject prepare_b, jobject b, jint pairs,
                                                                jint warmup, jint reps) {
    jclass runnable = env->FindClass("java/lang/Runnable");
    if (!runnable) return nullptr;
    jmethodID run = env->GetMethodID(runnable, "run", "()V");
    if (!run) return nullptr;
    // After an exception every further run returns at once; it stays
    // pending for the Java caller.
    auto side = [&](jobject prepare, jobject body) {
        return [=] {
            if (env->ExceptionCheck()) return 1.0;
            if (prepare) env->CallVoidMethod(prepare, run);
            if (env->ExceptionCheck()) return 1.0;
            auto t0 = bench::Clock::now();
            env->CallVoidMethod(body, run);
            return bench::ns_since(t0);
        };
    };
    bench::Comparison c = bench::compare(pairs, warmup, reps, side(prepare_a, a), side(prepare_b, b));
    if (env->ExceptionCheck()) return nullptr;
    const bench::Spread &r = c.ratio;
    jdouble out[8] = {r.median, r.q1, r.q3, r.min, r.max, jdouble(r.count), c.a_ns, c.b_ns};
    jdoubleArray result = env->NewDoubleArray(8);
    if (result) env->SetDoubleArrayRegion(result, 0, 8, out);
    return result;
}
