#include "common.h"

#include "system.h"

#include "protocol/port_names.h"

#include <cstdio>

namespace vorncomm {

const char *const kExitCodeHelp =
    "Exit codes:\n"
    "  0  done; the printer reports no problem\n"
    "  1  usage: bad option or argument, unknown port kind\n"
    "  2  the port or the input file does not open\n"
    "  3  transfer failed or partial, a setting not applied, or no answer from the printer\n"
    "  4  the printer reports a problem (paper end, cover open, offline, error)\n"
    "  130  interrupted (Ctrl-C)\n";

#ifdef _WIN32
const char *const kPortNames = "COMn, LPTn, IRDA, USBnnn, TCP:host[:port] or a TCP/IP port's name";
#else
const char *const kPortNames = "COMn, LPTn, IRDA, USBnnn, TCP:host[:port] or a network port's name";
#endif

// The prefixes the DLL tells ports apart by.
PortKind port_kind(const std::string &name) {
    using vorn::protocol::has_prefix;
    if (has_prefix(name.c_str(), "IRDA")) return PortKind::Irda;
    if (has_prefix(name.c_str(), "USB")) return PortKind::Usb;
    if (has_prefix(name.c_str(), "LPT")) return PortKind::Lpt;
    if (has_prefix(name.c_str(), "COM")) return PortKind::Com;
    return name.empty() ? PortKind::Unknown : PortKind::Network;
}

const char *port_kind_name(PortKind kind) {
    switch (kind) {
    case PortKind::Com: return "serial";
    case PortKind::Lpt: return "parallel";
    case PortKind::Irda: return "infrared";
    case PortKind::Usb: return "USB";
    case PortKind::Network: return "network";
    default: return "unknown";
    }
}

std::string describe_error(DWORD code) {
    std::string message = system_message(code);
    return message.empty() ? std::to_string(code) : std::to_string(code) + " (" + message + ")";
}

namespace {

// The hint an unknown name gets: on Linux the port map says which names lead anywhere.
#ifdef _WIN32
const char *const kUnknownNameHint = "";
#else
const char *const kUnknownNameHint = "; vorncomm ports shows the port map";
#endif

// A name the library takes for no port: an empty one, or a network name that
// no port has.
bool unknown_kind(const std::string &name, int *exit_code) {
    std::fprintf(stderr, "vorncomm: unknown port kind: %s (expected %s%s)\n", name.c_str(), kPortNames,
                 kUnknownNameHint);
    *exit_code = EXIT_USAGE;
    return false;
}

} // namespace

bool open_port(const std::string &name, HANDLE *handle, int *exit_code) {
    if (port_kind(name) == PortKind::Unknown) return unknown_kind(name, exit_code);
    clear_last_error();
    if (!PMOpenPort(name.c_str(), handle)) {
        DWORD code = last_error();
        // A network name that no port has fails without a last-error: none the library knows.
        if (port_kind(name) == PortKind::Network && !vorn::protocol::has_prefix(name.c_str(), "TCP:") && code == 0)
            return unknown_kind(name, exit_code);
        // Every other failed open sets a last-error.
        std::fprintf(stderr, "vorncomm: cannot open %s: last-error %s\n", name.c_str(), describe_error(code).c_str());
        *exit_code = EXIT_NO_OPEN;
        return false;
    }
    return true;
}

std::string hex_bytes(const std::string &bytes) {
    std::string out;
    char two[4];
    // The unsigned type matters: a byte such as 0x9c held in a signed char would widen to ffffff9c
    // and no longer fit two digits.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        if (!out.empty()) out += ' ';
        out += two;
    }
    return out;
}

} // namespace vorncomm
