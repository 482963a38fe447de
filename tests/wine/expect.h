// What the Wine groups' helpers report through: a failure of the running
// test, a byte-string comparison that shows the first difference (not the
// whole of a long job), and a stopwatch.
#ifndef VORN_TESTS_WINE_EXPECT_H
#define VORN_TESTS_WINE_EXPECT_H

#include <string>

namespace wt {

// Records a failure of the running test; printf-style message.
void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether seen is expected; a failure names the first offset they differ at.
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

} // namespace wt

#endif
