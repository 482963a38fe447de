// The simulator's sockets and registry: connections to the network printers
// of sim.h in virtual time, and the keys of the TCP/IP port monitor.
//
// A socket goes Fresh -> Connecting (a non-blocking connect) -> Connected or
// Failed when its time comes. Bytes sent wait in `on_way` until the printer
// takes them; what the printer sends waits in its `input`. The library's
// FIN reaches the printer behind the last byte on the way; the printer then
// closes its side (recv gives 0). A send after the printer closed is lost
// and answered with a reset, as TCP does; later calls see the reset.
#include "platform/sim/world.h"
#include "protocol/port_names.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorn::sim::detail {

// Also what getsockopt reports for SO_SNDBUF until the caller sets it.
constexpr int default_send_buffer = 65536;

// Owned by its socket's Object. w().serving points at it without owning it, so closesocket takes
// that entry out before the object goes.
struct Connection {
    int family = AF_INET;
    bool nonblocking = false;
    enum State { Fresh, Connecting, Connected, Failed } state = Fresh;
    uint64_t due = 0; // Connecting: when it ends (never_ms: never)
    int error = 0;    // SO_ERROR, until read
    // Null before connect, and for an attempt that nothing answers. In state Connected it is set.
    NetPrinter *peer = nullptr;
    std::map<std::pair<int, int>, int> options;
    int send_buffer = default_send_buffer;
    bool reset_on_close = false; // SO_LINGER on with 0 s
    std::string on_way;          // sent, not yet taken by the printer
    // The virtual time up to which the printer's taking is accounted for; take moves it on.
    uint64_t taken_until = 0;
    bool shut = false;      // the library sent its FIN
    bool fin_taken = false; // the printer took it
    // After a close, recv still hands out the input left and then gives 0. After a reset it fails
    // at once, even with input left.
    bool peer_closed = false, peer_reset = false;
};

using emulation::fail_socket;

