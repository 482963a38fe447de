// The simulator's platform table.
#include "platform/sim/world.h"

namespace vorn::sim {
namespace detail {

const PlatformOps sim_ops = {VORN_PLATFORM_SLOTS(VORN_SLOT_ENTRY)};

PlatformOps g_table = sim_ops;

} // namespace detail

const PlatformOps &table() { return detail::sim_ops; }

} // namespace vorn::sim

vorn::PlatformOps &vorn::os() { return sim::detail::g_table; }
