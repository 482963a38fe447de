// The shared Win32 emulation (emulation.h).
#include "platform/emulation/emulation.h"

#include "protocol/port_names.h"

#include <cstring>

namespace vorn::emulation {
namespace {

// Kept per thread, as Win32 does, so a failure in one thread does not overwrite the code another
// is about to read.
thread_local DWORD t_last_error = 0;

constexpr DWORD error_invalid_level = 124;
constexpr DWORD error_invalid_user_buffer = 1784;

// The block that holds the detail of an interface with this path.
DWORD detail_size(const std::string &path) {
    // Counted from the offset of DevicePath rather than from sizeof, which may include tail
    // padding; the 1 is the path's NUL.
    return DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
}

} // namespace

DWORD last_error() { return t_last_error; }
void set_last_error(DWORD code) { t_last_error = code; }

BOOL fail(DWORD code) {
    t_last_error = code;
    return FALSE;
}

// A device has either one exclusive holder or any number of shared ones. A refusal needs opens
// above 0, so the entry that held_[device] may create is left behind only when the claim succeeds.
bool OpenRecord::claim(const std::string &device, bool exclusive) {
    Holder &h = held_[device];
    if (h.opens > 0 && (exclusive || h.exclusive)) return false;
    h.opens++;
    h.exclusive = exclusive;
    return true;
}

void OpenRecord::release(const std::string &device) {
    auto it = held_.find(device);
    if (it == held_.end()) return;
    // Erasing the entry with the last opener also drops its exclusive mark; releasing a device
    // nobody holds does nothing.
    if (--it->second.opens <= 0) held_.erase(it);
}

DWORD open_error(LPCSTR name, DWORD disposition) {
    return !name || disposition != OPEN_EXISTING ? ERROR_INVALID_PARAMETER : 0;
}

DWORD purge_error(DWORD flags) {
    return flags & ~DWORD(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) ? ERROR_INVALID_PARAMETER : 0;
}

DWORD event_error(BOOL manual_reset, LPCSTR name) { return !manual_reset || name ? ERROR_NOT_SUPPORTED : 0; }

// An overlapped handle needs an event in its record, and this is checked before the buffer. A null
// buffer passes only with size 0.
DWORD request_error(bool overlapped_handle, const OVERLAPPED *ov, const void *buf, DWORD size) {
    if (overlapped_handle && (!ov || !ov->hEvent)) return ERROR_INVALID_PARAMETER;
    if (!buf && size) return ERROR_NOACCESS;
    return 0;
}

void write_outcome(OVERLAPPED &ov, const Outcome &o) {
    ov.Internal = o.code;
    ov.InternalHigh = o.moved;
}

BOOL report_at_once(const Outcome &o, LPDWORD count, bool overlapped_handle) {
    // A failure on an overlapped handle leaves *count alone; on any other handle the bytes moved
    // before the failure are still reported.
    if (count && !(overlapped_handle && o.code)) *count = o.moved;
    return o.code ? fail(o.code) : TRUE;
}

BOOL report_pending(OVERLAPPED &ov, DWORD moved) {
    // Until write_outcome stores the final result, report_ended on this record fails with
    // ERROR_IO_PENDING.
    write_outcome(ov, {ERROR_IO_PENDING, moved});
    return fail(ERROR_IO_PENDING);
}

BOOL report_ended(const OVERLAPPED &ov, LPDWORD count) {
    if (count) *count = DWORD(ov.InternalHigh);
    return ov.Internal ? fail(DWORD(ov.Internal)) : TRUE;
}

// Reserved holds the index plus one, so a zeroed record is told from the first interface. With
// size 2, Reserved 2 gives index 1, while 0 and 3 give -1.
long interface_index(const SP_DEVICE_INTERFACE_DATA *data, size_t size) {
    if (!data || data->Reserved == 0 || data->Reserved > size) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return long(data->Reserved - 1);
}

BOOL enum_interface(size_t size, const GUID *cls, DWORD index, SP_DEVICE_INTERFACE_DATA *data) {
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_PARAMETER);
    if (index >= size) return fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = cls ? *cls : GUID{};
    data->Flags = 1; // active
    data->Reserved = index + 1;
    return TRUE;
}

