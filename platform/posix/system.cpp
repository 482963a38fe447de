// Memory, Sleep, the error box and the fault guard.
//
// Heap: GetProcessHeap returns a fixed value standing for the C heap;
// HeapAlloc is malloc (calloc with HEAP_ZERO_MEMORY), HeapFree is free.
// mem_alloc/mem_free are malloc/free. Sleep is nanosleep, resumed after
// signals. MessageBoxA writes "caption: text" as one line to standard
// error and returns IDOK at once (a till has no one to close a box).
//
// Fault guard: run_guarded catches SIGSEGV and SIGBUS raised on the calling
// thread inside fn: the handler (on an alternate signal stack, so that a
// fault from an exhausted stack is caught too) siglongjmps back to the
// guard, which gives back what fn held (posix.h, HeldLock) and returns
// true. A fault outside any guard, or on another thread, takes the default
// action. Whose handlers are in force:
//   - a process that had none for these signals (a plain program): ours,
//     from the first guarded call on;
//   - a process that had its own (a Java virtual machine, which needs them
//     for its own faults and checks that they stay; the sanitizers): theirs,
//     always. Handlers are process-wide, so ours could not be put in for a
//     guarded call without the whole process seeing them (-Xcheck:jni
//     does); there fn runs unguarded, and a fault in it goes to the
//     process's own handler, as any fault in native code does. The backend
//     hands the caller's buffers only to system calls, which report a bad
//     one as an error (998), so that a read with a bad buffer does not
//     fault in either kind of process.
// Each thread that runs a guard gets an alternate stack of its own unless
// it has one already. Linux: other processor faults (SIGFPE, SIGILL) are
// not caught; C++ exceptions pass through the guard, which is left first.
#include "platform/posix/posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace vorn::posix {
namespace {

struct Guard {
    sigjmp_buf resume;
    Guard *outer;
    HeldDepth held;
};

struct HeldStacks {
    std::vector<std::mutex *> locks;
    std::vector<std::shared_ptr<void>> refs;
    HeldStacks() {
        locks.reserve(8);
        refs.reserve(16);
    }
};
thread_local HeldStacks t_held;
thread_local Guard *t_guard = nullptr;

struct AltStack {
    void *memory = nullptr;
    bool checked = false;
    ~AltStack() {
        if (!memory) return;
        stack_t now;
        if (sigaltstack(nullptr, &now) == 0 && now.ss_sp == memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        std::free(memory);
    }
};
thread_local AltStack t_alt_stack;

const int guarded_signals[] = {SIGSEGV, SIGBUS};

enum HandlerMode { undecided, ours, theirs };
std::atomic<int> g_mode{undecided};
std::mutex g_decide_mu;

void on_fault(int sig, siginfo_t *, void *) {
    if (Guard *g = t_guard) {
        t_guard = g->outer;
        siglongjmp(g->resume, 1);
    }
    signal(sig, SIG_DFL); // not ours to catch: the default action, once this handler returns
    raise(sig);
}

bool is_default(const struct sigaction &a) {
    return !(a.sa_flags & SA_SIGINFO) && (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN);
}

// Decides once, at the first guarded call, whose handlers are in force.
int handler_mode() {
    int mode = g_mode.load(std::memory_order_acquire);
    if (mode != undecided) return mode;
    std::lock_guard<std::mutex> lock(g_decide_mu);
    mode = g_mode.load(std::memory_order_relaxed);
    if (mode != undecided) return mode;
    struct sigaction before[2];
    for (int i = 0; i < 2; i++) sigaction(guarded_signals[i], nullptr, &before[i]);
    mode = is_default(before[0]) && is_default(before[1]) ? ours : theirs;
    if (mode == ours) {
        for (int sig : guarded_signals) {
            struct sigaction sa {};
            sa.sa_sigaction = on_fault;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    }
    g_mode.store(mode, std::memory_order_release);
    return mode;
}

void ensure_alt_stack() {
    AltStack &a = t_alt_stack;
    if (a.checked) return;
    a.checked = true;
    stack_t now;
    if (sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_DISABLE)) return; // the thread has one
    size_t size = std::max<size_t>(SIGSTKSZ, 128 * 1024); // room for a handler a fault is passed on to
    a.memory = std::malloc(size);
    if (!a.memory) return;
    stack_t s{};
    s.ss_sp = a.memory;
    s.ss_size = size;
    if (sigaltstack(&s, nullptr) != 0) {
        std::free(a.memory);
        a.memory = nullptr;
    }
}

// Leaves the guard however fn ends; after a fault the handler left it already.
struct GuardScope {
    Guard &g;
    bool faulted = false;
    ~GuardScope() {
        if (!faulted) t_guard = g.outer;
    }
};

} // namespace

HeldLock::HeldLock(std::mutex &m) {
    m.lock();
    t_held.locks.push_back(&m);
}
HeldLock::~HeldLock() {
    t_held.locks.back()->unlock();
    t_held.locks.pop_back();
}

HeldRefs::HeldRefs() : depth_(t_held.refs.size()) {}
HeldRefs::~HeldRefs() { t_held.refs.resize(depth_); }

void hold_ref(std::shared_ptr<void> p) { t_held.refs.push_back(std::move(p)); }

HeldDepth held_depth() { return {t_held.locks.size(), t_held.refs.size()}; }

void release_held(HeldDepth to) {
    while (t_held.locks.size() > to.locks) {
        t_held.locks.back()->unlock();
        t_held.locks.pop_back();
    }
    if (t_held.refs.size() > to.refs) t_held.refs.resize(to.refs);
}

HANDLE WINAPI GetProcessHeap() { return emulation::process_heap; }

LPVOID WINAPI HeapAlloc(HANDLE, DWORD flags, SIZE_T size) {
    if (size == 0) size = 1;
    return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID p) {
    std::free(p);
    return TRUE;
}

void *mem_alloc(size_t size) { return std::malloc(size); }
void mem_free(void *p) { std::free(p); }

void WINAPI Sleep(DWORD ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

DWORD WINAPI GetTickCount() { return DWORD(now_ms()); }

int WINAPI MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
    return IDOK;
}

bool run_guarded(void (*fn)(void *), void *ctx) {
    if (handler_mode() == theirs) { // the process's own handlers stay: nothing to catch with
        fn(ctx);
        return false;
    }
    ensure_alt_stack();
    Guard g;
    g.outer = t_guard;
    g.held = held_depth();
    GuardScope scope{g};
    // Our handler's mask is empty: after a fault only the signal itself is
    // left blocked, and saving the whole mask at every guard (a system call)
    // can be spared.
    if (sigsetjmp(g.resume, 0)) {
        scope.faulted = true;
        sigset_t faults;
        sigemptyset(&faults);
        for (int sig : guarded_signals) sigaddset(&faults, sig);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        release_held(g.held); // what the abandoned frames held
        return true;
    }
    t_guard = &g;
    fn(ctx);
    return false;
}

} // namespace vorn::posix
