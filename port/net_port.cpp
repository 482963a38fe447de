// Network printers on raw TCP (port/net_port.h).
//
// Open: the name's host is looked up, and its addresses tried in turn
// until one connects, the connects all within CONNECT_WAIT_MS. The socket sends small
// writes at once (TCP_NODELAY), keeps its send buffer to about one write
// request, so that a count is what has gone towards the printer, and finds
// a printer that vanished by keep-alive (a probe after 10 s idle, then every
// 4 s, 4 unanswered: 26 s) or, with data unacknowledged, after 30 s of
// retransmission.
// Write: requests of at most WRITE_CHUNK_BYTES, each given WRITE_WAIT_MS;
// a request that has not gone within its time ends the write with 1460 and
// the bytes that went; a broken connection with 1167.
// Read: what the printer sent, at most wait_ms for the first byte; 1460 when
// nothing came, 1167 at once once the printer closed or reset the connection.
// Close: ends the calls in flight on the port (within close_poll_ms), sends
// the printer a FIN behind every byte counted, and waits (reading and
// dropping what the printer still sends) until the printer has closed its
// side, which it does once it has received everything, or WRITE_WAIT_MS
// have passed; then releases the socket.
// Ending the requests (net_end_calls): the calls in flight then end as at a
// close (within close_poll_ms, 995 and their count); the port stays open.
#include "port/net_port.h"

#include "platform/platform.h"
#include "port/net_name.h"
#include "protocol/port_names.h"
#include "port/port_api.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn {

using protocol::has_prefix;

struct NetPort {
    SOCKET socket = INVALID_SOCKET;
    std::atomic<bool> closing{false};
    std::atomic<unsigned> ends{0}; // net_end_calls made on the port so far
    std::atomic<int> users{0};
};

namespace {

// Longest slice of a wait, so that a call in flight sees a close.
constexpr DWORD close_poll_ms = 50;

// A write or read in flight on a port: ended by the port's close, or by a
// net_end_calls made after the call began.
class Call {
  public:
    explicit Call(const NetPort &port) : port_(port), ends_(port.ends.load(std::memory_order_acquire)) {}
    bool ended() const {
        return port_.closing.load(std::memory_order_acquire) || port_.ends.load(std::memory_order_acquire) != ends_;
    }

  private:
    const NetPort &port_;
    unsigned ends_;
};
constexpr int send_buffer_bytes = WRITE_CHUNK_BYTES;
constexpr int keepalive_idle_s = 10, keepalive_interval_s = 4, keepalive_probes = 4;
constexpr int windows_probe_interval_s = 2;
constexpr int give_up_s = 30;

struct Ports {
    std::mutex mu;
    std::map<HANDLE, std::shared_ptr<NetPort>> open;
};
Ports &ports() {
    static Ports *p = new Ports; // never destroyed: calls may come until exit
    return *p;
}

void start_sockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        os().WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Waits until the socket is ready for events, up to ms, in slices that look
// at whether the call was ended (call may be null: nothing to look at). True
// when ready or failed (the next call reports how), false when the time ran
// out or the call was ended. *failed (if given) says whether the wait itself
// failed.
bool wait_ready(const Call *call, SOCKET s, short events, DWORD ms, bool *failed = nullptr) {
    PlatformOps &p = os();
    DWORD start = p.GetTickCount();
    for (;;) {
        if (call && call->ended()) return false;
        DWORD spent = p.GetTickCount() - start;
        if (spent >= ms) return false;
        DWORD slice = ms - spent;
        if (call && slice > close_poll_ms) slice = close_poll_ms;
        WSAPOLLFD fd = {s, events, 0};
        int r = p.WSAPoll(&fd, 1, INT(slice));
        if (r > 0) return true;
        if (r < 0) { // the call on the socket says what failed
            if (failed) *failed = true;
            return true;
        }
    }
}

template <class T> void set_option(SOCKET s, int level, int name, T value) {
    os().setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value);
}

