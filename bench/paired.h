// Paired comparison for the on-demand benchmarks (host, Wine and JVM).
//
// Two sides doing the same work are run in pairs, one right after the
// other; which goes first swaps from pair to pair. A change in the machine's
// speed (clock scaling, other load) then falls on both sides of a pair alike,
// and whatever the first or the second run of a pair gains or loses falls on
// each side half the time. The figure is the median of the pairs' ratios
// a/b, reported with its spread: the interquartile range and the extremes.
#ifndef VORN_BENCH_PAIRED_H
#define VORN_BENCH_PAIRED_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace vorn::bench {

using Clock = std::chrono::steady_clock;

inline double ns_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Busy-waits until the time since t0 has grown by `fraction` of itself, so
// that a run timed from t0 is that much slower: the self-check's known
// difference, proportional to the run's own time.
inline void stretch(Clock::time_point t0, double fraction) {
    if (fraction <= 0) return;
    auto target = t0 + std::chrono::duration_cast<Clock::duration>((Clock::now() - t0) * (1.0 + fraction));
    while (Clock::now() < target) {
    }
}

// Busy-waits ns nanoseconds: the self-check's known, fixed difference.
inline void delay(double ns) {
    if (ns <= 0) return;
    auto t0 = Clock::now();
    while (ns_since(t0) < ns) {
    }
}

struct Spread {
    size_t count = 0;
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
};

// Quantile q of sorted values, interpolated between neighbours.
inline double quantile(const std::vector<double> &sorted, double q) {
    if (sorted.empty()) return 0;
    double at = q * double(sorted.size() - 1);
    size_t lo = size_t(at);
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (at - double(lo));
}

inline Spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    Spread s;
    s.count = values.size();
    if (values.empty()) return s;
    s.median = quantile(values, 0.5);
    s.q1 = quantile(values, 0.25);
    s.q3 = quantile(values, 0.75);
    s.min = values.front();
    s.max = values.back();
    return s;
}

struct Comparison {
    Spread ratio;    // a's time over b's, per pair
    double a_ns = 0; // median time of one run of a
    double b_ns = 0; // and of b
};

// Runs `warmup` pairs that are not counted, then `pairs` counted ones. a()
// and b() each do one run of their side and return its time in ns; they time
// only the work compared, and keep set-up (a fresh world, a new pipe) out of
// it. In a pair each side runs `reps` times, the two taking turns, a first
// in even pairs and b first in odd ones; a side's time in the pair is the
// quickest of its runs, since interference (an interrupt, another process)
// only ever adds time.
template <class A, class B> Comparison compare(int pairs, int warmup, int reps, A &&a, B &&b) {
    std::vector<double> ratios, as, bs;
    for (int i = -warmup; i < pairs; i++) {
        double ta = 1e300, tb = 1e300;
        for (int r = 0; r < reps; r++) {
            if (i % 2 == 0) {
                ta = std::min(ta, a());
                tb = std::min(tb, b());
            } else {
                tb = std::min(tb, b());
                ta = std::min(ta, a());
            }
        }
        if (i < 0) continue;
        ratios.push_back(ta / tb);
        as.push_back(ta);
        bs.push_back(tb);
    }
    return {spread_of(ratios), spread_of(as).median, spread_of(bs).median};
}

// One line: "what: a/b median 1.0123 (IQR 1.0101..1.0150 = 0.48%, min..max
// 0.9900..1.0500, 200 pairs); a 2.431 ms, b 2.401 ms". The IQR's width is
// given relative to the median. Times are divided by `unit_ns` ("ms": 1e6).
inline void print(const char *what, const char *a, const char *b, const Comparison &c, double unit_ns,
                  const char *unit) {
    const Spread &r = c.ratio;
    std::printf("%s: %s/%s median %.4f (IQR %.4f..%.4f = %.2f%%, min..max %.4f..%.4f, %zu pairs); "
                "%s %.3f %s, %s %.3f %s\n",
                what, a, b, r.median, r.q1, r.q3, r.median ? 100.0 * (r.q3 - r.q1) / r.median : 0.0, r.min, r.max,
                r.count, a, c.a_ns / unit_ns, unit, b, c.b_ns / unit_ns, unit);
}

// The self-check's verdict: how far the median moved when side b was made
// `fraction` slower, against the IQR width of the slowed run.
inline void print_shift(const char *what, const char *b, const Comparison &plain, const Comparison &slowed,
                        double fraction) {
    double moved = plain.ratio.median / slowed.ratio.median - 1.0;
    const Spread &r = slowed.ratio;
    std::printf("%s: %s made %.1f%% slower moved the median ratio by %.2f%% (IQR width %.2f%%, %zu pairs)\n", what, b,
                100.0 * fraction, 100.0 * moved, r.median ? 100.0 * (r.q3 - r.q1) / r.median : 0.0, r.count);
}

// The self-check's verdict for a fixed delay added to each run of side b:
// the median ratio a/b should fall by about delay/(b + delay). It moved by
// it when it fell by at least half of that and by more than half the IQR's
// width; otherwise the benchmark could not have seen a change that large.
inline bool print_delay_shift(const char *what, const char *b, const Comparison &plain, const Comparison &slowed,
                              double delay_ns) {
    double expected = delay_ns / (plain.b_ns + delay_ns);
    double moved = 1.0 - slowed.ratio.median / plain.ratio.median;
    double iqr = plain.ratio.median ? (plain.ratio.q3 - plain.ratio.q1) / plain.ratio.median : 0.0;
    bool seen = moved >= expected / 2 && moved > iqr / 2;
    std::printf("%s: %.1f us added to %s moved the median ratio by %.2f%% (expected %.2f%%, IQR width %.2f%%): %s\n",
                what, delay_ns / 1000.0, b, 100.0 * moved, 100.0 * expected, 100.0 * iqr, seen ? "moved" : "NOT MOVED");
    return seen;
}

} // namespace vorn::bench

#endif
