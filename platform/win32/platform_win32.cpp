// The platform table filled with the real system calls.
#include "platform/platform.h"

#include <cstdlib>

namespace vorn {
bool win32_run_guarded(void (*fn)(void *), void *ctx); // fault_guard_win32.cpp
}

namespace vorn::win32 {

// The slots that are the library's own; every other slot's name finds the
// system call of that name.
void *mem_alloc(size_t size) { return std::malloc(size); }
void mem_free(void *p) { std::free(p); }
constexpr auto run_guarded = &win32_run_guarded;

namespace {
PlatformOps g_table = {VORN_PLATFORM_SLOTS(VORN_SLOT_ENTRY)};
} // namespace

} // namespace vorn::win32

vorn::PlatformOps &vorn::os() { return win32::g_table; }
