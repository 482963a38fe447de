// The simulator's USB interface lists and its print spooler.
#include "platform/sim/world.h"

#include <cstddef>
#include <cstring>

namespace vorn::sim::detail {

// Serves USB interface lists and spooler port records from the World's prepared data. A caller
// first gets a list handle, then enumerates by index, which leaves a position in the interface
// data, and passes that data on to read the path. The list is a snapshot, so later changes to the
// World's interfaces do not reach it. The port enumeration needs no handle and fills one caller
// block with records and their strings. All calls take g_mu and report failures through
// t_last_error.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *, PCSTR, HWND, DWORD) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (w().usb_list_error) { t_last_error = w().usb_list_error; return INVALID_HANDLE_VALUE; }
    Object o{Kind::List};
    o.ifaces = w().usb;
    return new_handle(std::move(o));
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID *cls,
                                          DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    std::lock_guard<std::mutex> lock(g_mu);
    Object *l = find(list, Kind::List);
    if (!l) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) { t_last_error = ERROR_INVALID_PARAMETER; return FALSE; }
    if (index >= l->ifaces.size()) { t_last_error = ERROR_NO_MORE_ITEMS; return FALSE; }
    data->InterfaceClassGuid = *cls;
    data->Flags = 1;
    // Reserved carries the position plus one to the detail call. Index 0 is stored as 1, which
    // leaves 0 to mean data that was never filled in.
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                               PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                               PDWORD required, PSP_DEVINFO_DATA) {
    std::lock_guard<std::mutex> lock(g_mu);
    Object *l = find(list, Kind::List);
    if (!l) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    if (!data || data->Reserved == 0 || data->Reserved > l->ifaces.size()) { t_last_error = ERROR_INVALID_PARAMETER; return FALSE; }
    const UsbInterface &u = l->ifaces[data->Reserved - 1];
    // The size is the offset of the path within the structure, plus the path and its closing zero.
    DWORD need = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + u.path.size() + 1);
    if (!detail) {
        if (required) *required = u.no_size ? 0 : need;
        t_last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) { t_last_error = 1784; return FALSE; }
    if (size < need) {
        if (required) *required = need;
        t_last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    // A scripted error shows only once the buffer is large enough, so the size query before it
    // still works.
    if (u.detail_error) { t_last_error = u.detail_error; return FALSE; }
    std::memcpy(detail->DevicePath, u.path.c_str(), u.path.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!find(list, Kind::List)) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    w().objects.erase(list);
    return TRUE;
}

BOOL WINAPI EnumPortsA(LPSTR, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (needed) *needed = 0;
    if (returned) *returned = 0;
    // The destructor runs on every return, after the result is settled and while the lock is still
    // held, so a planned change shows from the next call on.
    struct After {
        ~After() {
            if (w().spooler_change) { w().spooler = w().spooler_later; w().spooler_change = false; }
        }
    } after;
    if (level != 2) { t_last_error = 124; return FALSE; }
    static const char monitor[] = "Local Port";
    const auto &ports = w().spooler;
    size_t need = ports.size() * sizeof(PORT_INFO_2A);
    // "COM1" needs 5 bytes for its name and twice 11 for the monitor text, so one port takes 27
    // bytes besides its record.
    for (auto &p : ports) need += p.size() + 1 + 2 * sizeof(monitor);
    if (needed) *needed = DWORD(need);
    if (!buf || size < need) { t_last_error = ERROR_INSUFFICIENT_BUFFER; return FALSE; }
    auto *rec = reinterpret_cast<PORT_INFO_2A *>(buf);
    char *str = reinterpret_cast<char *>(buf) + need; // strings fill the block from its end
    // Each call moves str down by n bytes and returns the start of the copy. The size check above
    // guarantees that the strings never run down into the records.
    auto put = [&str](const char *s, size_t n) {
        str -= n;
        std::memcpy(str, s, n);
        return str;
    };
    for (size_t i = 0; i < ports.size(); i++) {
        rec[i].pPortName = put(ports[i].c_str(), ports[i].size() + 1);
        rec[i].pMonitorName = put(monitor, sizeof(monitor));
        rec[i].pDescription = put(monitor, sizeof(monitor));
        rec[i].fPortType = 3;
        rec[i].Reserved = 0;
    }
    if (returned) *returned = DWORD(ports.size());
    return TRUE;
}

} // namespace vorn::sim::detail
