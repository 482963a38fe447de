// Running a callable under a structured exception handler.
//
// MSVC has __try/__except. GCC for i686 has neither, so the guard registers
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

extern "C" EXCEPTION_DISPOSITION __cdecl guard_handler(EXCEPTION_RECORD *rec, void *frame, CONTEXT *,
                                                       void *) {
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

#else
#error "no fault guard for this target"
#endif

} // namespace vorn
