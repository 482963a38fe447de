// The platform table filled with the posix backend's slots.
#include "platform/posix/posix.h"

namespace vorn::posix {
namespace {

PlatformOps g_table = {VORN_PLATFORM_SLOTS(VORN_SLOT_ENTRY)};

} // namespace
} // namespace vorn::posix

vorn::PlatformOps &vorn::os() { return posix::g_table; }
