// The groups of cases, in the order main runs them.
#ifndef VORN_TESTS_WINE_TESTS_H
#define VORN_TESTS_WINE_TESTS_H

#include <windows.h>

namespace wt {

void thunk_tests();
void guard_tests(const char *self_path);
int guard_child_main(); // the child process of the last guard case
void jni_tests(); // first of the groups that open ports
void open_tests();
void transfer_tests(HANDLE com5);
void settings_tests(HANDLE com5);
void enumerate_tests();
void hardening_tests();

// Opens COM5 for the transfer and settings groups (one case).
HANDLE open_com5_for_tests();
void close_com5_after_tests(HANDLE com5);

constexpr DWORD kOpenPauseBoundMs = 990; // lower bound only: the open pauses 1000 ms

// A value no call leaves in a count or handle by chance.
constexpr DWORD kCountSentinel = 0xC0C0C0C0;
#define UNSET_HANDLE (reinterpret_cast<HANDLE>(0x1234))

} // namespace wt

#endif
