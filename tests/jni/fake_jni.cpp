/*
 * Provides a table of JNI functions that work on plain C++ objects, so native code can run against
 * a JNIEnv with no virtual machine behind it. The functions cast the JNIEnv pointer back to the
 * State that starts with it, and each object handle is a pointer to an Obj. String and array
 * buffers are handed out as copies listed in State's maps; a release looks its pointer up there
 * and aborts if it does not belong to the object named. State::mu guards these shared records,
 * while each lock object has a monitor of its own. A test sets failures or a callback on Env, runs
 * the natives, then asks Env what was delivered and what is still held.
 */
#include "fake_jni.h"

#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace fakejni {
namespace {

enum class Kind { String, Array, Receiver, Lock, Class, Throwable };

// The virtual destructor lets State own every kind of object through one vector of Obj pointers.
struct Obj {
    explicit Obj(Kind k) : kind(k) {}
    virtual ~Obj() = default;
    Kind kind;
};
struct Str : Obj {
    explicit Str(std::string s) : Obj(Kind::String), utf(std::move(s)) {}
    std::string utf;
};
struct Arr : Obj {
    explicit Arr(std::string d) : Obj(Kind::Array), data(std::move(d)) {}
    std::string data;
};
struct Cls : Obj {
    explicit Cls(bool cb) : Obj(Kind::Class), has_callback(cb) {}
    bool has_callback;
};
struct Rcv : Obj {
    explicit Rcv(Cls *c) : Obj(Kind::Receiver), cls(c) {}
    Cls *cls;
    std::vector<std::string> delivered;
};
// The mutex is recursive because a Java monitor can be entered again by the thread holding it. The
// two atomic counts can be read by a test while another thread holds the monitor.
struct Lck : Obj {
    Lck() : Obj(Kind::Lock) {}
    std::recursive_mutex monitor;
    std::thread::id owner;
    int depth = 0; // guarded by monitor
    std::atomic<int> entered{0};
    std::atomic<int> waiting{0};
};
struct Thr : Obj {
    explicit Thr(std::string n) : Obj(Kind::Throwable), name(std::move(n)) {}
    std::string name;
};

// Shared by all Envs and owned by none; the flag decides whether GetMethodID finds the callback.
Cls g_with_callback(true), g_without_callback(false);
char g_method; // the one method ID there is

// Monitors the calling thread holds, of any lock object.
thread_local int t_monitors_held = 0;

// Handles start as Obj pointers in ref(), so the way back goes through Obj before the downcast.
// Nothing checks the kind: the handle must really be a T.
template <class T> T *as(void *o) { return static_cast<T *>(static_cast<Obj *>(o)); }
template <class J> J ref(Obj *o) { return reinterpret_cast<J>(static_cast<void *>(o)); }

} // namespace

struct Env::State {
    JNIEnv env; // first: a JNIEnv * is a State *
    Env *owner;
    mutable std::mutex mu;
    std::vector<std::unique_ptr<Obj>> objects;
    // Keyed by the copy handed out, with the object it came from as the value, so a release can
    // check that the two belong together.
    std::map<jbyte *, Arr *> elements;
    std::map<char *, Str *> chars;
    // Keyed by thread, since a JNI exception is pending only on the thread that raised it.
    std::map<std::thread::id, std::unique_ptr<Thr>> pending;
    std::vector<jint> modes;
    int described = 0, described_in_monitor = 0;

    // Each object has its own allocation, so handles stay valid when the vector grows.
    template <class T, class... A> T *make(A &&...a) {
        std::lock_guard<std::mutex> l(mu);
        objects.push_back(std::make_unique<T>(std::forward<A>(a)...));
        return static_cast<T *>(objects.back().get());
    }
    // Replaces an exception already pending on this thread. It locks mu, which is not recursive,
    // so callers must not hold it.
    void raise(const char *name) {
        std::lock_guard<std::mutex> l(mu);
        pending[std::this_thread::get_id()] = std::make_unique<Thr>(name);
    }
};

