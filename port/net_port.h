// Network printers: a TCP connection as a port handle.
//
// PMOpenPort hands out the socket as the handle and records it here; the
// port functions ask here first whether a handle is a network port and
// then take the network path (net_port.cpp says how each behaves).
#ifndef VORN_PORT_NET_PORT_H
#define VORN_PORT_NET_PORT_H

#include "port/win_types.h"

#include <memory>

namespace vorn {

struct NetPort;

// Opens a network port by name: "TCP:host[:port]", else a port of the TCP/IP
// port monitor by its name; PMOpenPort asks only for a name without a device
// prefix. NotNetwork when the name is neither (nothing set); Failed with
// last-error 1796.
enum class NetOpen { NotNetwork, Opened, Failed };
NetOpen open_network_port(const char *name, HANDLE *handle);

// A use of a network port by one call: while it lasts the port's socket
// stays open and the port itself is kept, also past a close that ends
// meanwhile. Empty (false) when the handle is no network port.
class NetUse {
  public:
    explicit NetUse(HANDLE handle);
    ~NetUse();
    NetUse(const NetUse &) = delete;
    NetUse &operator=(const NetUse &) = delete;
    explicit operator bool() const { return port_ != nullptr; }
    NetPort &port() const { return *port_; }

  private:
    std::shared_ptr<NetPort> port_;
};

bool is_network_port(HANDLE handle);
// Whether a name may name a network port: none of the device prefixes.
bool may_name_network_port(const char *name);
// The connection of a network port, looked at without taking a byte: 0
// while it stands, ERROR_DEVICE_NOT_CONNECTED once the printer closed or
// reset it, or once the port's close has begun.
DWORD net_connection_state(NetPort &port);

// PMWritePort, PMReadPort (wait_ms for a read) and PMClosePort on a network
// port; arguments as checked by those functions. A write or read on a port
// whose close has begun fails with 6. net_close is false when the handle is
// no network port (then nothing was done).
DWORD net_write(NetPort &port, const BYTE *data, LONG length, DWORD *count);
DWORD net_read(NetPort &port, void *buffer, DWORD size, DWORD *count, DWORD wait_ms);
// Ends the writes and reads in flight on the port now, as a close does
// (995 and their count, within a slice of their wait); later calls go on.
void net_end_calls(NetPort &port);
bool net_close(HANDLE handle);

} // namespace vorn

#endif
