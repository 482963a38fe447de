#include "expect.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace wt {
namespace {

std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

} // namespace

// The far-end helpers (peer.cpp) and the export calls (api.cpp) report
// through fail(); in a GoogleTest program a failure belongs to the running
// test.
void fail(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ADD_FAILURE() << text;
}

bool expect_bytes(const char *what, const std::string &expected, const std::string &seen) {
    if (expected == seen) return true;
    size_t at = 0;
    while (at < expected.size() && at < seen.size() && expected[at] == seen[at]) at++;
    auto around = [at](const std::string &s) { return printable(s.substr(at, 16)); };
    fail("%s: expected %u bytes, seen %u; first difference at offset %u: expected \"%s\", seen \"%s\"", what,
         unsigned(expected.size()), unsigned(seen.size()), unsigned(at), around(expected).c_str(),
         around(seen).c_str());
    return false;
}

Stopwatch::Stopwatch() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    start_ = now.QuadPart;
}

unsigned long Stopwatch::ms() const {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<unsigned long>((now.QuadPart - start_) * 1000 / frequency.QuadPart);
}

} // namespace wt
