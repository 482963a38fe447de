// FUZZ_CHECK: a broken invariant prints what broke and aborts, so that
// libFuzzer reports the input.
#ifndef VORN_FUZZ_FUZZ_INVARIANT_H
#define VORN_FUZZ_FUZZ_INVARIANT_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...) \
    do { \
        if (!(cond)) { \
            std::fprintf(stderr, "\ninvariant broken at %s:%d: %s\n  ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__); \
            std::fputc('\n', stderr); \
            std::abort(); \
        } \
    } while (0)

#endif
