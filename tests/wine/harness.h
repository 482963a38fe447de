// A minimal test harness: named cases, expectations that print what was
// expected and what was seen, and one summary line at the end.
#ifndef VORN_TESTS_WINE_HARNESS_H
#define VORN_TESTS_WINE_HARNESS_H

#include <cstddef>
#include <functional>
#include <string>

namespace wt {

// Runs body as one case. The case fails when any expectation inside failed.
void run_case(const std::string &name, const std::function<void()> &body);

// Records a failure of the current case; printf-style message.
void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Each returns whether it held, so that a case can stop early.
bool expect_eq(const char *what, unsigned long expected, unsigned long seen);
bool expect_ne(const char *what, unsigned long unwanted, unsigned long seen);
// Handles and pointers, whole: on 64-bit Windows they are wider than a long.
bool expect_eq(const char *what, const void *expected, const void *seen);
bool expect_ne(const char *what, const void *unwanted, const void *seen);
bool expect_at_least(const char *what, unsigned long bound, unsigned long seen);
bool expect_true(const char *what, bool held);
bool expect_str(const char *what, const std::string &expected, const std::string &seen);
bool expect_bytes(const char *what, const std::string &expected, const std::string &seen);

// Elapsed milliseconds from the performance counter. (GetTickCount under
// Wine moves in steps of about 16 ms: a 1000 ms pause can read as 985.)
class Stopwatch {
  public:
    Stopwatch();
    unsigned long ms() const;

  private:
    long long start_;
};

// Prints "wine: N passed, M failed"; returns
// the process exit code (0 when none failed).
int finish();

} // namespace wt

#endif
