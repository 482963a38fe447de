// The expectations of harness.h, built on wt::fail(): the runner's own in
// vorn_wine_tests.exe, the running test's in a GoogleTest program.
#include "harness.h"

#include <windows.h>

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

bool expect_eq(const char *what, unsigned long expected, unsigned long seen) {
    if (expected == seen) return true;
    fail("%s: expected %lu (0x%lx), seen %lu (0x%lx)", what, expected, expected, seen, seen);
    return false;
}

bool expect_ne(const char *what, unsigned long unwanted, unsigned long seen) {
    if (unwanted != seen) return true;
    fail("%s: expected anything but %lu (0x%lx), seen it", what, unwanted, unwanted);
    return false;
}

bool expect_eq(const char *what, const void *expected, const void *seen) {
    if (expected == seen) return true;
    fail("%s: expected %p, seen %p", what, expected, seen);
    return false;
}

bool expect_ne(const char *what, const void *unwanted, const void *seen) {
    if (unwanted != seen) return true;
    fail("%s: expected anything but %p, seen it", what, unwanted);
    return false;
}

bool expect_at_least(const char *what, unsigned long bound, unsigned long seen) {
    if (seen >= bound) return true;
    fail("%s: expected at least %lu, seen %lu", what, bound, seen);
    return false;
}

bool expect_true(const char *what, bool held) {
    if (held) return true;
    fail("%s: expected true, seen false", what);
    return false;
}

bool expect_str(const char *what, const std::string &expected, const std::string &seen) {
    if (expected == seen) return true;
    fail("%s: expected \"%s\", seen \"%s\"", what, printable(expected).c_str(), printable(seen).c_str());
    return false;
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
