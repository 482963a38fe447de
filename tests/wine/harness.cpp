#include "harness.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace wt {
namespace {

int g_passed = 0;
int g_failed = 0;
std::string g_case;
bool g_case_failed = false;

} // namespace

void run_case(const std::string &name, const std::function<void()> &body) {
    g_case = name;
    g_case_failed = false;
    body();
    if (g_case_failed) {
        g_failed++;
    } else {
        g_passed++;
        std::printf("ok   %s\n", name.c_str());
    }
    // An empty name marks that no case is running, which fail() tests.
    g_case.clear();
}

void fail(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("FAIL %s: %s\n", g_case.empty() ? "(outside a case)" : g_case.c_str(), text);
    // No run_case() will count this failure later, so it is counted here.
    if (g_case.empty()) g_failed++;
    g_case_failed = true;
}

int finish() {
    std::printf("wine: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}

} // namespace wt
