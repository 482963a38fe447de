// What the Wine groups share: the program's own path and the DLL's (for the
// child processes of the fault cases), the child modes, and the values the
// cases leave in counts and handles.
#ifndef VORN_TESTS_WINE_TESTS_H
#define VORN_TESTS_WINE_TESTS_H

#include <windows.h>

#include <string>

namespace wt {

std::string self_path(); // this program
std::string dll_path();  // the DLL under test, as VORN_DLL names it

// The child process of the last guard case; of the last planted-fault case.
int guard_child_main();
// Patches system functions: runs while no other thread of the process does.
int planted_fault_child_main(const char *dll_path);

// The head of the thread's FS:[0] handler chain on 32-bit Windows (nullptr
// on 64-bit, which has none): a guard must leave it as it found it.
void *handler_chain_head();
// An unhandled-exception filter for a child that must die of its fault: ends
// the process with the exception's code instead of starting a debugger.
LONG WINAPI exit_with_exception_code(EXCEPTION_POINTERS *info);
// Runs the command line (CreateProcessA may write to it) and expects the
// child to end within 30 s with EXCEPTION_ACCESS_VIOLATION.
void expect_child_dies_of_access_violation(char *command);

// A value no call leaves in a count or handle by chance.
constexpr DWORD kCountSentinel = 0xC0C0C0C0;
#define UNSET_HANDLE (reinterpret_cast<HANDLE>(0x1234))

} // namespace wt

#endif
