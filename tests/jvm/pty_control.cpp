// Natives of the test-only class vorn.test.PtyControl: pseudo-terminals that
// stand for serial printers in the real-JVM tests on the posix library. The
// library opens the terminal side through the port map file named by
// VORNUSBCOMM_PORTS, which map() rewrites; this side keeps the master,
// recording what the library wrote. Never part of the shipped library.
#include "jni_helpers.h"
#include "vorn_test_PtyControl.h"

#include "port/port_api.h"
#include "tests/support/pty_far_end.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Pty = vorn::testsupport::PtyFarEnd;

std::mutex g_mu;
std::map<std::string, std::unique_ptr<Pty>> g_ptys;     // by terminal path
std::vector<std::pair<std::string, std::string>> g_map; // port name -> terminal path

void throw_java(JNIEnv *env, const std::string &message) {
    vorn::jvmtest::throw_java(env, "java/lang/IllegalStateException", message);
}

using vorn::jvmtest::utf;

bool write_map(std::string *error) {
    const char *file = std::getenv("VORNUSBCOMM_PORTS");
    if (!file) {
        *error = "VORNUSBCOMM_PORTS is not set";
        return false;
    }
    std::string tmp = std::string(file) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    std::fputs("# the real-JVM tests' printers\n", f);
    for (auto &[name, path] : g_map) std::fprintf(f, "%s %s\n", name.c_str(), path.c_str());
    bool ok = std::fclose(f) == 0 && std::rename(tmp.c_str(), file) == 0;
    if (!ok) *error = std::string(file) + ": " + std::strerror(errno);
    return ok;
}

// The terminal at `jpath`, one whose master this side still holds when
// `open`; null, with an IllegalStateException thrown, when there is none.
Pty *find_pty(JNIEnv *env, jstring jpath, bool open) {
    const std::string path = utf(env, jpath);
    auto it = g_ptys.find(path);
    if (it == g_ptys.end() || (open && !it->second->connected())) {
        throw_java(env, (open ? "no open terminal " : "no terminal ") + path);
        return nullptr;
    }
    return it->second.get();
}

} // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_vorn_test_PtyControl_create(JNIEnv *env, jclass) {
    std::lock_guard<std::mutex> lock(g_mu);
    std::unique_ptr<Pty> p;
    try {
        p = std::make_unique<Pty>();
    } catch (const std::exception &e) {
        throw_java(env, e.what());
        return nullptr;
    }
    std::string path = p->path();
    g_ptys[path] = std::move(p);
    return env->NewStringUTF(path.c_str());
}

JNIEXPORT void JNICALL Java_vorn_test_PtyControl_map(JNIEnv *env, jclass, jstring jname, jstring jpath) {
    std::lock_guard<std::mutex> lock(g_mu);
    std::string name = utf(env, jname), path = utf(env, jpath);
    bool replaced = false;
    for (auto &entry : g_map)
        if (entry.first == name) {
            entry.second = path;
            replaced = true;
        }
    if (!replaced) g_map.emplace_back(name, path);
    std::string error;
    if (!write_map(&error)) throw_java(env, error);
}

JNIEXPORT jbyteArray JNICALL Java_vorn_test_PtyControl_received(JNIEnv *env, jclass, jstring jpath, jint at_least,
                                                                jint wait_ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    Pty *p = find_pty(env, jpath, false);
    if (!p) return nullptr;
    const std::string got = p->received(size_t(at_least < 0 ? 0 : at_least), wait_ms);
    jbyteArray out = env->NewByteArray(jsize(got.size()));
    if (out && !got.empty())
        env->SetByteArrayRegion(out, 0, jsize(got.size()), reinterpret_cast<const jbyte *>(got.data()));
    return out;
}

JNIEXPORT void JNICALL Java_vorn_test_PtyControl_send(JNIEnv *env, jclass, jstring jpath, jbyteArray data) {
    std::lock_guard<std::mutex> lock(g_mu);
    Pty *p = find_pty(env, jpath, true);
    if (!p) return;
    std::string bytes(size_t(env->GetArrayLength(data)), '\0');
    if (!bytes.empty()) env->GetByteArrayRegion(data, 0, jsize(bytes.size()), reinterpret_cast<jbyte *>(&bytes[0]));
    try {
        p->send(bytes);
    } catch (const std::exception &e) {
        throw_java(env, e.what());
    }
}

// The device goes away: both ends this side holds are closed, which hangs
// up the terminal for whoever still has it open.
JNIEXPORT void JNICALL Java_vorn_test_PtyControl_vanish(JNIEnv *env, jclass, jstring jpath) {
    std::lock_guard<std::mutex> lock(g_mu);
    Pty *p = find_pty(env, jpath, true);
    if (!p) return;
    p->hang_up(); // what arrived before stays readable through received()
}

JNIEXPORT jbyteArray JNICALL Java_vorn_test_PtyControl_readThroughLibrary(JNIEnv *env, jclass, jstring jname,
                                                                          jint size) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!PMOpenPort(utf(env, jname).c_str(), &h)) {
        throw_java(env, "PMOpenPort " + utf(env, jname) + " failed");
        return nullptr;
    }
    PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0); // what has arrived, at once
    std::string buf(size_t(size > 0 ? size : 0), '\0');
    DWORD count = 0;
    DWORD status = PMReadPort(h, &buf[0], DWORD(buf.size()), &count);
    PMClosePort(h);
    if (status != 0) {
        throw_java(env, "PMReadPort: " + std::to_string(status));
        return nullptr;
    }
    jbyteArray out = env->NewByteArray(jsize(count));
    if (out && count) env->SetByteArrayRegion(out, 0, jsize(count), reinterpret_cast<const jbyte *>(buf.data()));
    return out;
}

} // extern "C"
