// Port names as the library and its port tool both read them: told apart by
// their first letters, compared without regard to ASCII case.
#ifndef VORN_PROTOCOL_PORT_NAMES_H
#define VORN_PROTOCOL_PORT_NAMES_H

#include <cstdint>

namespace vorn::protocol {

// A port of the spooler's TCP/IP port monitor: the key MONITOR_PORTS_KEY +
// its name under HKEY_LOCAL_MACHINE, with these values.
inline constexpr char MONITOR_PORTS_KEY[] =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Standard TCP/IP Port\\Ports\\";
inline constexpr char VALUE_HOST_NAME[] = "HostName";     // REG_SZ
inline constexpr char VALUE_IP_ADDRESS[] = "IPAddress";   // REG_SZ, where HostName is empty
inline constexpr char VALUE_PORT_NUMBER[] = "PortNumber"; // REG_DWORD
inline constexpr char VALUE_PROTOCOL[] = "Protocol";      // REG_DWORD: PROTOCOL_RAW, or 2 for LPR
inline constexpr std::uint32_t PROTOCOL_RAW = 1;
// A network printer's port when none is given.
inline constexpr std::uint32_t DEFAULT_PRINTER_PORT = 9100;

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// True when name begins with prefix, ignoring ASCII case.
inline bool has_prefix(const char *name, const char *prefix) {
    for (; *prefix; ++name, ++prefix)
        if (ascii_upper(*name) != ascii_upper(*prefix)) return false;
    return true;
}

} // namespace vorn::protocol

#endif
