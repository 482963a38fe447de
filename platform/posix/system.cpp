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
// guard, which returns true. The handler is installed at the first guarded
// call and stays; a fault outside any guard, or on another thread, goes to
// the handler that was installed before ours (a virtual machine's, the
// sanitizers'), or takes the default action. Each thread that runs a guard
// gets an alternate stack of its own unless it has one already. Linux:
// other processor faults (SIGFPE, SIGILL) are not caught; C++ exceptions
// pass through the guard, which is left first.
#include "platform/posix/posix.h"

#include <algorithm>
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

HANDLE const process_heap = reinterpret_cast<HANDLE>(uintptr_t(0xEA71)); // odd: never a table handle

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
struct sigaction g_before[2];
std::once_flag g_installed;

void on_fault(int sig, siginfo_t *info, void *context) {
    if (Guard *g = t_guard) {
        t_guard = g->outer;
        siglongjmp(g->resume, 1);
    }
    const struct sigaction &before = g_before[sig == SIGSEGV ? 0 : 1];
    if (before.sa_flags & SA_SIGINFO) {
        before.sa_sigaction(sig, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    } else { // the default action, once this handler returns
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

void install_handler() {
    struct sigaction sa{};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 2; i++) sigaction(guarded_signals[i], &sa, &g_before[i]);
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

HANDLE WINAPI GetProcessHeap() { return process_heap; }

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

int WINAPI MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
    return IDOK;
}

bool run_guarded(void (*fn)(void *), void *ctx) {
    std::call_once(g_installed, install_handler);
    ensure_alt_stack();
    Guard g;
    g.outer = t_guard;
    g.held = held_depth();
    GuardScope scope{g};
    if (sigsetjmp(g.resume, 1)) {
        scope.faulted = true;
        release_held(g.held); // what the abandoned frames held
        return true;
    }
    t_guard = &g;
    fn(ctx);
    return false;
}

} // namespace vorn::posix