namespace {

// Null for an unknown handle and for one of another kind, which the slots answer with WSAENOTSOCK.
// The pointer is good only while the socket is open.
Connection *conn_of(SOCKET s) {
    Object *o = find(reinterpret_cast<HANDLE>(s), Kind::Socket);
    return o ? o->conn.get() : nullptr;
}

// A printer serves one connection, the last one made. An older socket to the same printer stays
// Connected but no longer gets input or has its bytes taken.
bool serves(const Connection &c) {
    auto it = w().serving.find(c.peer);
    return c.peer && it != w().serving.end() && it->second == &c;
}

// The address and port a sockaddr names, as text.
bool address_of(const sockaddr *a, int length, std::string *text, uint16_t *port) {
    char buf[INET6_ADDRSTRLEN] = "";
    // The length is checked before the cast, so a short address is never read as a full one. On
    // false the outputs are left alone.
    if (a->sa_family == AF_INET && length >= int(sizeof(sockaddr_in))) {
        auto *v4 = reinterpret_cast<const sockaddr_in *>(a);
        inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
        *port = ntohs(v4->sin_port);
    } else if (a->sa_family == AF_INET6 && length >= int(sizeof(sockaddr_in6))) {
        auto *v6 = reinterpret_cast<const sockaddr_in6 *>(a);
        inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
        *port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    *text = buf;
    return true;
}

void end_by_printer(Connection &c, bool reset) {
    if (reset) {
        c.peer_reset = true;
        // A reset loses the bytes still on the way. An orderly close keeps them in on_way, though
        // take no longer moves them.
        c.on_way.clear();
    } else {
        c.peer_closed = true;
    }
}

// What the printer does with the bytes on their way by now.
void take(Connection &c) {
    NetPrinter &p = *c.peer;
    uint64_t now = w().now;
    if (c.peer_closed || c.peer_reset || p.stalled || c.on_way.empty()) {
        // Idle or stalled time must earn no credit, or the printer would take a burst for it once
        // bytes flow again.
        c.taken_until = now;
    } else {
        // Example: at 10 bytes per ms with 3 ms since taken_until, 30 bytes can go. A rate of 0
        // means no limit, so all of them go at once.
        uint64_t can = p.take_bytes_per_ms ? (now - c.taken_until) * p.take_bytes_per_ms : c.on_way.size();
        size_t n = size_t(std::min<uint64_t>(can, c.on_way.size()));
        // end_after is a total over received: with 100 set and 80 received, at most 20 more are
        // taken. SIZE_MAX means no such end.
        if (p.end_after != SIZE_MAX)
            n = std::min(n, p.end_after > p.received.size() ? p.end_after - p.received.size() : 0);
        std::string taken = c.on_way.substr(0, n);
        c.on_way.erase(0, n);
        p.received += taken;
        if (p.respond && !taken.empty()) p.input += p.respond(taken);
        // While bytes remain, only the time paid for by n is used up: 30 bytes at 10 per ms move
        // it on by 3 ms. Once all are taken it goes to now, so the wait for the next bytes is not
        // credited.
        c.taken_until = c.on_way.empty() || !p.take_bytes_per_ms ? now : c.taken_until + n / p.take_bytes_per_ms;
        if (p.received.size() >= p.end_after) {
            // Used once: without this the printer's next connection would be ended as well.
            p.end_after = SIZE_MAX;
            end_by_printer(c, p.end_by_reset);
        }
    }
    // The FIN counts only when on_way is empty, so it cannot overtake data, and fin_taken keeps
    // later calls from counting it again.
    if (c.shut && c.on_way.empty() && !c.fin_taken && !c.peer_reset) {
        c.fin_taken = true;
        p.fins++;
        if (p.closes_on_fin) c.peer_closed = true;
    }
}

// Readiness of one socket for events, now.
short ready(SOCKET s, short events) {
    Connection *c = conn_of(s);
    if (!c) return POLLNVAL;
    if (c->state == Connection::Failed) return POLLERR | POLLHUP;
    // Still connecting, or not started: nothing is ready yet.
    if (c->state != Connection::Connected) return 0;
    if (c->peer_reset) return POLLERR | POLLHUP;
    short r = 0;
    bool has_input = serves(*c) && !c->peer->input.empty();
    // A closed peer makes the socket readable even without input, so that the caller goes on to
    // the recv that gives 0.
    if ((events & POLLRDNORM) && (has_input || c->peer_closed)) r |= POLLRDNORM;
    if (c->peer_closed) r |= POLLHUP;
    // The same sum as in send, so POLLWRNORM is reported only when a send would accept at least
    // one byte.
    size_t room = size_t(c->peer->window) + size_t(c->send_buffer);
    if ((events & POLLWRNORM) && !c->shut && c->on_way.size() < room) r |= POLLWRNORM;
    return r;
}

// The next virtual time at which something changes on a connection or a
// printer (never_ms: nothing will).
uint64_t next_change() {
    uint64_t next = never_ms;
    uint64_t now = w().now;
    w().objects.each([&](Object &o) {
        if (o.kind != Kind::Socket) return;
        Connection &c = *o.conn;
        // At least now + 1, even for a time already past: WSAPoll sets its clock to the result and
        // would not advance otherwise.
        if (c.state == Connection::Connecting && c.due != never_ms) next = std::min(next, std::max(c.due, now + 1));
        // Bytes on the way are looked at again every millisecond, as the printer may take some in
        // each.
        if (c.state == Connection::Connected && !c.on_way.empty() && !c.peer->stalled && !c.peer_closed &&
            !c.peer_reset)
            next = std::min(next, now + 1);
    });
    for (auto &p : w().printers)
        for (auto &l : p->later) next = std::min(next, std::max(l.first, now + 1));
    return next;
}

} // namespace

void net_settle() {
    uint64_t now = w().now;
    // Input that is due is delivered before connects are completed, so what was due before a
    // connection is made falls to the clear below. Entries not yet due stay, and their order does
    // not matter.
    for (auto &p : w().printers) {
        auto &later = p->later;
        for (auto it = later.begin(); it != later.end();) {
            if (it->first > now) {
                ++it;
                continue;
            }
            p->input += it->second;
            it = later.erase(it);
        }
    }
    w().objects.each([&](Object &o) {
        if (o.kind != Kind::Socket) return;
        Connection &c = *o.conn;
        // An attempt with due never_ms stays Connecting. One that has come due succeeds only on a
        // printer that accepts; a null peer means nothing listens there.
        if (c.state == Connection::Connecting && c.due <= now) {
            NetPrinter *p = c.peer;
            if (p && p->answer == NetPrinter::Accepts) {
                c.state = Connection::Connected;
                c.taken_until = now;
                p->connections++;
                p->options = c.options;
                p->input.clear(); // a new connection starts with nothing sent
                // Replaces an earlier connection to this printer, which from now on fails serves.
                w().serving[p] = &c;
            } else {
                c.state = Connection::Failed;
                c.error = WSAECONNREFUSED;
                c.peer = nullptr;
            }
        }
        // Runs after the state change, so a connection made in this pass is handled too, starting
        // with no time credit.
        if (c.state == Connection::Connected && serves(c)) take(c);
    });
}

int WSAAPI WSAStartup(WORD, LPWSADATA data) { return emulation::wsa_startup(data); }

int WSAAPI getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA *, PADDRINFOA *result) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Cleared first, so the caller finds null after any failure and has nothing to free.
    if (result) *result = nullptr;
    if (!node || !service || !result) return WSAHOST_NOT_FOUND;
    std::string address = node;
    // A printer's host name, in any case, is replaced by its address. Any other text is tried as a
    // numeric address below.
    auto known = std::find_if(w().printers.begin(), w().printers.end(),
                              [&](const auto &p) { return lower(p->host) == lower(node); });
    if (known != w().printers.end()) address = (*known)->address;
    char *end = nullptr;
    unsigned long port = std::strtoul(service, &end, 10);
    // The service must be a decimal number to its last character and at most 65535: "9100" passes,
    // "9100x", "http" and "70000" do not.
    if (!*service || *end || port > 65535) return WSAHOST_NOT_FOUND;
    // sockaddr_storage has room for either family. freeaddrinfo deletes it as this same type, so
    // the two must change together.
    auto *a = new sockaddr_storage{};
    auto *info = new addrinfo{};
    if (inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in *>(a)->sin_addr) == 1) {
        reinterpret_cast<sockaddr_in *>(a)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(uint16_t(port));
        info->ai_addrlen = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6 *>(a)->sin6_addr) == 1) {
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_family = AF_INET6;
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(uint16_t(port));
        info->ai_addrlen = sizeof(sockaddr_in6);
    } else {
        delete a;
        delete info;
        return WSAHOST_NOT_FOUND; // a name no printer has
    }
    info->ai_family = a->ss_family;
    info->ai_socktype = SOCK_STREAM;
    info->ai_protocol = IPPROTO_TCP;
    info->ai_addr = reinterpret_cast<sockaddr *>(a);
    *result = info;
    // Counts the lists handed out and not yet freed; freeaddrinfo takes one off.
    w().address_lists++;
    return 0;
}

