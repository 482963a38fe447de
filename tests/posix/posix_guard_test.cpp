// A fault caught inside a read leaves nothing of the backend held: the
// library works on afterwards, on the same handle, after a close and a
// reopen, and on another thread. The fault is made where it hurts most: in
// the read() the backend makes while it holds its locks (this program
// defines read(), which the backend's calls reach before the C library's).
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
// virtual machine has: they must stay in force, and a fault the guard
// catches must not reach them.
std::atomic<int> g_foreign_calls{0};
void foreign_handler(int, siginfo_t *, void *) {
    g_foreign_calls++;
    std::abort(); // a fault nobody caught
}
const bool g_foreign_installed = [] {
    struct sigaction sa{};
    sa.sa_sigaction = foreign_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigdelset(&sa.sa_mask, SIGSEGV);
    return sigaction(SIGSEGV, &sa, nullptr) == 0 && sigaction(SIGBUS, &sa, nullptr) == 0;
}();

bool foreign_handlers_in_force() {
    for (int sig : {SIGSEGV, SIGBUS}) {
        struct sigaction now{};
        sigaction(sig, nullptr, &now);
        if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != foreign_handler) return false;
    }
    return true;
}
#endif

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n) {
    using read_fn = ssize_t (*)(int, void *, size_t);
    static read_fn real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    if (g_fault_next_read.exchange(false)) *static_cast<volatile int *>(nullptr) = 1;
    return real(fd, buf, n);
}

namespace {

using namespace vorn::posix_test;

// Runs fn on a thread of its own; false when it has not returned within ms
// (it is then left behind, blocked).
bool within(int ms, std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

struct FaultCase {
    const char *name;
    DWORD flags;
};

class FaultInARead : public PtyTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultInARead, LeavesNothingHeld) {
    const DWORD flags = GetParam().flags;
    size_t descriptors = open_descriptors();
    HANDLE h = open_com5(flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (!(flags & FILE_FLAG_OVERLAPPED)) ASSERT_TRUE(PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0));
    char buf[8];
    DWORD count = 0, status = 1;
    write_master("A");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(within(2000, [&] {
        g_fault_next_read = true;
        status = PMReadPort(h, buf, sizeof buf, &count);
    })) << "the faulting read returns";
    EXPECT_FALSE(g_fault_next_read.load()) << "the fault was made";
    EXPECT_EQ(status, 0u) << "a caught fault reads as success, as on Windows";
#ifdef VORN_TEST_FOREIGN_HANDLERS
    EXPECT_TRUE(g_foreign_installed);
    EXPECT_TRUE(foreign_handlers_in_force()) << "the process's own handlers are back after the guard";
    EXPECT_EQ(g_foreign_calls.load(), 0) << "the caught fault did not reach them";
#endif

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

INSTANTIATE_TEST_SUITE_P(Handles, FaultInARead,
                         ::testing::Values(FaultCase{"COM_plain", FILE_ATTRIBUTE_NORMAL},
                                           FaultCase{"USB_overlapped", FILE_FLAG_OVERLAPPED}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
