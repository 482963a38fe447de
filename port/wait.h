// Waiting for a request's event, shared by the read and the write.
#ifndef VORN_PORT_WAIT_H
#define VORN_PORT_WAIT_H

#include "platform/win_types.h"

namespace vorn {

// Waits up to ms on event: 0 when signalled, ERROR_TIMEOUT (1460) when the
// time ran out, any other result of the wait unchanged (WAIT_FAILED).
DWORD WaitWithTimeout(HANDLE event, DWORD ms);

} // namespace vorn

#endif
