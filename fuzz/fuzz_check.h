// Invariant checks for the fuzz targets: a broken one prints what broke and
// aborts, so that libFuzzer reports the input.
#ifndef VORN_FUZZ_FUZZ_CHECK_H
#define VORN_FUZZ_FUZZ_CHECK_H

#include "fuzz_invariant.h"
#include "platform/sim/sim.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn::fuzz {

// What every call must leave behind: nothing running, no misuse seen.
inline void check_world(const char *after) {
    FUZZ_CHECK(sim::unfinished_requests() == 0, "after %s: %zu requests left running", after,
               sim::unfinished_requests());
    FUZZ_CHECK(sim::stale_handle_calls() == 0, "after %s: a call named a closed handle", after);
    auto v = sim::violations();
    FUZZ_CHECK(v.empty(), "after %s: %s", after, v.empty() ? "" : v.front().c_str());
}

// Nothing the library holds for the length of one call is left held (a
// port may be, on purpose).
inline void check_released(const char *after) {
    auto held = sim::held(false);
    FUZZ_CHECK(held.empty(), "after %s: %s left held", after, held.empty() ? "" : held.front().c_str());
    check_world(after);
}

} // namespace vorn::fuzz

#endif
