/* The Win32 behaviour that the simulator and the posix backend both
 * emulate, written once: per-thread last-error, the handle table, the
 * exclusive-open record, the checks and results of a request and its
 * OVERLAPPED, cancel by calling thread, the SetupDi interface list's size
 * protocol and the EnumPortsA level 2 block. What a backend adds is its
 * devices: how a request moves bytes, waits and ends.
 *
 * The emulations serve what the library uses and no more: events are
 * manual-reset and unnamed (others fail with 50), and a request on an
 * overlapped handle names an event in its OVERLAPPED (else 87). */
#ifndef VORN_PLATFORM_EMULATION_EMULATION_H
#define VORN_PLATFORM_EMULATION_EMULATION_H

#include "platform/net_types.h"
#include "platform/win_defs.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vorn::emulation {

// ---- last-error, the calling thread's own ----
DWORD last_error();
void set_last_error(DWORD code);
// Sets last-error and returns FALSE: the end of every failing slot.
BOOL fail(DWORD code);

// The value GetProcessHeap returns: odd, so never a handle of the table.
inline HANDLE const process_heap = reinterpret_cast<HANDLE>(uintptr_t(0xEA71));

// ---- handles ----

enum class Kind { Device, Event, List, Socket, Key }; // List: SetupDi's; Socket, Key: Winsock's and the registry's

// Whether CloseHandle closes a handle of this kind: devices and events. The
// others close with their own call (SetupDiDestroyDeviceInfoList,
// closesocket, RegCloseKey); CloseHandle refuses them with 6.
constexpr bool closes_with_close_handle(Kind k) { return k == Kind::Device || k == Kind::Event; }

// Objects by handle. Values are handed out in steps of 4 from `first` and
// never again, so a stale value is refused with 6 and never reaches another
// object. Object has a member `Kind kind`. Not locked: the backend's lock
// guards it.
template <class Object> class HandleTable {
  public:
    explicit HandleTable(uintptr_t first) : first_(first), next_(first) {}

    HANDLE add(Object o) {
        uintptr_t value = next_;
        next_ += 4;
        objects_.emplace(value, std::move(o));
        return reinterpret_cast<HANDLE>(value);
    }
    Object *find(HANDLE h) {
        auto it = objects_.find(reinterpret_cast<uintptr_t>(h));
        return it == objects_.end() ? nullptr : &it->second;
    }
    Object *find(HANDLE h, Kind k) {
        Object *o = find(h);
        return o && o->kind == k ? o : nullptr;
    }
    void remove(HANDLE h) { objects_.erase(reinterpret_cast<uintptr_t>(h)); }
    // Removes h if it is of kind k: whether it was (the close calls of a
    // kind fail with 6 when not).
    bool remove(HANDLE h, Kind k) {
        if (!find(h, k)) return false;
        remove(h);
        return true;
    }
    // A value this table handed out whose object has been closed.
    bool closed(HANDLE h) const {
        uintptr_t v = reinterpret_cast<uintptr_t>(h);
        return v >= first_ && v < next_ && (v - first_) % 4 == 0 && !objects_.count(v);
    }
    size_t count(Kind k) const {
        size_t n = 0;
        for (auto &o : objects_) n += o.second.kind == k;
        return n;
    }
    template <class F> void each(F f) {
        for (auto &o : objects_) f(o.second);
    }
    // The first value a table that follows this one may hand out.
    uintptr_t next() const { return next_; }

  private:
    uintptr_t first_, next_;
    std::map<uintptr_t, Object> objects_;
};

