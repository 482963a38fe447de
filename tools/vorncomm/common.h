// What the vorncomm subcommands share: exit codes, port names, opening a
// port with a clear error, the platform's messages, byte formatting.
#ifndef VORNCOMM_COMMON_H
#define VORNCOMM_COMMON_H

#include "port/port_api.h"

#include <cstdint>
#include <string>

namespace vorncomm {

// Exit codes, listed in --help.
enum Exit {
    EXIT_OK = 0,
    EXIT_USAGE = 1,         // bad option or argument, unknown port kind
    EXIT_NO_OPEN = 2,       // the port or the input file does not open
    EXIT_FAILED = 3,        // transfer failed or partial, a setting not applied, no answer
    EXIT_PROBLEM = 4,       // the printer reports a problem (paper end, cover open, offline, error)
    EXIT_INTERRUPTED = 130, // Ctrl-C
};

extern const char *const kExitCodeHelp;
// The names a port may have, for the help and the unknown-name message.
extern const char *const kPortNames;

// Network: TCP:host[:port], or any other name, which may be a port of the
// spooler's TCP/IP port monitor.
enum class PortKind { Unknown, Com, Lpt, Irda, Usb, Network };

// The kind of port a name opens, by its prefix (any case).
PortKind port_kind(const std::string &name);
const char *port_kind_name(PortKind kind);

// "CODE (message)" or "CODE" when the platform has no message.
std::string describe_error(DWORD code);

// Opens a port for a subcommand; on failure prints why to stderr and
// returns false with *exit_code set (usage for an unknown kind, cannot-open
// otherwise).
bool open_port(const std::string &name, HANDLE *handle, int *exit_code);

// "1b 40 0a" for the bytes.
std::string hex_bytes(const std::string &bytes);

} // namespace vorncomm

#endif
