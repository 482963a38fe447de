// Port calls for the library's own layers, beside the exports: the read
// behind PMReadPort with the time a pending request is given as an argument
// (for port functions that need a shorter wait than 2000 ms), the end of
// the requests in flight, and the status answers a port still owes.
#ifndef VORN_PORT_TRANSFER_H
#define VORN_PORT_TRANSFER_H

#include "platform/win_defs.h"

namespace vorn {

// PMReadPort's contract, with wait_ms in place of READ_WAIT_MS.
DWORD read_port(HANDLE handle, void *buffer, DWORD size, DWORD *count, DWORD wait_ms);

// Ends the requests in flight on the port, on every thread, soon, each with
// 995 and the bytes it moved: a network port's writes and reads, else by
// CancelIoEx. The port stays open.
void end_requests(HANDLE handle);

// Forgets the status answers a query on port gave up on (PMClosePort: the
// handle's value may name another port later).
void forget_owed_answers(HANDLE port);

} // namespace vorn

#endif