// The event a request's OVERLAPPED names, looked up in table: true with
// *event (null when there is no OVERLAPPED or it names none), or false with
// last-error 6 when it names no open event.
template <class Object> bool request_event(HandleTable<Object> &table, const OVERLAPPED *ov, Object **event) {
    *event = ov && ov->hEvent ? table.find(ov->hEvent, Kind::Event) : nullptr;
    if (ov && ov->hEvent && !*event) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Who holds a device open. An open with share mode 0 of a device held, or
// any open of a device held with share mode 0, is refused (5).
class OpenRecord {
  public:
    bool claim(const std::string &device, bool exclusive);
    void release(const std::string &device);

  private:
    struct Holder {
        int opens = 0;
        bool exclusive = false;
    };
    std::map<std::string, Holder> held_;
};

// CreateFileA's checks before a name is looked up: 0, or the error (a NULL
// name, a disposition other than OPEN_EXISTING: 87).
DWORD open_error(LPCSTR name, DWORD disposition);

// PurgeComm's flags: 0, or 87 for bits it does not know.
DWORD purge_error(DWORD flags);

// CreateEventA: 0 for the events the emulations make, else 50.
DWORD event_error(BOOL manual_reset, LPCSTR name);

// ---- requests ----

// How a request ended: its code (0: success) and the bytes it moved.
struct Outcome {
    DWORD code = 0;
    DWORD moved = 0;
};

// ReadFile, WriteFile and DeviceIoControl's checks once the handle is known
// to be a device: 0, or the error (87: an overlapped handle's request
// without an OVERLAPPED or without its event; 998: no buffer for its bytes).
DWORD request_error(bool overlapped_handle, const OVERLAPPED *ov, const void *buf, DWORD size);

// Whether a request that ended within its call signals its event: not an
// overlapped handle's request that failed at once.
inline bool signals_at_once(bool overlapped_handle, const Outcome &o) { return o.code == 0 || !overlapped_handle; }
// The OVERLAPPED of a request that ended, where GetOverlappedResult finds it.
void write_outcome(OVERLAPPED &ov, const Outcome &o);
// The result of a request that ended within its call: *count (an overlapped
// handle's failure has its count in the OVERLAPPED only), TRUE, or FALSE
// with its code.
BOOL report_at_once(const Outcome &o, LPDWORD count, bool overlapped_handle);
// A request that runs on: the OVERLAPPED marked 997 with the bytes moved
// so far, FALSE with 997.
BOOL report_pending(OVERLAPPED &ov, DWORD moved);
// GetOverlappedResult of a request that has ended: from its OVERLAPPED.
BOOL report_ended(const OVERLAPPED &ov, LPDWORD count);

// The thread that issued a request: CancelIo ends the calling thread's only.
struct Issuer {
    std::thread::id thread = std::this_thread::get_id();
    bool is_calling_thread() const { return thread == std::this_thread::get_id(); }
};

// ---- USB device interfaces (SetupDi) ----

// The interface an SP_DEVICE_INTERFACE_DATA names in a list of `size`: its
// index, or -1 with 87.
long interface_index(const SP_DEVICE_INTERFACE_DATA *data, size_t size);
// SetupDiEnumDeviceInterfaces on a list of `size`: the record for index,
// FALSE with 259 past the end (87 for a record of another size).
BOOL enum_interface(size_t size, const GUID *cls, DWORD index, SP_DEVICE_INTERFACE_DATA *data);
// SetupDiGetDeviceInterfaceDetailA for the interface with this path:
// *required the size needed; FALSE with 122 without a block or with one too
// small, 1784 for a block whose cbSize is not the fixed part; else FALSE
// with refuse when it is not 0, else DevicePath filled, TRUE.
BOOL interface_detail(const std::string &path, SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD size, DWORD *required,
                      DWORD refuse = 0);

// ---- Winsock ----

// Sets last-error and returns SOCKET_ERROR: the end of every failing socket
// call.
int fail_socket(int code);
// WSAGetLastError: the calling thread's last-error.
inline int wsa_last_error() { return int(last_error()); }
// WSAStartup: Winsock 2.2, whatever version is asked for; 0.
int wsa_startup(LPWSADATA data);
// The checks of the socket calls once the socket is known: 0, or the error.
// ioctlsocket: FIONBIO with its argument, else WSAEINVAL.
int nonblocking_request_error(long command, const u_long *argument);
// WSAIoctl: SIO_KEEPALIVE_VALS with a whole tcp_keepalive in and no
// OVERLAPPED, else WSAEINVAL.
int keepalive_request_error(DWORD code, const void *in, DWORD in_size, LPWSAOVERLAPPED ov);
// WSAPoll: WSAEFAULT for a count without its array.
inline int poll_error(const WSAPOLLFD *sockets, ULONG count) { return !sockets && count ? WSAEFAULT : 0; }

// ---- the registry: the TCP/IP port monitor's keys ----

// RegOpenKeyExA's checks before a port's key is looked up: 87 without
// *result, else *result NULL and 2 unless key is HKEY_LOCAL_MACHINE and
// subkey is ports_key (ASCII case ignored) and a name without a backslash
// after it; 0 with *port that name.
LONG monitor_port_of(HKEY key, LPCSTR subkey, const char *ports_key, PHKEY result, std::string *port);
// RegQueryValueExA's hand-out of a value of `kind`, `size` bytes at value:
// *type, and *data_size the size; 87 for a block without its size, 234 for
// one too small, else 0 with the bytes copied to data (if given).
LONG registry_value(DWORD kind, const void *value, DWORD size, LPDWORD type, LPBYTE data, LPDWORD data_size);

// ---- the port listing (EnumPortsA) ----

struct PortRecord {
    std::string name, monitor, description;
};
// EnumPortsA's checks: 0, or the error (a server other than the local
// machine: 50; a level other than 2: 124). Zeroes *needed and *returned.
DWORD port_listing_error(LPCSTR server, DWORD level, LPDWORD needed, LPDWORD returned);
// Lays out a level 2 listing as the spooler does: the records at the start
// of buf, their strings behind them from the block's end. *needed is the
// whole block; FALSE with 122 and *returned 0 when buf is NULL or smaller.
BOOL pack_port_info_2(const std::vector<PortRecord> &ports, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned);

} // namespace vorn::emulation

#endif
