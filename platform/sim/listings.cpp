// The simulator's USB interface lists and its print spooler.
#include "platform/sim/world.h"

namespace vorn::sim::detail {

using emulation::fail;

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *, PCSTR, HWND, DWORD) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (w().usb_list_error) {
        fail(w().usb_list_error);
        return INVALID_HANDLE_VALUE;
    }
    Object o{Kind::List};
    // The list gets its own copy of the interfaces, so later changes to the world do not shift the
    // indexes of a list already open.
    o.ifaces = w().usb;
    return new_handle(std::move(o));
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID *cls, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
    std::lock_guard<std::mutex> lock(g_mu);
    Object *l = find(list, Kind::List);
    if (!l) return fail(ERROR_INVALID_HANDLE);
    return emulation::enum_interface(l->ifaces.size(), cls, index, data);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                             PSP_DEVINFO_DATA) {
    std::lock_guard<std::mutex> lock(g_mu);
    Object *l = find(list, Kind::List);
    if (!l) return fail(ERROR_INVALID_HANDLE);
    // data carries the index from the enumeration to this call. A negative result means it names
    // no entry of this list.
    long index = emulation::interface_index(data, l->ifaces.size());
    if (index < 0) return FALSE;
    const UsbInterface &u = l->ifaces[size_t(index)];
    if (!detail && u.no_size) { // a size query that reports nothing
        if (required) *required = 0;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return emulation::interface_detail(u.path, detail, size, required, u.detail_error);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Removal checks the kind, so a handle of another kind is refused and stays open.
    return w().objects.remove(list, Kind::List) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

BOOL WINAPI EnumPortsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned) {
    std::lock_guard<std::mutex> lock(g_mu);
    // The destructor applies a pending spooler change on every way out, refused calls included.
    // The current call still lists the old ports and the next one sees the new: a size query
    // followed by the real call can thus meet a list that has changed in between. It is declared
    // after the lock, so it runs while g_mu is still held.
    struct After {
        ~After() {
            if (w().spooler_change) {
                w().spooler = w().spooler_later;
                w().spooler_change = false;
            }
        }
    } after;
    if (DWORD error = emulation::port_listing_error(server, level, needed, returned)) return fail(error);
    std::vector<emulation::PortRecord> ports;
    // The records are rebuilt from the names on each call; both other texts are the same for every
    // port.
    for (auto &name : w().spooler) ports.push_back({name, "Local Port", "Local Port"});
    return emulation::pack_port_info_2(ports, buf, size, needed, returned);
}

} // namespace vorn::sim::detail
