// What vorncomm needs from the operating system besides the library, one
// file per platform: system_win32.cpp (the DLL's callers) and
// system_posix.cpp (the Linux library's).
#ifndef VORNCOMM_SYSTEM_H
#define VORNCOMM_SYSTEM_H

#include "port/port_api.h"

#include <string>

namespace vorncomm {

// The calling thread's last-error after a port function that sets it
// (GetLastError on Windows, PMGetLastError on Linux).
DWORD last_error();
void clear_last_error();
// The platform's message for an error code, without its line end; "" if
// it has none.
std::string system_message(DWORD code);

// Seconds since an arbitrary start, on a monotonic clock.
double now_seconds();
void sleep_ms(DWORD ms);

// After watch_interrupts(), interrupted() is true once Ctrl-C (or Ctrl-Break,
// or the console closing) came; the program then ends by itself.
void watch_interrupts();
bool interrupted();

bool stdout_is_console();
// Standard input without text-mode translation (CR LF, Ctrl-Z).
void binary_stdin();

// A serial port's time-outs as the port has them; false where they cannot
// be read back (not a serial port, or the Linux library).
bool read_timeouts(HANDLE port, COMMTIMEOUTS *t);

// Where a port of the spooler's TCP/IP port monitor leads, from its key
// ("host:port", with "(LPR, not supported)" for an LPR port); "" for any
// other port and on Linux, whose port map says it.
std::string network_target(const std::string &port);

} // namespace vorncomm

#endif
