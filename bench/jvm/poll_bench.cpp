// The natives of PollBench: the simulator world, counted polls, a JNI call
// that does nothing, and the paired comparison of bench/paired.h for Java
// Runnables. Part of the benchmark only, never of the shipped library.
#include "bench/paired.h"
#include "platform/sim/sim.h"
#include "tests/jvm/element_counts.h"

#include "PollBench.h"
#include "jpos_PortComm_USBWinComm.h"

#include <string>

using namespace vorn;

namespace {

// The interface path the port USB001 opens.
const char usb_path[] = "\\\\?\\usb#vid_0000&pid_0000#bench";

} // namespace

extern "C" JNIEXPORT void JNICALL Java_PollBench_freshWorld(JNIEnv *, jclass) {
    sim::reset();
    sim::Device &printer = sim::add_usb_interface({usb_path});
    printer.ioctl_always = sim::Step::bytes(std::string(1, '\0'));
    sim::set_recording(false);
}

// Polls through the counting table of tests/jvm/element_counts.h.
extern "C" JNIEXPORT jlong JNICALL Java_PollBench_countedPolls(JNIEnv *env, jclass, jobject comm, jobject lock, jint n,
                                                               jlongArray counts) {
    jlong not_ok = 0;
    jvmtest::ElementCounts c;
    {
        jvmtest::CountingTable counting(env);
        for (jint i = 0; i < n; i++) {
            if (env->PushLocalFrame(8) != 0) break; // a native loop frees its poll's local references itself
            if (Java_jpos_PortComm_USBWinComm_readUSBData(env, comm, lock) != jpos_PortComm_USBWinComm_MONITOR_OK)
                not_ok++;
            env->PopLocalFrame(nullptr);
            if (env->ExceptionCheck()) break;
        }
        c = counting.seen();
    }
    jlong out[7] = {c.news, c.gets, c.freed, c.aborted, c.committed, c.other, not_ok};
    if (counts && env->GetArrayLength(counts) >= 7 && !env->ExceptionCheck())
        env->SetLongArrayRegion(counts, 0, 7, out);
    return c.outstanding();
}

extern "C" JNIEXPORT jint JNICALL Java_PollBench_noop(JNIEnv *, jobject, jobject) { return 0; }

extern "C" JNIEXPORT jdoubleArray JNICALL Java_PollBench_compare(JNIEnv *env, jclass, jobject prepare_a, jobject a,
                                                                 jobject prepare_b, jobject b, jint pairs, jint warmup,
                                                                 jint reps) {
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
