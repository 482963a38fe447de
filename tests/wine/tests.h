// The groups of cases (main.cpp names them). Each runs in a process of its
// own and relies on nothing another group did.
#ifndef VORN_TESTS_WINE_TESTS_H
#define VORN_TESTS_WINE_TESTS_H

#include <windows.h>

namespace wt {

void thunk_tests();
void guard_tests(const char *self_path);
int guard_child_main(); // the child process of the last guard case
void jni_tests();
void open_tests();
void transfer_tests();
void settings_tests();
void enumerate_tests();
void hardening_tests();

constexpr DWORD kOpenPauseBoundMs = 990; // lower bound only: the open pauses 1000 ms

// A value no call leaves in a count or handle by chance.
constexpr DWORD kCountSentinel = 0xC0C0C0C0;
#define UNSET_HANDLE (reinterpret_cast<HANDLE>(0x1234))

} // namespace wt

#endif