void WSAAPI freeaddrinfo(PADDRINFOA list) {
    if (!list) return;
    std::lock_guard<std::mutex> lock(g_mu);
    delete reinterpret_cast<sockaddr_storage *>(list->ai_addr);
    delete list;
    w().address_lists--;
}

// Only the family is kept; type and protocol are ignored. The socket is a handle from the same
// table as devices and events, cast to SOCKET.
SOCKET WSAAPI socket(int family, int, int) {
    std::lock_guard<std::mutex> lock(g_mu);
    Object o{Kind::Socket};
    o.conn = std::make_shared<Connection>();
    o.conn->family = family;
    return reinterpret_cast<SOCKET>(new_handle(std::move(o)));
}

int WSAAPI connect(SOCKET s, const struct sockaddr *address, int length) {
    std::lock_guard<std::mutex> lock(g_mu);
    Connection *c = conn_of(s);
    if (!c) return fail_socket(WSAENOTSOCK);
    // One attempt per socket: after a failed connect the caller needs a new one.
    if (c->state != Connection::Fresh) return fail_socket(WSAEINVAL);
    std::string text;
    uint16_t port = 0;
    if (!address || !address_of(address, length, &text, &port)) return fail_socket(WSAEFAULT);
    NetPrinter *p = nullptr;
    // Compared as text, so a printer's address must be written as inet_ntop writes it: "::1", not
    // "0:0:0:0:0:0:0:1". If several match, the last one wins.
    for (auto &printer : w().printers)
        if (printer->address == text && printer->port == port) p = printer.get();
    // Example: at time 100, a printer with connect_ms 20 gives due 120, one that is Silent gives
    // never_ms, and no printer at all gives 100, which is refused in the settle below.
    c->state = Connection::Connecting;
    c->peer = p;
    // Nothing listening: refused as soon as the attempt ends.
    c->due = !p ? w().now : p->answer == NetPrinter::Silent ? never_ms : w().now + p->connect_ms;
    settle();
    // An attempt without delay has ended by now, so even a non-blocking connect can return 0.
    if (c->state == Connection::Connected) return 0;
    if (c->state == Connection::Failed && !c->nonblocking) return fail_socket(c->error);
    if (!c->nonblocking) {
        // A blocking connect jumps the clock to the end of the attempt, which never_ms does not
        // have.
        if (c->due == never_ms) throw std::logic_error("a blocking connect to a host that never answers");
        w().now = c->due;
        settle();
        return c->state == Connection::Connected ? 0 : fail_socket(c->error);
    }
    // Also the answer when a non-blocking attempt has already been refused: the caller learns of
    // it from WSAPoll and SO_ERROR.
    return fail_socket(WSAEWOULDBLOCK);
}

