// Running a callable under a structured exception handler.
//
// MSVC has __try/__except. GCC has neither. On i686 the guard registers
// a handler frame on the thread's handler chain (FS:[0]) itself. When a fault
// is dispatched to it, the handler unlinks the frame (and whatever the
// dispatcher pushed above it) and jumps back into the guard with
// __builtin_longjmp; the C runtime's longjmp would start an unwind instead.
#include "platform/platform.h"

namespace vorn {

#if defined(_MSC_VER)

bool win32_run_guarded(void (*fn)(void *), void *ctx) {
    __try {
        fn(ctx);
        return false;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return true;
    }
}

#elif defined(__i386__)

namespace {

// Layout fixed by the system: the chain link, then the handler.
struct GuardFrame {
    GuardFrame *next;
    void *handler;
    void *resume[5]; // __builtin_setjmp buffer
};

GuardFrame *chain_head() {
    GuardFrame *head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void set_chain_head(GuardFrame *head) { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

extern "C" EXCEPTION_DISPOSITION __cdecl guard_handler(EXCEPTION_RECORD *rec, void *frame, CONTEXT *, void *) {
    if (rec->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    GuardFrame *guard = static_cast<GuardFrame *>(frame);
    set_chain_head(guard->next);
    __builtin_longjmp(guard->resume, 1);
}

} // namespace

__attribute__((noinline)) bool win32_run_guarded(void (*fn)(void *), void *ctx) {
    volatile GuardFrame guard;
    guard.handler = reinterpret_cast<void *>(&guard_handler);
    guard.next = chain_head();
    if (__builtin_setjmp(const_cast<void **>(guard.resume))) return true; // the handler came back here
    set_chain_head(const_cast<GuardFrame *>(&guard));
    try {
        fn(ctx);
    } catch (...) { // a C++ exception does not pass through the chain: unlink before it leaves
        set_chain_head(guard.next);
        throw;
    }
    set_chain_head(guard.next);
    return false;
}

#elif defined(__x86_64__)

// x64 has no handler chain: the system finds each frame's handler in the
// unwind tables of the function the frame belongs to, so the i686 frame trick
// has nothing to hook into. The guard adds a scope to its own function's
// table, as __try/__except would: the system's __C_specific_handler consults
// the filter below for an exception raised while the guarded call runs and,
// when it accepts, unwinds to the scope's end, restoring the guard's frame and
// saved registers from the tables. The frames in between are abandoned, as on
// i686 (GCC runs no C++ cleanups for a system exception): the guarded work
// must own nothing that needs one. Nothing is registered at run time, so
// nothing can be left behind on the thread, other threads are never touched,
// and a handler nearer the fault (the system's own, inside a platform call)
// still sees the exception first. (A vectored handler would see every
// exception of the process before those handlers, and resuming out of it
// leaves the system's dispatch half done.)
//
// The guarded work stays behind a call through a pointer, in a function of
// its own: only that call lies between the scope's labels, where code inlined
// from the callee could be scheduled outside them. The labels have one name,
// so this function must exist once, never inlined or cloned. It has no C++
// cleanups of its own, so GCC gives it no handler that would clash with this
// one; a C++ exception passes through the filter untouched.

// Accepts every exception, whatever its severity (a processor fault, a
// breakpoint, an exception raised as an error, a warning or with a code of
// its own), as the i686 guard does; lets GCC's C++ exceptions go on to the
// frames above, which catch them (their unwinder raises them with the codes
// 0x20474343, 0x21474343 and 0x22474343: "GCC" with a kind in the top byte).
extern "C" __attribute__((used)) LONG vorn_guard_filter(EXCEPTION_POINTERS *info, void *) {
    DWORD code = info->ExceptionRecord->ExceptionCode;
    bool cxx = (code & 0x00FFFFFF) == 0x474343 && (code >> 24) >= 0x20 && (code >> 24) <= 0x22;
    return cxx ? EXCEPTION_CONTINUE_SEARCH : EXCEPTION_EXECUTE_HANDLER;
}

__attribute__((noinline, noclone)) bool win32_run_guarded(void (*fn)(void *), void *ctx) {
    volatile bool faulted = true; // in memory: the unwind restores the frame and callee-saved registers only
    __asm__ volatile(".Lvorn_guard_begin:\n\t"
                     ".seh_handler __C_specific_handler, @except\n\t"
                     ".seh_handlerdata\n\t"
                     ".long 1\n\t" // one scope: begin, end, filter, where to resume
                     ".rva .Lvorn_guard_begin, .Lvorn_guard_end, vorn_guard_filter, .Lvorn_guard_end\n\t"
                     ".seh_code"
                     :
                     :
                     : "memory");
    fn(ctx);
    faulted = false;
    __asm__ volatile("nop\n.Lvorn_guard_end:\n\tnop" : : : "memory");
    return faulted;
}

#else
#error "no fault guard for this target"
#endif

} // namespace vorn
