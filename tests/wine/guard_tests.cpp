// The fault guard of the win32 backend (platform/win32/fault_guard_win32.cpp),
// compiled into this program: faults inside the guarded callable come back as
// true, normal returns as false, the thread's handler chain is left as found,
// and faults after the guard returned are not caught (a child process of this
// program, --fault-after-guard, shows that).
#include "tests.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

namespace vorn {
bool win32_run_guarded(void (*fn)(void *), void *ctx);
}

namespace wt {
namespace {

// Addresses in the never-mapped first page; volatile so that the compiler
// neither sees through them nor drops the accesses.
int *volatile g_bad_pointer = reinterpret_cast<int *>(8);
int *volatile g_other_bad_pointer = reinterpret_cast<int *>(12);

struct Probe {
    int entered = 0;
    int finished = 0;
};

void write_bad_pointer(void *ctx) {
    static_cast<Probe *>(ctx)->entered++;
    *g_bad_pointer = 1;
    static_cast<Probe *>(ctx)->finished++;
}

template <DWORD code> void raise_exception(void *ctx) {
    static_cast<Probe *>(ctx)->entered++;
    RaiseException(code, 0, 0, nullptr);
    static_cast<Probe *>(ctx)->finished++;
}

volatile int g_zero = 0, g_dividend = 7; // both read at run time: an idiv, not a comparison

void divide_by_zero(void *ctx) {
    static_cast<Probe *>(ctx)->entered++;
    __asm__ volatile("" : : : "memory"); // the counts stay on their side of the division
    g_zero = g_dividend / g_zero;
    __asm__ volatile("" : : : "memory");
    static_cast<Probe *>(ctx)->finished++;
}

void breakpoint(void *ctx) {
    static_cast<Probe *>(ctx)->entered++;
    __asm__ volatile("int3");
    static_cast<Probe *>(ctx)->finished++;
}

void illegal_instruction(void *ctx) {
    static_cast<Probe *>(ctx)->entered++;
    __asm__ volatile("ud2");
    static_cast<Probe *>(ctx)->finished++;
}

void return_normally(void *ctx) {
    static_cast<Probe *>(ctx)->entered++;
    static_cast<Probe *>(ctx)->finished++;
}

// An inner guard catches the fault; the outer callable goes on and returns.
void guard_inside_guard(void *ctx) {
    Probe *probe = static_cast<Probe *>(ctx);
    probe->entered++;
    Probe inner;
    if (vorn::win32_run_guarded(write_bad_pointer, &inner)) probe->finished++;
}

// A fault that a handler nearer to it takes (the system's own, inside the
// call) never reaches the guard: the callable goes on and returns.
void fault_the_system_handles(void *ctx) {
    Probe *probe = static_cast<Probe *>(ctx);
    probe->entered++;
    if (IsBadReadPtr(g_bad_pointer, sizeof(int))) probe->finished++;
}

struct GuardRow {
    const char *id;
    const char *name;
    void (*fn)(void *);
    bool fault;
    int finished; // expected Probe::finished
};

const GuardRow kGuardRows[] = {
    {"bad_pointer_write", "write through (int*)8", write_bad_pointer, true, 0},
    {"divide_by_zero", "integer division by zero", divide_by_zero, true, 0},
    {"int3", "breakpoint instruction", breakpoint, true, 0},
    {"ud2", "illegal instruction", illegal_instruction, true, 0},
    {"raise_E0564F01", "RaiseException 0xE0564F01 (error, customer code)", raise_exception<0xE0564F01>, true, 0},
    {"raise_20000001", "RaiseException 0x20000001 (success severity, customer code)", raise_exception<0x20000001>, true,
     0},
    {"raise_40000015", "RaiseException 0x40000015 (informational)", raise_exception<0x40000015>, true, 0},
    {"raise_80000003", "RaiseException 0x80000003 (warning: breakpoint)", raise_exception<0x80000003>, true, 0},
    {"raise_C0000005", "RaiseException 0xC0000005 (access violation)", raise_exception<0xC0000005>, true, 0},
    {"normal_return", "normal return", return_normally, false, 1},
    {"guard_inside_guard", "guard inside the guarded callable", guard_inside_guard, false, 1},
    {"fault_the_system_handles", "a fault the system handles inside the call (IsBadReadPtr)", fault_the_system_handles,
     false, 1},
};

// Runs every row `rounds` times on the calling thread; the number of rounds
// whose results were all as expected.
int rounds_as_expected(int rounds) {
    int good = 0;
    for (int i = 0; i < rounds; i++) {
        bool all = true;
        for (const GuardRow &row : kGuardRows) {
            Probe probe;
            void *head = handler_chain_head();
            bool caught = vorn::win32_run_guarded(row.fn, &probe);
            all = all && caught == row.fault && probe.entered == 1 && probe.finished == row.finished &&
                  handler_chain_head() == head;
        }
        if (all) good++;
    }
    return good;
}

DWORD WINAPI rounds_thread(void *arg) {
    *static_cast<int *>(arg) = rounds_as_expected(100);
    return 0;
}

} // namespace

#if defined(__i386__)
void *handler_chain_head() {
    void *head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}
#else
// x64 keeps no handler chain: a guard lives in its function's unwind table.
void *handler_chain_head() { return nullptr; }
#endif

LONG WINAPI exit_with_exception_code(EXCEPTION_POINTERS *info) {
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

int guard_child_main() {
    // An unhandled fault ends the process with the fault's code, without
    // starting a debugger.
    SetUnhandledExceptionFilter(exit_with_exception_code);
    Probe probe;
    vorn::win32_run_guarded(return_normally, &probe);
    vorn::win32_run_guarded(write_bad_pointer, &probe);
    *g_other_bad_pointer = 1; // no guard is active: this fault must end the process
    return 0;
}

namespace {

void PrintTo(const GuardRow &row, std::ostream *out) { *out << row.name << (row.fault ? ": caught" : ": returns"); }

class GuardRows : public ::testing::TestWithParam<GuardRow> {};

TEST_P(GuardRows, ReportsTheFaultAndLeavesTheHandlerChainAsFound) {
    const GuardRow &row = GetParam();
    Probe probe;
    void *head = handler_chain_head();
    bool caught = vorn::win32_run_guarded(row.fn, &probe);
    EXPECT_EQ(caught, row.fault) << "win32_run_guarded result";
    EXPECT_EQ(probe.entered, 1) << "callable entered";
    EXPECT_EQ(probe.finished, row.finished) << "callable ran to its end";
    EXPECT_EQ(handler_chain_head(), head) << "FS:[0] handler chain head";
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardRows, ::testing::ValuesIn(kGuardRows),
                         [](const auto &info) { return std::string(info.param.id); });

TEST(Guard, ACppExceptionLeavesThroughTheGuardWithTheHandlerChainRestored) {
    void *head = handler_chain_head();
    bool thrown_through = false;
    try {
        Probe probe;
        vorn::win32_run_guarded([](void *) { throw 7; }, &probe);
    } catch (int) {
        thrown_through = true;
    }
    EXPECT_TRUE(thrown_through) << "exception reached the caller";
    EXPECT_EQ(handler_chain_head(), head) << "FS:[0] handler chain head";
    Probe probe;
    EXPECT_TRUE(vorn::win32_run_guarded(write_bad_pointer, &probe)) << "a fault is still caught afterwards";
}

TEST(Guard, HundredRoundsOfEveryRowOnTheMainThread) { EXPECT_EQ(rounds_as_expected(100), 100); }

TEST(Guard, HundredRoundsOfEveryRowOnASecondThread) {
    int good = -1;
    HANDLE thread = CreateThread(nullptr, 0, rounds_thread, &good, 0, nullptr);
    ASSERT_NE(thread, nullptr) << "CreateThread";
    EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "thread finished";
    CloseHandle(thread);
    EXPECT_EQ(good, 100) << "rounds as expected";
}

TEST(Guard, AFaultAfterGuardedCallsEndsTheProcess) {
    char command[MAX_PATH + 32];
    std::snprintf(command, sizeof command, "\"%s\" --fault-after-guard", self_path().c_str());
    expect_child_dies_of_access_violation(command);
}

} // namespace

void expect_child_dies_of_access_violation(char *command) {
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << "CreateProcessA: last-error " << GetLastError();
    DWORD waited = WaitForSingleObject(pi.hProcess, 30000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "child ended";
    EXPECT_EQ(code, DWORD(EXCEPTION_ACCESS_VIOLATION)) << "child exit code";
}

} // namespace wt