int WSAAPI ioctlsocket(SOCKET s, long command, u_long *argument) {
    std::lock_guard<std::mutex> lock(g_mu);
    Connection *c = conn_of(s);
    if (!c) return fail_socket(WSAENOTSOCK);
    if (int error = emulation::nonblocking_request_error(command, argument)) return fail_socket(error);
    c->nonblocking = *argument != 0;
    return 0;
}

int WSAAPI WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID, DWORD, LPDWORD returned, LPWSAOVERLAPPED ov,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    std::lock_guard<std::mutex> lock(g_mu);
    Connection *c = conn_of(s);
    if (!c) return fail_socket(WSAENOTSOCK);
    if (int error = emulation::keepalive_request_error(code, in, in_size, ov)) return fail_socket(error);
    // Copied out because in is an untyped buffer that need not be aligned for the struct.
    tcp_keepalive k;
    std::memcpy(&k, in, sizeof k);
    // Only on or off is kept, under the key that setsockopt and getsockopt use for SO_KEEPALIVE;
    // the times are dropped.
    c->options[{SOL_SOCKET, SO_KEEPALIVE}] = k.onoff != 0;
    if (returned) *returned = 0;
    return 0;
}

int WSAAPI setsockopt(SOCKET s, int level, int name, const char *value, int length) {
    std::lock_guard<std::mutex> lock(g_mu);
    Connection *c = conn_of(s);
    if (!c) return fail_socket(WSAENOTSOCK);
    if (!value) return fail_socket(WSAEFAULT);
    // SO_LINGER carries a struct and not an int, so it is read apart from the rest. On with 0 s
    // makes closesocket reset; on with 5 s does not.
    if (level == SOL_SOCKET && name == SO_LINGER) {
        if (length < int(sizeof(linger))) return fail_socket(WSAEFAULT);
        linger l;
        std::memcpy(&l, value, sizeof l);
        c->reset_on_close = l.l_onoff && l.l_linger == 0;
        c->options[{level, name}] = l.l_onoff;
        return 0;
    }
    if (length < int(sizeof(int))) return fail_socket(WSAEFAULT);
    int v;
    std::memcpy(&v, value, sizeof v);
    c->options[{level, name}] = v;
    // Never negative, because send and ready convert it to size_t, where -1 would become a huge
    // room.
    if (level == SOL_SOCKET && name == SO_SNDBUF) c->send_buffer = std::max(v, 0);
    // The printer's copy follows changes made while it serves this connection; options set earlier
    // reach it when the connection is made.
    if (serves(*c)) c->peer->options = c->options;
    return 0;
}

int WSAAPI getsockopt(SOCKET s, int level, int name, char *value, int *length) {
    std::lock_guard<std::mutex> lock(g_mu);
    Connection *c = conn_of(s);
    if (!c) return fail_socket(WSAENOTSOCK);
    if (!value || !length || *length < int(sizeof(int))) return fail_socket(WSAEFAULT);
    // A connect that is due ends first, so its error can be read in this very call.
    settle();
    int v = 0;
    if (level == SOL_SOCKET && name == SO_ERROR) {
        // Reading SO_ERROR clears it: a second call gives 0.
        v = c->error;
        c->error = 0;
    } else {
        auto it = c->options.find({level, name});
        // An option never set reads as 0, except the send buffer, which has a default.
        v = it != c->options.end() ? it->second : level == SOL_SOCKET && name == SO_SNDBUF ? c->send_buffer : 0;
    }
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}

