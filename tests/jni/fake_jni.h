// A JNI environment of our own, for tests that call the natives without a
// Java virtual machine (host unit tests, the concurrency test, and the
// Windows test program under Wine). It implements the JNI functions the
// natives use, behaves as a virtual machine that copies array elements, and
// records what a test needs to see: the arrays delivered, the release modes,
// elements and string characters still held, exceptions, the lock object's
// monitor. It can make NewByteArray, GetStringUTFChars and
// GetByteArrayElements fail. Safe to share between threads.
#ifndef VORN_TESTS_JNI_FAKE_JNI_H
#define VORN_TESTS_JNI_FAKE_JNI_H

#include <jni.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fakejni {

class Env {
  public:
    Env();
    ~Env();
    Env(const Env &) = delete;
    Env &operator=(const Env &) = delete;

    JNIEnv *env();

    // Objects owned by this Env, valid until it goes.
    jstring string(const std::string &modified_utf8);
    jbyteArray bytes(const std::string &data);
    // A receiving object; without_callback: its class has no sendArrayResults.
    jobject receiver(bool with_callback = true);
    jobject lock_object();

    // Arrays sendArrayResults received on this receiver, their contents as
    // passed in.
    std::vector<std::string> delivered(jobject receiver);
    // Contents of an array now.
    std::string contents(jarray array);

    // Runs inside every sendArrayResults call, on the calling thread.
    std::function<void(const std::string &delivered)> on_callback;
    // sendArrayResults throws (leaves an exception pending).
    std::atomic<bool> callback_throws{false};

    // Failure injection: the next n calls of each fail (0: none).
    std::atomic<int> fail_new_byte_array{0}, fail_string_chars{0}, fail_array_elements{0};

    // What is held.
    int elements_held() const; // GetByteArrayElements not released
    int strings_held() const;  // GetStringUTFChars not released
    // Both, and the lock object's monitor entries not yet left (when a lock
    // is named), by kind ("2 JNI string(s)"); empty when nothing is held.
    std::vector<std::string> held(jobject lock = nullptr) const;
    bool exception_pending() const;
    std::string pending_exception() const; // class name, "" when none
    int exceptions_described() const;
    // Of those, the ones described while the describing thread held a
    // monitor (the printing may block on the application's locks).
    int exceptions_described_in_monitor() const;
    std::vector<jint> release_modes() const; // ReleaseByteArrayElements, in order
    // Whether the calling thread holds the lock object's monitor now.
    bool holds_monitor(jobject lock) const;
    int monitor_depth(jobject lock) const;   // entries not yet left, any thread
    int monitor_waiters(jobject lock) const; // threads waiting in MonitorEnter now

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace fakejni

#endif
