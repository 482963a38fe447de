// Network printer names (port/net_name.h).
#include "port/net_name.h"

#include "protocol/port_names.h"

#include <cstdio>
#include <cstring>

namespace vorn {

using protocol::has_prefix;

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A DNS name or an IPv4 address: letters, digits, '-', '_' and '.'.
bool valid_plain_host(const char *host, size_t len) {
    if (len == 0 || len >= sizeof(NetTarget::host)) return false;
    for (size_t i = 0; i < len; i++)
        if (!is_alnum(host[i]) && host[i] != '-' && host[i] != '.' && host[i] != '_') return false;
    return true;
}

// An IPv6 address (the lookup checks it as a number): hex digits, ':' and
// '.', and a zone after '%' (letters, digits, '-', '_', '.').
bool valid_ipv6_host(const char *host, size_t len) {
    if (len < 2 || len >= sizeof(NetTarget::host) || !std::memchr(host, ':', len)) return false;
    bool zone = false;
    for (size_t i = 0; i < len; i++) {
        char c = host[i];
        if (c == '%' && !zone && i > 0 && i + 1 < len) {
            zone = true;
        } else if (zone ? !(is_alnum(c) || c == '-' || c == '_' || c == '.')
                        : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                            c == '.')) {
            return false;
        }
    }
    return true;
}

bool parse_port(const char *text, size_t len, DWORD *port) {
    if (len == 0 || len > 5) return false;
    DWORD n = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + DWORD(text[i] - '0');
    }
    if (n < 1 || n > 65535) return false;
    *port = n;
    return true;
}

void set_target(const char *host, size_t len, DWORD port, NetTarget *out) {
    std::memcpy(out->host, host, len);
    out->host[len] = '\0';
    std::snprintf(out->port, sizeof out->port, "%u", unsigned(port));
}

} // namespace

bool parse_tcp_name(const char *name, NetTarget *out) {
    if (!name || !has_prefix(name, "TCP:")) return false;
    const char *host = name + 4;
    const char *after; // what follows the host
    size_t host_len;
    bool ipv6 = host[0] == '[';
    if (ipv6) {
        const char *close = std::strchr(host, ']');
        if (!close) return false;
        host++;
        host_len = size_t(close - host);
        after = close + 1;
        if (!valid_ipv6_host(host, host_len)) return false;
    } else {
        after = host + std::strcspn(host, ":");
        host_len = size_t(after - host);
        if (!valid_plain_host(host, host_len)) return false;
    }
    DWORD port = protocol::DEFAULT_PRINTER_PORT;
    if (*after == ':') {
        if (!parse_port(after + 1, std::strlen(after + 1), &port)) return false;
    } else if (*after) {
        return false;
    }
    set_target(host, host_len, port, out);
    return true;
}

bool make_target(const char *host, DWORD port, NetTarget *out) {
    size_t len = std::strlen(host);
    if (!valid_plain_host(host, len) && !valid_ipv6_host(host, len)) return false;
    if (port == 0) port = protocol::DEFAULT_PRINTER_PORT;
    if (port > 65535) return false;
    set_target(host, len, port, out);
    return true;
}

} // namespace vorn