int WSAAPI send(SOCKET s, const char *data, int length, int) {
    std::lock_guard<std::mutex> lock(g_mu);
    Connection *c = conn_of(s);
    if (!c) return fail_socket(WSAENOTSOCK);
    settle();
    if (c->state != Connection::Connected) return fail_socket(WSAENOTCONN);
    if (c->peer_reset) return fail_socket(WSAECONNRESET);
    if (c->shut) return fail_socket(WSAESHUTDOWN);
    // Checked before data, so an empty send may pass null.
    if (length <= 0) return 0;
    if (!data) return fail_socket(WSAEFAULT);
    if (c->peer_closed) { // the printer reads no more: the bytes are lost, the answer is a reset
        c->peer_reset = true;
        return length;
    }
    // Example: a window of 1000 and a buffer of 65536 make room for 66536. With 66000 on the way,
    // a send of 2000 takes 536 and returns that, so callers must expect partial sends.
    size_t room = size_t(c->peer->window) + size_t(c->send_buffer);
    size_t n = std::min(size_t(length), room > c->on_way.size() ? room - c->on_way.size() : 0);
    if (n == 0) {
        if (c->nonblocking) return fail_socket(WSAEWOULDBLOCK);
        // The clock does not advance inside a send, so a blocking one with no room could not go
        // on.
        throw std::logic_error("a blocking send the printer never makes room for");
    }
    c->on_way.append(data, n);
    // Lets the printer take at once what it can, so that its reply may be there for the next recv.
    settle();
    return int(n);
}

int WSAAPI recv(SOCKET s, char *buffer, int length, int flags) {
    std::lock_guard<std::mutex> lock(g_mu);
    Connection *c = conn_of(s);
    if (!c) return fail_socket(WSAENOTSOCK);
    settle();
    if (c->state != Connection::Connected) return fail_socket(WSAENOTCONN);
    // Null when the printer has since turned to a newer connection: its input belongs to that one.
    std::string *input = serves(*c) ? &c->peer->input : nullptr;
    // Input comes before the close check, so everything the printer sent before closing is read
    // before recv gives 0.
    if (input && !input->empty() && !c->peer_reset) {
        if (!buffer || length <= 0) return fail_socket(WSAEFAULT);
        size_t n = std::min(size_t(length), input->size());
        std::memcpy(buffer, input->data(), n);
        if (!(flags & MSG_PEEK)) input->erase(0, n);
        return int(n);
    }
    if (c->peer_reset) return fail_socket(WSAECONNRESET);
    if (c->peer_closed) return 0;
    if (c->nonblocking) return fail_socket(WSAEWOULDBLOCK);
    throw std::logic_error("a blocking recv the simulator cannot wait for");
}

int WSAAPI WSAPoll(LPWSAPOLLFD sockets, ULONG count, INT ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (int error = emulation::poll_error(sockets, count)) return fail_socket(error);
    // A negative ms means no limit; 0 gives a single look without moving the clock.
    uint64_t deadline = ms < 0 ? never_ms : w().now + uint64_t(ms);
    for (;;) {
        settle();
        int n = 0;
        for (ULONG i = 0; i < count; i++) {
            sockets[i].revents = ready(sockets[i].fd, sockets[i].events);
            // Adds one per socket with any event, not one per event.
            n += sockets[i].revents != 0;
        }
        if (n || w().now >= deadline) return n;
        // Jumps straight to the next change or the deadline, whichever is first. Example: at 100
        // with ms 500 and a connect due at 120, the second round runs at 120 and returns 1.
        uint64_t next = std::min(next_change(), deadline);
        if (next == never_ms) throw std::logic_error("WSAPoll without a limit on sockets that never become ready");
        w().now = next;
    }
}

