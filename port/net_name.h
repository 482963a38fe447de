// Network printer names: "TCP:host[:port]", and the target they name.
#ifndef VORN_PORT_NET_NAME_H
#define VORN_PORT_NET_NAME_H

#include "port/win_types.h"

namespace vorn {

struct NetTarget {
    char host[254]; // a DNS name (at most 253 characters), an IPv4 address, or an IPv6 address without brackets
    char port[6];   // 1 to 65535, in decimal
};

// Parses "TCP:host[:port]" (the prefix in any case): host an IPv4 address,
// an IPv6 address in brackets or a DNS name; port 1 to 65535 in at most
// five digits, 9100 when left out. False for any other text.
bool parse_tcp_name(const char *name, NetTarget *out);

// The target of a host as the port monitor stores it (no brackets) and a
// port number (0: 9100). False when either is not valid.
bool make_target(const char *host, DWORD port, NetTarget *out);

} // namespace vorn

#endif
