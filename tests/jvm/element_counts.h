// Counts, in a real virtual machine, the array element blocks a native takes
// and how it gives them back: while a CountingTable lives, the calling
// thread's JNIEnv uses a copy of its function table whose NewByteArray,
// GetByteArrayElements and ReleaseByteArrayElements count their calls, the
// releases by mode. Only a release with mode 0 or JNI_ABORT frees the
// virtual machine's copy; one with JNI_COMMIT leaves it held, so it does not
// count as given back. For the real-JVM tests and the poll benchmark only.
#ifndef VORN_TESTS_JVM_ELEMENT_COUNTS_H
#define VORN_TESTS_JVM_ELEMENT_COUNTS_H

#include <jni.h>

namespace vorn::jvmtest {

struct ElementCounts {
    jlong news = 0, gets = 0;
    jlong freed = 0, aborted = 0, committed = 0, other = 0; // releases with mode 0, JNI_ABORT, JNI_COMMIT, else
    jlong releases() const { return freed + aborted + committed + other; }
    // Blocks still held by the virtual machine for the native.
    jlong outstanding() const { return gets - freed - aborted; }
};

// The counted thread is the one that made the CountingTable, and no other
// thread counts meanwhile: plain counters do.
class CountingTable {
  public:
    // The copy is put into the thread's JNIEnv itself rather than into a
    // JNIEnv of our own: the virtual machine finds the calling thread from
    // the env's address, so every other function must see the real env.
    explicit CountingTable(JNIEnv *env) : env_(env), table_(*env->functions) {
        real() = env->functions;
        counts() = ElementCounts();
        table_.NewByteArray = new_byte_array;
        table_.GetByteArrayElements = get_elements;
        table_.ReleaseByteArrayElements = release_elements;
        env->functions = &table_;
    }
    ~CountingTable() { env_->functions = real(); }
    CountingTable(const CountingTable &) = delete;
    CountingTable &operator=(const CountingTable &) = delete;

    static const ElementCounts &seen() { return counts(); }

  private:
    static const JNINativeInterface_ *&real() {
        static const JNINativeInterface_ *table = nullptr;
        return table;
    }
    static ElementCounts &counts() {
        static ElementCounts c;
        return c;
    }
    static jbyteArray JNICALL new_byte_array(JNIEnv *env, jsize length) {
        counts().news++;
        return real()->NewByteArray(env, length);
    }
    static jbyte *JNICALL get_elements(JNIEnv *env, jbyteArray array, jboolean *is_copy) {
        jbyte *elements = real()->GetByteArrayElements(env, array, is_copy);
        if (elements) counts().gets++; // a failed get holds nothing to release
        return elements;
    }
    static void JNICALL release_elements(JNIEnv *env, jbyteArray array, jbyte *elements, jint mode) {
        ElementCounts &c = counts();
        (mode == 0 ? c.freed : mode == JNI_ABORT ? c.aborted : mode == JNI_COMMIT ? c.committed : c.other)++;
        real()->ReleaseByteArrayElements(env, array, elements, mode);
    }

    JNIEnv *env_;
    JNINativeInterface_ table_;
};

} // namespace vorn::jvmtest

#endif