int WSAAPI shutdown(SOCKET s, int how) {
    std::lock_guard<std::mutex> lock(g_mu);
    Connection *c = conn_of(s);
    if (!c) return fail_socket(WSAENOTSOCK);
    if (c->state != Connection::Connected) return fail_socket(WSAENOTCONN);
    // A shutdown of the receiving side alone changes nothing here.
    if (how == VORN_SHUTDOWN_SEND || how == SHUT_RDWR) c->shut = true;
    // With nothing on the way, the printer can take the FIN within this call.
    settle();
    return 0;
}

int WSAAPI closesocket(SOCKET s) {
    std::lock_guard<std::mutex> lock(g_mu);
    HANDLE h = reinterpret_cast<HANDLE>(s);
    Object *o = find(h, Kind::Socket);
    if (!o) return fail_socket(WSAENOTSOCK);
    // Brings the printer up to date first, so the counts below rest on what it has really taken by
    // now.
    settle();
    Connection &c = *o->conn;
    if (c.state == Connection::Connected && serves(c)) {
        NetPrinter &p = *c.peer;
        // With reset_on_close the printer sees a reset, and the bytes on the way are lost, unless
        // the connection was already reset or both sides had finished in order.
        if (c.reset_on_close && !c.peer_reset && !(c.fin_taken && c.peer_closed)) {
            p.resets++;
        } else if (!c.peer_reset && !c.peer_closed) {
            // The system sends what was on its way, and the FIN behind it.
            p.received += c.on_way;
            // take may have counted this FIN already after a shutdown.
            if (!c.fin_taken) p.fins++;
        }
        // Must happen before the object is removed, which ends the life of c.
        w().serving.erase(&p);
    }
    w().objects.remove(h);
    return 0;
}

int WSAAPI WSAGetLastError() { return emulation::wsa_last_error(); }

// The caller holds g_mu; end_connection is the entry that takes it. The printer keeps serving the
// socket until it is closed, so after an orderly end recv can still read the input left.
void end_connection_now(NetPrinter &printer, bool reset) {
    w().objects.each([&](Object &o) {
        if (o.kind == Kind::Socket && serves(*o.conn) && o.conn->peer == &printer) {
            // Bytes due by now reach the printer before the end cuts off the rest.
            settle();
            end_by_printer(*o.conn, reset);
        }
    });
}

// ---- registry: the monitor's keys ----

LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD, REGSAM, PHKEY result) {
    std::lock_guard<std::mutex> lock(g_mu);
    std::string port;
    // Registry calls return their error as the result and do not go through fail.
    if (LONG error = emulation::monitor_port_of(key, subkey, protocol::MONITOR_PORTS_KEY, result, &port)) return error;
    // The keys of monitor_keys must be lower case, or this lookup misses them.
    auto it = w().monitor_keys.find(lower(port));
    if (it == w().monitor_keys.end()) return ERROR_FILE_NOT_FOUND;
    Object o{Kind::Key};
    // The handle holds a copy of the values as they were when the key was opened.
    o.values = it->second;
    *result = reinterpret_cast<HKEY>(new_handle(std::move(o)));
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    std::lock_guard<std::mutex> lock(g_mu);
    Object *o = find(reinterpret_cast<HANDLE>(key), Kind::Key);
    if (!o) return ERROR_INVALID_HANDLE;
    if (!name) return ERROR_FILE_NOT_FOUND;
    // Value names match in any case; each entry holds the name, then its type and its bytes.
    auto it = std::find_if(o->values.begin(), o->values.end(),
                           [&](const auto &v) { return lower(v.first) == lower(name); });
    if (it == o->values.end()) return ERROR_FILE_NOT_FOUND;
    const std::string &bytes = it->second.second;
    return emulation::registry_value(it->second.first, bytes.data(), DWORD(bytes.size()), type, data, size);
}

LONG WINAPI RegCloseKey(HKEY key) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Only a handle of kind Key is closed here; any other is refused and stays open.
    return w().objects.remove(reinterpret_cast<HANDLE>(key), Kind::Key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

} // namespace vorn::sim::detail

namespace vorn::sim {

// For callers outside the slots: it must not be called with g_mu already held, for instance from a
// printer's respond, which runs under the lock.
void end_connection(NetPrinter &printer, bool reset) {
    std::lock_guard<std::mutex> lock(detail::g_mu);
    detail::end_connection_now(printer, reset);
}

} // namespace vorn::sim
