// The read behind PMReadPort, with the time a pending request is given as
// an argument; for port functions that need a shorter wait than 2000 ms.
#ifndef VORN_PORT_TRANSFER_H
#define VORN_PORT_TRANSFER_H

#include "platform/win_defs.h"

namespace vorn {

// PMReadPort's contract, with wait_ms in place of READ_WAIT_MS.
DWORD read_port(HANDLE handle, void *buffer, DWORD size, DWORD *count, DWORD wait_ms);

} // namespace vorn

#endif
