// The far-end helpers (peer.cpp) and the export calls (api.cpp) report
// through wt::fail(); in a GoogleTest program a failure belongs to the
// running test.
#include "expect.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

void wt::fail(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ADD_FAILURE() << text;
}
