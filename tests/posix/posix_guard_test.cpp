// A fault caught inside a read leaves nothing of the backend held: the
// library works on afterwards, on the same handle, after a close and a
// reopen, and on another thread. The fault is made where it hurts most: in
// the read() the backend makes while it holds its locks (this program
// defines read(), which the backend's calls reach before the C library's).
// Built a second time with handlers of the process's own, as a Java virtual
// machine has: those stay in force all the time, also inside a guarded read.
#include "pty_fixture.h"

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <future>
#include <memory>

namespace {

std::atomic<bool> g_fault_next_read{false};

#ifdef VORN_TEST_FOREIGN_HANDLERS
// Handlers of the process's own before the library's first guard, as a Java
// virtual machine has: they must stay in force, whatever the library runs.
void foreign_handler(int, siginfo_t *, void *) {
    std::abort(); // no fault is made in this program
}
const bool g_foreign_installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = foreign_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigdelset(&sa.sa_mask, SIGSEGV);
    return sigaction(SIGSEGV, &sa, nullptr) == 0 && sigaction(SIGBUS, &sa, nullptr) == 0;
}();

bool foreign_handlers_in_force() {
    for (int sig : {SIGSEGV, SIGBUS}) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != foreign_handler) return false;
    }
    return true;
}

// Whether the handlers were the process's own when the backend's read() ran.
std::atomic<bool> g_look_next_read{false};
std::atomic<int> g_looks_inside{0}, g_foreign_inside{0};
#endif

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n) {
    using read_fn = ssize_t (*)(int, void *, size_t);
    static read_fn real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
#ifdef VORN_TEST_FOREIGN_HANDLERS
    if (g_look_next_read.exchange(false)) {
        g_looks_inside++;
        if (foreign_handlers_in_force()) g_foreign_inside++;
    }
#endif
    if (g_fault_next_read.exchange(false)) *static_cast<volatile int *>(nullptr) = 1;
    return real(fd, buf, n);
}

namespace {

using namespace vorn::posix_test;

struct FaultCase {
    const char *name;
    DWORD flags;
};

const auto handle_kinds = ::testing::Values(FaultCase{"COM_plain", FILE_ATTRIBUTE_NORMAL},
                                            FaultCase{"USB_overlapped", FILE_FLAG_OVERLAPPED});
auto case_name = [](const auto &info) { return std::string(info.param.name); };

// A read on a port of the case's kind, with "A" waiting for it.
class ReadCase : public PtyTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    void open_with_a_byte_waiting(HANDLE *h) {
        *h = open_com5(GetParam().flags);
        ASSERT_NE(*h, INVALID_HANDLE_VALUE);
        if (!(GetParam().flags & FILE_FLAG_OVERLAPPED)) {
            ASSERT_TRUE(PMSetReadPortTimeOuts(*h, MAXDWORD, 0, 0)); // reads return with what has arrived
        }
        write_master("A");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

// A buffer the process cannot write is an error of the read, not a fault,
// whoever's handlers are in force.
class BadBuffer : public ReadCase {};

TEST_P(BadBuffer, IsAnErrorNotAFault) {
    HANDLE h;
    ASSERT_NO_FATAL_FAILURE(open_with_a_byte_waiting(&h));
    DWORD count = 7;
    EXPECT_EQ(PMReadPort(h, reinterpret_cast<void *>(uintptr_t(16)), 8, &count), DWORD(ERROR_NOACCESS));
    EXPECT_EQ(count, 0u);
    PMClosePort(h);
}

INSTANTIATE_TEST_SUITE_P(Handles, BadBuffer, handle_kinds, case_name);

#ifdef VORN_TEST_FOREIGN_HANDLERS
class GuardedRead : public ReadCase {};

// The process's handlers are in force inside the guarded read too: one the
// library put in for the read's time would be seen by every thread (a Java
// virtual machine's check of its handlers reports it).
TEST_P(GuardedRead, LeavesTheProcesssOwnHandlersInForce) {
    HANDLE h;
    ASSERT_NO_FATAL_FAILURE(open_with_a_byte_waiting(&h));
    char buf[8];
    DWORD count = 0;
    g_looks_inside = g_foreign_inside = 0;
    g_look_next_read = true;
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), 0u);
    EXPECT_EQ(std::string(buf, count), "A");
    EXPECT_EQ(g_looks_inside.load(), 1) << "the backend's read() ran inside the guard";
    EXPECT_EQ(g_foreign_inside.load(), 1) << "the process's own handlers were in force there";
    EXPECT_TRUE(g_foreign_installed);
    EXPECT_TRUE(foreign_handlers_in_force()) << "and after it";
    PMClosePort(h);
}

INSTANTIATE_TEST_SUITE_P(Handles, GuardedRead, handle_kinds, case_name);
#else
class FaultInARead : public ReadCase {};

TEST_P(FaultInARead, LeavesNothingHeld) {
    const DWORD flags = GetParam().flags;
    size_t descriptors = open_descriptors();
    HANDLE h;
    ASSERT_NO_FATAL_FAILURE(open_with_a_byte_waiting(&h));
    char buf[8];
    DWORD count = 0, status = 1;
    ASSERT_TRUE(within(2000, [&] {
        g_fault_next_read = true;
        status = PMReadPort(h, buf, sizeof buf, &count);
    })) << "the faulting read returns";
    EXPECT_FALSE(g_fault_next_read.load()) << "the fault was made";
    EXPECT_EQ(status, 0u) << "a caught fault reads as success, as on Windows";

    EXPECT_TRUE(within(2000, [&] { status = PMReadPort(h, buf, sizeof buf, &count); })) << "the next read";
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(std::string(buf, count), "A") << "the byte waiting is read";
    DWORD written = 0;
    EXPECT_TRUE(within(2000, [&] { status = PMWritePort(h, "BC", 2, &written); })) << "a write";
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(read_master(2), "BC");
    EXPECT_TRUE(within(2000, [&] { PMClosePort(h); })) << "the close";

    HANDLE again = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(within(2000, [&] { again = open_com5(flags); })) << "the reopen";
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the port and its lock were given back: " << os().GetLastError();
    if (again != INVALID_HANDLE_VALUE) os().CloseHandle(again);
    HANDLE other = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(within(2000, [&] {
        std::thread t([&] { other = open_com5(flags); });
        t.join();
    })) << "an open on another thread";
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) os().CloseHandle(other);
    EXPECT_EQ(open_descriptors(), descriptors) << "no descriptor, event or device left open";
}

INSTANTIATE_TEST_SUITE_P(Handles, FaultInARead, handle_kinds, case_name);
#endif

} // namespace
