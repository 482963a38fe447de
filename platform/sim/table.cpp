// The simulator's platform table, with the recording layer over it.
#include "platform/sim/world.h"

namespace vorn::sim {
namespace detail {

const PlatformOps sim_ops = {VORN_PLATFORM_SLOTS(VORN_SLOT_ENTRY)};

PlatformOps g_table = sim_ops;

// Calls are recorded from the first, before any test's reset().
const struct Layer {
    Layer() { record::install(sim_ops, hooks); }
} g_layer;

} // namespace detail

const PlatformOps &table() { return detail::sim_ops; }

} // namespace vorn::sim

vorn::PlatformOps &vorn::os() { return sim::detail::g_table; }
