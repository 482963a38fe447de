// The DLL's fault guard from outside: a platform call made inside
// PMReadPort's guarded read faults (the test patches the system function to
// write through a bad pointer). The fault must come back as the error box and
// status 0, a request left running must be ended before its block goes, and
// the thread must be left sound: later reads on it work, and a later fault
// outside the guard still ends the process.
#include "tests.h"

#include "api.h"
#include "code_patch.h"
#include "harness.h"
#include "peer.h"

#include <windows.h>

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
    const char *name;
    const char *module;
    const char *function;
    const void *replacement;
    bool data_first; // bytes wait before the read, so that it does not go pending
};

const PlantRow kPlantRows[] = {
    {"ReadFile faults before a request runs", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&faulting_read), true},
    {"the wait faults while the read is pending", "kernel32.dll", "WaitForSingleObject",
     reinterpret_cast<const void *>(&faulting_wait), false},
    // Every severity is caught, on both DLLs alike.
    {"ReadFile raises 0x20000001", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&raising_read<0x20000001>), true},
    {"ReadFile raises 0x40000015", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&raising_read<0x40000015>), true},
    {"ReadFile raises 0x80000003", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&raising_read<0x80000003>), true},
    {"ReadFile runs into a breakpoint instruction", "kernel32.dll", "ReadFile",
     reinterpret_cast<const void *>(&raising_read<0>), true},
};

// One PMReadPort whose platform call faults; what it returned.
Call read_with_planted_fault(const PlantRow &row, HANDLE client, char *buffer, DWORD size, DWORD *count) {
    g_box = Box();
    CodePatch box(system_function("user32.dll", "MessageBoxA"), reinterpret_cast<const void *>(&recording_box));
    CodePatch fault(system_function(row.module, row.function), row.replacement);
    if (!box.active() || !fault.active()) {
        fail("cannot patch %s or MessageBoxA", row.function);
        return {};
    }
    g_one_shot = &fault;
    Call r = pm_read(client, buffer, size, count);
    g_one_shot = nullptr;
    if (fault.active()) fail("%s was never called", row.function);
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

void planted_fault_tests(const char *self_path, const char *dll_path) {
    for (const PlantRow &row : kPlantRows) {
        run_case(std::string("PMReadPort, fault planted in the platform: ") + row.name, [&] {
            Pipe pipe;
            if (!pipe.open(false)) return;
            if (row.data_first && !server_write(pipe.server, "first")) return;
            void *head = handler_chain_head();
            char buffer[16] = {};
            DWORD count = kCountSentinel;
            Call r = read_with_planted_fault(row, pipe.client, buffer, sizeof buffer, &count);
            expect_eq("PMReadPort status", 0, r.ret);
            expect_eq("count", 0, count);
            expect_eq("error boxes shown", 1, g_box.shown);
            expect_str("box caption", "Critical Error", g_box.caption);
            expect_str("box text", "Very Big Problem, Status Thread giving EXCEPTION..", g_box.text);
            expect_eq("FS:[0] handler chain head", head, handler_chain_head());

            // The thread goes on: the bytes that were waiting, or those sent
            // after the abandoned request, reach the next read whole.
            std::string later = row.data_first ? "first" : "later";
            if (!row.data_first && !server_write(pipe.server, later)) return;
            char again[16] = {};
            count = kCountSentinel;
            r = pm_read(pipe.client, again, sizeof again, &count);
            expect_eq("next PMReadPort status", 0, r.ret);
            expect_str("next read", later, std::string(again, count > sizeof again ? 0 : count));
        });
    }

    run_case("PMReadPort, fault planted in the platform: a later fault outside the guard ends the process", [&] {
        char command[2 * MAX_PATH + 32];
        std::snprintf(command, sizeof command, "\"%s\" --fault-after-planted \"%s\"", self_path, dll_path);
        expect_child_dies_of_access_violation(command);
    });
}

} // namespace wt
