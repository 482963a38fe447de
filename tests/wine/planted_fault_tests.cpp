// The DLL's fault guard from outside: a platform call made inside
// PMReadPort's guarded read faults (the test patches the system function to
// write through a bad pointer). The fault must come back as the error box and
// status 0, a request left running must be ended before its block goes, and
// the thread must be left sound: later reads on it work, and a later fault
// outside the guard still ends the process.
#include "tests.h"

#include "api.h"
#include "code_patch.h"
#include "peer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace wt {
namespace {

int *volatile g_bad_pointer = reinterpret_cast<int *>(8);
CodePatch *g_one_shot = nullptr; // the patch the faulting replacement takes away first

void fault_once() {
    if (g_one_shot) g_one_shot->remove();
    *g_bad_pointer = 1;
}

BOOL WINAPI faulting_read(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    fault_once();
    return FALSE;
}

// ReadFile raising an exception of this code (0: a breakpoint instruction).
template <DWORD code> BOOL WINAPI raising_read(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    if (g_one_shot) g_one_shot->remove();
    if (code) RaiseException(code, 0, 0, nullptr);
    else __asm__ volatile("int3");
    return FALSE;
}

DWORD WINAPI faulting_wait(HANDLE, DWORD) {
    fault_once();
    return WAIT_FAILED;
}

struct Box {
    int shown = 0;
    std::string text, caption;
} g_box;

int WINAPI recording_box(HWND, LPCSTR text, LPCSTR caption, UINT) {
    g_box.shown++;
    g_box.text = text ? text : "(null)";
    g_box.caption = caption ? caption : "(null)";
    return IDOK;
}

struct PlantRow {
    const char *id;
    const char *name;
    const char *module;
    const char *function;
    const void *replacement;
    bool data_first; // bytes wait before the read, so that it does not go pending
};

const PlantRow kPlantRows[] = {
    {"read_faults", "ReadFile faults before a request runs", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&faulting_read), true},
    {"wait_faults", "the wait faults while the read is pending", "kernel32.dll", "WaitForSingleObject",
     reinterpret_cast<const void *>(&faulting_wait), false},
    // Every severity is caught, on both DLLs alike.
    {"raise_20000001", "ReadFile raises 0x20000001", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&raising_read<0x20000001>), true},
    {"raise_40000015", "ReadFile raises 0x40000015", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&raising_read<0x40000015>), true},
    {"raise_80000003", "ReadFile raises 0x80000003", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&raising_read<0x80000003>), true},
    {"int3", "ReadFile runs into a breakpoint instruction", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&raising_read<0>), true},
};

// One PMReadPort whose platform call faults; what it returned.
Call read_with_planted_fault(const PlantRow &row, HANDLE client, char *buffer, DWORD size, DWORD *count) {
    g_box = Box();
    CodePatch box(system_function("user32.dll", "MessageBoxA"), reinterpret_cast<const void *>(&recording_box));
    CodePatch fault(system_function(row.module, row.function), row.replacement);
    if (!box.active() || !fault.active()) {
        ADD_FAILURE() << "cannot patch " << row.function << " or MessageBoxA";
        return {};
    }
    g_one_shot = &fault;
    Call r = pm_read(client, buffer, size, count);
    g_one_shot = nullptr;
    if (fault.active()) ADD_FAILURE() << row.function << " was never called";
    return r;
}

} // namespace

int planted_fault_child_main(const char *dll_path) {
    SetUnhandledExceptionFilter(exit_with_exception_code);
    if (!load_api(dll_path)) return 2;
    Pipe pipe;
    if (!pipe.open(false) || !server_write(pipe.server, "x")) return 3;
    char buffer[4];
    DWORD count = 0;
    read_with_planted_fault(kPlantRows[0], pipe.client, buffer, sizeof buffer, &count);
    *g_bad_pointer = 2; // no guard is active: this fault must end the process
    return 0;
}

namespace {

void PrintTo(const PlantRow &row, std::ostream *out) { *out << row.name; }

class PlantedFault : public ::testing::TestWithParam<PlantRow> {};

TEST_P(PlantedFault, ComesBackAsTheErrorBoxAndStatus0AndTheThreadGoesOn) {
    const PlantRow &row = GetParam();
    Pipe pipe;
    ASSERT_TRUE(pipe.open(false));
    if (row.data_first) {
        ASSERT_TRUE(server_write(pipe.server, "first"));
    }
    void *head = handler_chain_head();
    char buffer[16] = {};
    DWORD count = kCountSentinel;
    Call r = read_with_planted_fault(row, pipe.client, buffer, sizeof buffer, &count);
    EXPECT_EQ(r.ret, 0u) << "PMReadPort status";
    EXPECT_EQ(count, 0u) << "count";
    EXPECT_EQ(g_box.shown, 1) << "error boxes shown";
    EXPECT_EQ(g_box.caption, "Critical Error") << "box caption";
    EXPECT_EQ(g_box.text, "Very Big Problem, Status Thread giving EXCEPTION..") << "box text";
    EXPECT_EQ(handler_chain_head(), head) << "FS:[0] handler chain head";

    // The thread goes on: the bytes that were waiting, or those sent after
    // the abandoned request, reach the next read whole.
    std::string later = row.data_first ? "first" : "later";
    if (!row.data_first) {
        ASSERT_TRUE(server_write(pipe.server, later));
    }
    char again[16] = {};
    count = kCountSentinel;
    r = pm_read(pipe.client, again, sizeof again, &count);
    EXPECT_EQ(r.ret, 0u) << "next PMReadPort status";
    EXPECT_EQ(std::string(again, count > sizeof again ? 0 : count), later) << "next read";
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedFault, ::testing::ValuesIn(kPlantRows),
                         [](const auto &info) { return std::string(info.param.id); });

TEST(Planted, ALaterFaultOutsideTheGuardEndsTheProcess) {
    char command[2 * MAX_PATH + 32];
    std::snprintf(command, sizeof command, "\"%s\" --fault-after-planted \"%s\"", self_path().c_str(),
                  dll_path().c_str());
    expect_child_dies_of_access_violation(command);
}

} // namespace

} // namespace wt