// *required is set before any check, so a caller can pass a null detail to learn the size,
// allocate, and call again. A nonzero refuse is reported only once the arguments are good, and no
// path is copied then.
BOOL interface_detail(const std::string &path, SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD size, DWORD *required,
                      DWORD refuse) {
    DWORD need = detail_size(path);
    if (required) *required = need;
    if (!detail) return fail(ERROR_INSUFFICIENT_BUFFER);
    // cbSize is the structure's fixed size, not the size of the allocated block.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return fail(error_invalid_user_buffer);
    if (size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (refuse) return fail(refuse);
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

int fail_socket(int code) {
    t_last_error = DWORD(code);
    return SOCKET_ERROR;
}

int wsa_startup(LPWSADATA data) {
    if (data) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = data->wHighVersion = MAKEWORD(2, 2);
    }
    return 0;
}

int nonblocking_request_error(long command, const u_long *argument) {
    return command != long(FIONBIO) || !argument ? WSAEINVAL : 0;
}

int keepalive_request_error(DWORD code, const void *in, DWORD in_size, LPWSAOVERLAPPED ov) {
    return code != SIO_KEEPALIVE_VALS || !in || in_size < sizeof(tcp_keepalive) || ov ? WSAEINVAL : 0;
}

LONG monitor_port_of(HKEY key, LPCSTR subkey, const char *ports_key, PHKEY result, std::string *port) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (key != HKEY_LOCAL_MACHINE || !subkey || !protocol::has_prefix(subkey, ports_key)) return ERROR_FILE_NOT_FOUND;
    *port = subkey + std::strlen(ports_key);
    // The rest of the subkey must be a single port name: empty, or with a further backslash, it is
    // reported as not found, though *port has been written by then.
    return port->empty() || port->find('\\') != std::string::npos ? ERROR_FILE_NOT_FOUND : 0;
}

LONG registry_value(DWORD kind, const void *value, DWORD size, LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (type) *type = kind;
    if (!data_size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    // The caller's room is saved before *data_size becomes the full size. A 4-byte value with room
    // for 2 gives ERROR_MORE_DATA, *data_size 4 and data untouched.
    DWORD room = *data_size;
    *data_size = size;
    if (!data) return ERROR_SUCCESS;
    if (room < size) return ERROR_MORE_DATA;
    std::memcpy(data, value, size);
    return ERROR_SUCCESS;
}

DWORD port_listing_error(LPCSTR server, DWORD level, LPDWORD needed, LPDWORD returned) {
    if (needed) *needed = 0;
    if (returned) *returned = 0;
    if (server && *server) return ERROR_NOT_SUPPORTED;
    if (level != 2) return error_invalid_level;
    return 0;
}

// The records stand at the front of buf and their strings behind them in the same block, so the
// pointers last only as long as buf. *needed is set even when the block is too small, for a second
// call.
BOOL pack_port_info_2(const std::vector<PortRecord> &ports, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned) {
    if (returned) *returned = 0;
    size_t need = ports.size() * sizeof(PORT_INFO_2A);
    // The 3 are the NULs of the three strings.
    for (auto &p : ports) need += p.name.size() + p.monitor.size() + p.description.size() + 3;
    if (needed) *needed = DWORD(need);
    if (!buf || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    auto *rec = reinterpret_cast<PORT_INFO_2A *>(buf);
    // Counted from need, not size, so the last string put ends up right behind the records. One
    // port "COM4" with monitor "M" and no description takes 8 bytes: name at need - 5, monitor at
    // need - 7, description at need - 8.
    char *str = reinterpret_cast<char *>(buf) + need; // strings fill the block from its end
    auto put = [&str](const std::string &s) {
        str -= s.size() + 1;
        std::memcpy(str, s.c_str(), s.size() + 1);
        return str;
    };
    for (size_t i = 0; i < ports.size(); i++) {
        rec[i].pPortName = put(ports[i].name);
        rec[i].pMonitorName = put(ports[i].monitor);
        rec[i].pDescription = put(ports[i].description);
        rec[i].fPortType = 3; // read and write
        rec[i].Reserved = 0;
    }
    if (returned) *returned = DWORD(ports.size());
    return TRUE;
}

} // namespace vorn::emulation