void set_printer_options(SOCKET s) {
    set_option<int>(s, SOL_SOCKET, SO_SNDBUF, send_buffer_bytes);
    set_option<int>(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_option<int>(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    // The idle time and interval where no option sets them (Windows before
    // 10, Wine): with the 10 probes such a system sends, idle + 10 x 2 s.
    tcp_keepalive times = {1, ULONG(keepalive_idle_s * 1000), ULONG(windows_probe_interval_s * 1000)};
    DWORD returned = 0;
    os().WSAIoctl(s, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr, nullptr);
    set_option<int>(s, IPPROTO_TCP, VORN_TCP_KEEPIDLE, keepalive_idle_s);
    set_option<int>(s, IPPROTO_TCP, VORN_TCP_KEEPINTVL, keepalive_interval_s);
    set_option<int>(s, IPPROTO_TCP, VORN_TCP_KEEPCNT, keepalive_probes);
    set_option<int>(s, IPPROTO_TCP, VORN_TCP_GIVE_UP, give_up_s * VORN_TCP_GIVE_UP_SCALE);
}

// A connected socket to one address within ms, or INVALID_SOCKET.
SOCKET connect_within(const ADDRINFOA *a, DWORD ms) {
    PlatformOps &p = os();
    SOCKET s = p.socket(a->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    set_printer_options(s);
    u_long nonblocking = 1;
    bool made = p.ioctlsocket(s, FIONBIO, &nonblocking) == 0;
    if (made && p.connect(s, a->ai_addr, int(a->ai_addrlen)) != 0) {
        // A failed wait says nothing of the connection (SO_ERROR reads 0
        // while it is still being made): the connect failed.
        bool poll_failed = false;
        made = p.WSAGetLastError() == WSAEWOULDBLOCK && wait_ready(nullptr, s, POLLWRNORM, ms, &poll_failed) &&
               !poll_failed;
        int error = -1;
        int len = sizeof error;
        made = made && p.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len) == 0 && error == 0;
    }
    if (!made) {
        p.closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET connect_to(const NetTarget &t) {
    PlatformOps &p = os();
    start_sockets();
    ADDRINFOA hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (std::strchr(t.host, ':') ? AI_NUMERICHOST : 0);
    PADDRINFOA list = nullptr;
    if (p.getaddrinfo(t.host, t.port, &hints, &list) != 0) return INVALID_SOCKET;
    DWORD start = p.GetTickCount();
    SOCKET s = INVALID_SOCKET;
    for (const ADDRINFOA *a = list; a && s == INVALID_SOCKET; a = a->ai_next) {
        DWORD spent = p.GetTickCount() - start;
        if (spent >= CONNECT_WAIT_MS) break;
        s = connect_within(a, CONNECT_WAIT_MS - spent);
    }
    p.freeaddrinfo(list);
    return s;
}

// A text value of an open key, NUL-terminated within out.
bool read_text(HKEY key, const char *name, char *out, DWORD size) {
    DWORD type = 0, got = size - 1;
    if (os().RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(out), &got) != ERROR_SUCCESS ||
        type != REG_SZ || got > size - 1)
        return false;
    out[got] = '\0'; // a stored value need not end in a NUL
    return true;
}

// DWORD value, or fallback when missing or not a DWORD.
DWORD read_number(HKEY key, const char *name, DWORD fallback) {
    DWORD type = 0, value = 0, got = sizeof value;
    if (os().RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &got) != ERROR_SUCCESS ||
        type != REG_DWORD || got != sizeof value)
        return fallback;
    return value;
}

enum class Monitor { NoSuchPort, Port, Refused };

// The target of a port of the TCP/IP port monitor: its key's HostName, else
// IPAddress, and PortNumber; an LPR port (Protocol 2) is refused.
Monitor monitor_target(const char *name, NetTarget *out) {
    size_t len = std::strlen(name);
    // A key name has no backslash: it would name another key.
    if (len == 0 || len > PORT_NAME_MAX || std::strchr(name, '\\')) return Monitor::NoSuchPort;
    char path[sizeof protocol::MONITOR_PORTS_KEY + PORT_NAME_MAX + 1];
    std::memcpy(path, protocol::MONITOR_PORTS_KEY, sizeof protocol::MONITOR_PORTS_KEY - 1);
    std::memcpy(path + sizeof protocol::MONITOR_PORTS_KEY - 1, name, len + 1);
    PlatformOps &p = os();
    HKEY key = nullptr;
    if (p.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return Monitor::NoSuchPort;
    char host[sizeof(NetTarget::host)] = "";
    if (!read_text(key, protocol::VALUE_HOST_NAME, host, sizeof host) || !host[0]) {
        if (!read_text(key, protocol::VALUE_IP_ADDRESS, host, sizeof host)) host[0] = '\0';
    }
    DWORD port = read_number(key, protocol::VALUE_PORT_NUMBER, 0);
    DWORD protocol = read_number(key, protocol::VALUE_PROTOCOL, protocol::PROTOCOL_RAW);
    p.RegCloseKey(key);
    if (protocol != protocol::PROTOCOL_RAW || !make_target(host, port, out)) return Monitor::Refused;
    return Monitor::Port;
}

bool device_prefixed(const char *name) {
    return has_prefix(name, "COM") || has_prefix(name, "LPT") || has_prefix(name, "USB") || has_prefix(name, "IRDA");
}

DWORD connection_error(int code) { return code == WSAEFAULT ? ERROR_NOACCESS : ERROR_DEVICE_NOT_CONNECTED; }

} // namespace

NetOpen open_network_port(const char *name, HANDLE *handle) {
    NetTarget target;
    bool named; // a target to connect to
    if (has_prefix(name, "TCP:")) {
        named = parse_tcp_name(name, &target);
    } else {
        Monitor m = monitor_target(name, &target);
        if (m == Monitor::NoSuchPort) return NetOpen::NotNetwork;
        named = m == Monitor::Port;
    }
    SOCKET s = named ? connect_to(target) : INVALID_SOCKET;
    if (s == INVALID_SOCKET) {
        os().SetLastError(ERROR_UNKNOWN_PORT);
        return NetOpen::Failed;
    }
    auto port = std::make_shared<NetPort>();
    port->socket = s;
    HANDLE h = reinterpret_cast<HANDLE>(s);
    {
        std::lock_guard<std::mutex> lock(ports().mu);
        ports().open[h] = std::move(port);
    }
    *handle = h;
    return NetOpen::Opened;
}

NetUse::NetUse(HANDLE handle) {
    std::lock_guard<std::mutex> lock(ports().mu);
    auto it = ports().open.find(handle);
    if (it == ports().open.end()) return;
    port_ = it->second; // kept while the use lasts, though the close drops its entry
    port_->users.fetch_add(1, std::memory_order_acq_rel);
}

NetUse::~NetUse() {
    if (port_) port_->users.fetch_sub(1, std::memory_order_acq_rel);
}

bool may_name_network_port(const char *name) { return *name && !device_prefixed(name); }

DWORD net_connection_state(NetPort &port) {
    PlatformOps &p = os();
    // Once closing the socket is the close's (draining) or gone, its value
    // perhaps another's.
    if (port.closing.load(std::memory_order_acquire)) return ERROR_DEVICE_NOT_CONNECTED;
    char next;
    int n = p.recv(port.socket, &next, 1, MSG_PEEK);
    if (n > 0 || (n < 0 && p.WSAGetLastError() == WSAEWOULDBLOCK)) return 0;
    return ERROR_DEVICE_NOT_CONNECTED;
}

bool is_network_port(HANDLE handle) {
    std::lock_guard<std::mutex> lock(ports().mu);
    return ports().open.count(handle) != 0;
}

DWORD net_write(NetPort &port, const BYTE *data, LONG length, DWORD *count) {
    PlatformOps &p = os();
    if (port.closing.load(std::memory_order_acquire)) { // a close has begun
        if (count) *count = 0;
        return ERROR_INVALID_HANDLE;
    }
    Call call(port);
    DWORD total = 0, status = length < 0 ? ERROR_GEN_FAILURE : 0;
    while (status == 0 && LONG(total) < length) {
        DWORD chunk = DWORD(length) - total < WRITE_CHUNK_BYTES ? DWORD(length) - total : DWORD(WRITE_CHUNK_BYTES);
        DWORD sent = 0, start = p.GetTickCount();
        while (status == 0 && sent < chunk) {
            if (call.ended()) {
                status = ERROR_OPERATION_ABORTED;
                break;
            }
            int n = p.send(port.socket, reinterpret_cast<const char *>(data + total + sent), int(chunk - sent), 0);
            if (n > 0) {
                sent += DWORD(n) < chunk - sent ? DWORD(n) : chunk - sent;
                continue;
            }
            int code = p.WSAGetLastError();
            if (n == 0 || code != WSAEWOULDBLOCK) {
                status = connection_error(code);
                break;
            }
            DWORD spent = p.GetTickCount() - start;
            if (spent >= WRITE_WAIT_MS) status = ERROR_TIMEOUT;
            else wait_ready(&call, port.socket, POLLWRNORM, WRITE_WAIT_MS - spent);
        }
        total += sent;
    }
    if (count) *count = total;
    return status;
}

DWORD net_read(NetPort &port, void *buffer, DWORD size, DWORD *count, DWORD wait_ms) {
    PlatformOps &p = os();
    if (port.closing.load(std::memory_order_acquire)) return ERROR_INVALID_HANDLE; // a close has begun
    if (size == 0) return 0;
    Call call(port);
    int want = size > INT_MAX ? INT_MAX : int(size);
    DWORD start = p.GetTickCount();
    for (;;) {
        if (call.ended()) return ERROR_OPERATION_ABORTED;
        int n = p.recv(port.socket, static_cast<char *>(buffer), want, 0);
        if (n > 0) {
            if (count) *count = DWORD(n);
            return 0;
        }
        if (n == 0) return ERROR_DEVICE_NOT_CONNECTED; // the printer closed its end
        int code = p.WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return connection_error(code);
        DWORD spent = p.GetTickCount() - start;
        if (spent >= wait_ms) return ERROR_TIMEOUT;
        wait_ready(&call, port.socket, POLLRDNORM, wait_ms - spent);
    }
}

void net_end_calls(NetPort &port) { port.ends.fetch_add(1, std::memory_order_acq_rel); }

bool net_close(HANDLE handle) {
    PlatformOps &p = os();
    std::shared_ptr<NetPort> port;
    {
        std::lock_guard<std::mutex> lock(ports().mu);
        auto it = ports().open.find(handle);
        if (it == ports().open.end()) return false;
        port = it->second;
        if (port->closing.exchange(true, std::memory_order_acq_rel)) return true; // another thread closes it
    }
    // Calls in flight see the close within a slice of their wait.
    while (port->users.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    SOCKET s = port->socket;
    p.shutdown(s, VORN_SHUTDOWN_SEND);
    DWORD start = p.GetTickCount();
    for (;;) {
        char dropped[256];
        int n = p.recv(s, dropped, sizeof dropped, 0);
        if (n > 0) continue;
        if (n == 0 || p.WSAGetLastError() != WSAEWOULDBLOCK) break; // the printer closed, or reset
        DWORD spent = p.GetTickCount() - start;
        if (spent >= WRITE_WAIT_MS || !wait_ready(nullptr, s, POLLRDNORM, WRITE_WAIT_MS - spent)) break;
    }
    p.closesocket(s);
    std::lock_guard<std::mutex> lock(ports().mu);
    auto it = ports().open.find(handle);
    if (it != ports().open.end() && it->second == port) ports().open.erase(it); // not a new socket of the same value
    return true;
}

} // namespace vorn
