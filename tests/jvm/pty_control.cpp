// Natives of the test-only class vorn.test.PtyControl: pseudo-terminals that
// stand for serial printers in the real-JVM tests on the posix library. The
// library opens the terminal side through the port map file named by
// VORNUSBCOMM_PORTS, which map() rewrites; this side keeps the master,
// recording what the library wrote. Never part of the shipped library.
#include "jni_helpers.h"
#include "vorn_test_PtyControl.h"

#include "port/port_api.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Pty {
    int master = -1, slave = -1;
    std::string got;
};

std::mutex g_mu;
std::map<std::string, Pty> g_ptys;                  // by terminal path
std::vector<std::pair<std::string, std::string>> g_map; // port name -> terminal path

int64_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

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

// Reads what is there; then, until `at_least` bytes are recorded or the
// deadline passes, waits for more.
void drain(Pty &p, size_t at_least, int64_t deadline) {
    char buf[4096];
    for (;;) {
        ssize_t n = p.master < 0 ? -1 : ::read(p.master, buf, sizeof buf);
        if (n > 0) {
            p.got.append(buf, size_t(n));
            continue;
        }
        int64_t left = deadline - mono_ms();
        if (p.got.size() >= at_least || left <= 0 || p.master < 0) return;
        pollfd pf{p.master, POLLIN, 0};
        poll(&pf, 1, int(left));
    }
}

// The terminal at `jpath`, one whose master this side still holds when
// `open`; null, with an IllegalStateException thrown, when there is none.
Pty *find_pty(JNIEnv *env, jstring jpath, bool open) {
    const std::string path = utf(env, jpath);
    auto it = g_ptys.find(path);
    if (it == g_ptys.end() || (open && it->second.master < 0)) {
        throw_java(env, (open ? "no open terminal " : "no terminal ") + path);
        return nullptr;
    }
    return &it->second;
}

} // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_vorn_test_PtyControl_create(JNIEnv *env, jclass) {
    std::lock_guard<std::mutex> lock(g_mu);
    Pty p;
    if (openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) {
        throw_java(env, std::string("openpty: ") + std::strerror(errno));
        return nullptr;
    }
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    std::string path = ttyname(p.slave);
    g_ptys[path] = p;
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
    drain(*p, size_t(at_least < 0 ? 0 : at_least), mono_ms() + wait_ms);
    const std::string &got = p->got;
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
    if (::write(p->master, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        throw_java(env, std::string("write: ") + std::strerror(errno));
}

// The device goes away: both ends this side holds are closed, which hangs
// up the terminal for whoever still has it open.
JNIEXPORT void JNICALL Java_vorn_test_PtyControl_vanish(JNIEnv *env, jclass, jstring jpath) {
    std::lock_guard<std::mutex> lock(g_mu);
    Pty *p = find_pty(env, jpath, true);
    if (!p) return;
    drain(*p, 0, 0); // what arrived before stays readable through received()
    ::close(p->master);
    ::close(p->slave);
    p->master = p->slave = -1;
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
