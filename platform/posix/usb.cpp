// USB printer interfaces (the SetupDi slots) and the printer's port status.
//
// The interface list is a snapshot of the USB printer class devices present
// when SetupDiGetClassDevsA is called: first the port map's names that
// begin with USB and whose device exists (in file order; so a test or a
// till can name an interface, "USB001 /dev/pts/3"), then /dev/usb/lpN by N.
// Linux: the class GUID and the flags are not looked at; the list is the
// printer class whatever class is asked for (Windows would list every
// device of that class). An interface's DevicePath is "\\?\usbprint#KEY"
// (KEY "lp0", or the map's name), which CreateFileA maps back to the device.
// The detail block and its size protocol are the shared emulation's
// (emulation.h).
//
// Status request (DeviceIoControl IOCTL_USBPRINT_GET_LPT_STATUS): the
// printer class's port status, read with LPGETSTATUS (<linux/lp.h>) from
// the device (/dev/usb/lpN; /dev/lpN answers it too, with the parallel
// port's status register). The status byte, and what the monitor sees:
//   LPGETSTATUS unknown to the device (ENOTTY, EINVAL: a tty, a file)  50
//   the device is gone (ENODEV, ENXIO, EIO, EPIPE, ESHUTDOWN)        1167,
//     and 5 on a tty (a removed serial port's answer: the monitor reconnects)
//   other failures of the request                                      31
//   0x20 set (LP_POUTPA, paper empty)                                  28
//   0x10 clear (LP_PSELECD, not selected: offline)                     21
//   otherwise TRUE, the byte in out[0], *returned 1.
// An output buffer of no bytes fails with 122, a NULL one with 998. The
// request is made in the calling thread and finishes within the call
// (usblp bounds it with its own control time-out), also on an overlapped
// handle: then the OVERLAPPED is filled and its event signalled.
#include "platform/posix/posix.h"
#include "protocol/port_names.h"

#include <cerrno>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vorn::posix {
namespace {

constexpr int status_paper_empty = LP_POUTPA; // 0x20
constexpr int status_selected = LP_PSELECD;   // 0x10

std::shared_ptr<DeviceList> list_of(HDEVINFO list) {
    Object *o = objects().find(list, Kind::List);
    if (!o) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return o->list;
}

} // namespace

std::vector<UsbPrinter> usb_printers_present() {
    std::vector<UsbPrinter> out;
    for (auto &m : read_port_map())
        if (protocol::has_prefix(m.name.c_str(), "USB") && ::access(m.path.c_str(), F_OK) == 0)
            out.push_back({m.name, m.path});
    for (unsigned n : numbered_devices("/dev/usb", "lp"))
        out.push_back({"lp" + std::to_string(n), "/dev/usb/lp" + std::to_string(n)});
    return out;
}

BOOL status_request(Device &dev, LPVOID out, DWORD out_size, LPDWORD returned) {
    if (out_size < 1) {
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    int status = 0;
    if (::ioctl(dev.fd, LPGETSTATUS, &status) != 0) {
        switch (errno) {
        case ENOTTY:
        case EINVAL: set_last_error(ERROR_NOT_SUPPORTED); break;
        case ENODEV:
        case ENXIO:
        case EIO:
        case EPIPE:
        case ESHUTDOWN:
            // An unplugged printer; a serial device that went away answers
            // as a removed serial port does on Windows, and the status
            // monitor reconnects.
            set_last_error(dev.tty ? ERROR_ACCESS_DENIED : ERROR_DEVICE_NOT_CONNECTED);
            break;
        default: set_last_error(ERROR_GEN_FAILURE); break;
        }
        return FALSE;
    }
    if (status & status_paper_empty) {
        set_last_error(ERROR_OUT_OF_PAPER);
        return FALSE;
    }
    if (!(status & status_selected)) {
        set_last_error(ERROR_NOT_READY);
        return FALSE;
    }
    *static_cast<BYTE *>(out) = BYTE(status);
    *returned = 1;
    return TRUE;
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *, PCSTR, HWND, DWORD) {
    auto list = std::make_shared<DeviceList>();
    for (auto &p : usb_printers_present()) list->paths.push_back(usb_interface_prefix + p.key);
    std::lock_guard<std::mutex> lock(table_lock());
    Object o{Kind::List};
    o.list = std::move(list);
    return objects().add(std::move(o));
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID *cls, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
    std::lock_guard<std::mutex> lock(table_lock());
    auto l = list_of(list);
    if (!l) return FALSE;
    return emulation::enum_interface(l->paths.size(), cls, index, data);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                             PSP_DEVINFO_DATA) {
    std::lock_guard<std::mutex> lock(table_lock());
    auto l = list_of(list);
    if (!l) return FALSE;
    long index = emulation::interface_index(data, l->paths.size());
    if (index < 0) return FALSE;
    return emulation::interface_detail(l->paths[size_t(index)], detail, size, required);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    std::lock_guard<std::mutex> lock(table_lock());
    return objects().remove(list, Kind::List) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

} // namespace vorn::posix