namespace {

Env::State &st(JNIEnv *env) { return *reinterpret_cast<Env::State *>(env); }

// Claims one injected failure. With n at 2, two calls across all threads get true and later ones
// false; a failed exchange reloads v, so racing threads cannot take the count below zero.
bool take_failure(std::atomic<int> &n) {
    int v = n.load();
    while (v > 0)
        if (n.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

const char *JNICALL GetStringUTFChars(JNIEnv *env, jstring s, jboolean *is_copy) {
    Env::State &e = st(env);
    if (is_copy) *is_copy = JNI_TRUE;
    if (take_failure(e.owner->fail_string_chars)) {
        e.raise("java/lang/OutOfMemoryError");
        return nullptr;
    }
    Str *str = as<Str>(s);
    // Every call makes its own copy, terminator included, so getting one string twice needs two
    // releases.
    char *copy = new char[str->utf.size() + 1];
    std::memcpy(copy, str->utf.c_str(), str->utf.size() + 1);
    std::lock_guard<std::mutex> l(e.mu);
    e.chars[copy] = str;
    return copy;
}

// The lookup comes before the delete, so releasing twice or naming another string ends the process
// instead of freeing a wrong pointer.
void JNICALL ReleaseStringUTFChars(JNIEnv *env, jstring s, const char *chars) {
    Env::State &e = st(env);
    std::lock_guard<std::mutex> l(e.mu);
    auto it = e.chars.find(const_cast<char *>(chars));
    if (it == e.chars.end() || it->second != as<Str>(s)) std::abort(); // not handed out for this string
    delete[] it->first;
    e.chars.erase(it);
}

jsize JNICALL GetArrayLength(JNIEnv *, jarray a) { return jsize(as<Arr>(a)->data.size()); }

jbyteArray JNICALL NewByteArray(JNIEnv *env, jsize n) {
    Env::State &e = st(env);
    // A negative length fails first and leaves the injected failure count as it was.
    if (n < 0 || take_failure(e.owner->fail_new_byte_array)) {
        e.raise("java/lang/OutOfMemoryError");
        return nullptr;
    }
    return ref<jbyteArray>(e.make<Arr>(std::string(size_t(n), '\0')));
}

void JNICALL SetByteArrayRegion(JNIEnv *env, jbyteArray a, jsize start, jsize len, const jbyte *buf) {
    Arr *arr = as<Arr>(a);
    // Both values are known to be non-negative here, and adding them as size_t avoids overflow in
    // jsize. For 4 bytes, start 2 with length 3 gives 5 and raises without copying; start 4 with
    // length 0 passes.
    if (start < 0 || len < 0 || size_t(start) + size_t(len) > arr->data.size()) {
        st(env).raise("java/lang/ArrayIndexOutOfBoundsException");
        return;
    }
    std::memcpy(&arr->data[size_t(start)], buf, size_t(len));
}

// Elements are always a copy, as virtual machines give them.
jbyte *JNICALL GetByteArrayElements(JNIEnv *env, jbyteArray a, jboolean *is_copy) {
    Env::State &e = st(env);
    if (is_copy) *is_copy = JNI_TRUE;
    if (take_failure(e.owner->fail_array_elements)) {
        e.raise("java/lang/OutOfMemoryError");
        return nullptr;
    }
    Arr *arr = as<Arr>(a);
    // The spare byte keeps the block non-empty for an empty array. What a native writes here
    // reaches the array only through a release that copies back.
    jbyte *copy = new jbyte[arr->data.size() + 1];
    std::memcpy(copy, arr->data.data(), arr->data.size());
    std::lock_guard<std::mutex> l(e.mu);
    e.elements[copy] = arr;
    return copy;
}

void JNICALL ReleaseByteArrayElements(JNIEnv *env, jbyteArray a, jbyte *elements, jint mode) {
    Env::State &e = st(env);
    std::lock_guard<std::mutex> l(e.mu);
    e.modes.push_back(mode);
    auto it = e.elements.find(elements);
    if (it == e.elements.end() || it->second != as<Arr>(a)) std::abort(); // not handed out for this array
    // Mode 0 copies back and frees, JNI_COMMIT copies back but keeps the block listed as held, and
    // JNI_ABORT frees it and drops the changes.
    if (mode == 0 || mode == JNI_COMMIT) std::memcpy(&it->second->data[0], elements, it->second->data.size());
    if (mode == 0 || mode == JNI_ABORT) {
        delete[] it->first;
        e.elements.erase(it);
    }
}

jclass JNICALL GetObjectClass(JNIEnv *, jobject o) { return ref<jclass>(as<Rcv>(o)->cls); }

jmethodID JNICALL GetMethodID(JNIEnv *env, jclass c, const char *name, const char *sig) {
    // Class, name and signature must all match; otherwise the caller gets null with
    // NoSuchMethodError pending.
    if (as<Cls>(c)->has_callback && std::strcmp(name, "sendArrayResults") == 0 && std::strcmp(sig, "([B)V") == 0)
        return reinterpret_cast<jmethodID>(&g_method);
    st(env).raise("java/lang/NoSuchMethodError");
    return nullptr;
}

// C++ callers reach the va_list form, C callers the variadic one.
void JNICALL CallVoidMethodV(JNIEnv *env, jobject o, jmethodID m, va_list args) {
    Env::State &e = st(env);
    if (m != reinterpret_cast<jmethodID>(&g_method)) std::abort();
    jobject array = va_arg(args, jobject);
    // Copied now, so later changes to the array do not alter what is recorded as delivered.
    std::string data = as<Arr>(array)->data;
    {
        std::lock_guard<std::mutex> l(e.mu);
        as<Rcv>(o)->delivered.push_back(data);
    }
    // Runs after mu is released, because the callback may use Env functions that lock it. The
    // delivery is already recorded, so it counts even when the call then throws.
    if (e.owner->on_callback) e.owner->on_callback(data);
    if (e.owner->callback_throws) e.raise("java/lang/RuntimeException");
}

void JNICALL CallVoidMethod(JNIEnv *env, jobject o, jmethodID m, ...) {
    va_list args;
    va_start(args, m);
    CallVoidMethodV(env, o, m, args);
    va_end(args);
}

jint JNICALL MonitorEnter(JNIEnv *, jobject o) {
    Lck *lock = as<Lck>(o);
    // Raised before the lock can block, so a test can see that a thread is waiting here.
    lock->waiting++;
    lock->monitor.lock();
    lock->waiting--;
    t_monitors_held++;
    lock->owner = std::this_thread::get_id();
    lock->depth++;
    lock->entered++;
    return JNI_OK;
}

jint JNICALL MonitorExit(JNIEnv *, jobject o) {
    Lck *lock = as<Lck>(o);
    if (lock->depth == 0 || lock->owner != std::this_thread::get_id()) std::abort(); // not entered here
    lock->entered--;
    t_monitors_held--;
    // The owner is cleared only on the outermost exit, and before the unlock, since another thread
    // may then enter and write it. Going from depth 2 to 1 keeps the owner.
    if (--lock->depth == 0) lock->owner = std::thread::id();
    lock->monitor.unlock();
    return JNI_OK;
}

jthrowable JNICALL ExceptionOccurred(JNIEnv *env) {
    Env::State &e = st(env);
    std::lock_guard<std::mutex> l(e.mu);
    auto it = e.pending.find(std::this_thread::get_id());
    // The handle points into pending, so it lasts until this thread's exception is cleared,
    // described or replaced.
    return it == e.pending.end() ? nullptr : ref<jthrowable>(it->second.get());
}

jboolean JNICALL ExceptionCheck(JNIEnv *env) { return ExceptionOccurred(env) ? JNI_TRUE : JNI_FALSE; }

void JNICALL ExceptionDescribe(JNIEnv *env) {
    Env::State &e = st(env);
    std::lock_guard<std::mutex> l(e.mu);
    e.described++;
    if (t_monitors_held > 0) e.described_in_monitor++;
    e.pending.erase(std::this_thread::get_id()); // as the virtual machine does, it clears what it printed
}

void JNICALL ExceptionClear(JNIEnv *env) {
    Env::State &e = st(env);
    std::lock_guard<std::mutex> l(e.mu);
    e.pending.erase(std::this_thread::get_id());
}

// Nothing to do: objects live as long as their Env, whatever references the natives drop.
void JNICALL DeleteLocalRef(JNIEnv *, jobject) {}

JNINativeInterface_ make_table() {
    JNINativeInterface_ t;
    // Entries not filled in below stay null, so a native that starts using another JNI function
    // needs it added here.
    std::memset(&t, 0, sizeof t);
    t.GetStringUTFChars = GetStringUTFChars;
    t.ReleaseStringUTFChars = ReleaseStringUTFChars;
    t.GetArrayLength = GetArrayLength;
    t.NewByteArray = NewByteArray;
    t.SetByteArrayRegion = SetByteArrayRegion;
    t.GetByteArrayElements = GetByteArrayElements;
    t.ReleaseByteArrayElements = ReleaseByteArrayElements;
    t.GetObjectClass = GetObjectClass;
    t.GetMethodID = GetMethodID;
    t.CallVoidMethod = CallVoidMethod;
    t.CallVoidMethodV = CallVoidMethodV;
    t.MonitorEnter = MonitorEnter;
    t.MonitorExit = MonitorExit;
    t.ExceptionOccurred = ExceptionOccurred;
    t.ExceptionCheck = ExceptionCheck;
    t.ExceptionDescribe = ExceptionDescribe;
    t.ExceptionClear = ExceptionClear;
    t.DeleteLocalRef = DeleteLocalRef;
    return t;
}

const JNINativeInterface_ g_table = make_table();

} // namespace

Env::Env() : state_(new State) {
    state_->env.functions = &g_table;
    state_->owner = this;
}

// Frees the copies natives never released; the objects themselves go with state_.
Env::~Env() {
    for (auto &c : state_->chars) delete[] c.first;
    for (auto &el : state_->elements) delete[] el.first;
}

JNIEnv *Env::env() { return &state_->env; }

jstring Env::string(const std::string &s) { return ref<jstring>(state_->make<Str>(s)); }
jbyteArray Env::bytes(const std::string &d) { return ref<jbyteArray>(state_->make<Arr>(d)); }
jobject Env::receiver(bool with_callback) {
    return ref<jobject>(state_->make<Rcv>(with_callback ? &g_with_callback : &g_without_callback));
}
jobject Env::lock_object() { return ref<jobject>(state_->make<Lck>()); }

std::vector<std::string> Env::delivered(jobject r) {
    std::lock_guard<std::mutex> l(state_->mu);
    return as<Rcv>(r)->delivered;
}
std::string Env::contents(jarray a) {
    std::lock_guard<std::mutex> l(state_->mu);
    return as<Arr>(a)->data;
}

int Env::elements_held() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return int(state_->elements.size());
}
int Env::strings_held() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return int(state_->chars.size());
}
// Takes mu separately for each count, so it is not one snapshot while other threads run. Two
// unreleased strings and one monitor entry give two lines; zero counts add none.
std::vector<std::string> Env::held(jobject lock) const {
    std::vector<std::string> out;
    auto add = [&out](int n, const char *what) {
        if (n) out.push_back(std::to_string(n) + " " + what);
    };
    add(elements_held(), "JNI array element block(s)");
    add(strings_held(), "JNI string(s)");
    if (lock) add(monitor_depth(lock), "entry(ies) of the lock object's monitor");
    return out;
}
bool Env::exception_pending() const { return !pending_exception().empty(); }
std::string Env::pending_exception() const {
    std::lock_guard<std::mutex> l(state_->mu);
    auto it = state_->pending.find(std::this_thread::get_id());
    return it == state_->pending.end() ? "" : it->second->name;
}
int Env::exceptions_described() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->described;
}
std::vector<jint> Env::release_modes() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->modes;
}
bool Env::holds_monitor(jobject lock) const {
    Lck *l = as<Lck>(lock);
    // On a recursive mutex try_lock succeeds if the monitor is free or already held by this
    // thread, so depth and owner must tell these apart. The unlock undoes only this try.
    if (!l->monitor.try_lock()) return false; // another thread holds it
    bool mine = l->depth > 0 && l->owner == std::this_thread::get_id();
    l->monitor.unlock();
    return mine;
}
int Env::monitor_depth(jobject lock) const { return as<Lck>(lock)->entered.load(); }
int Env::monitor_waiters(jobject lock) const { return as<Lck>(lock)->waiting.load(); }
int Env::exceptions_described_in_monitor() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->described_in_monitor;
}

} // namespace fakejni
