// Opening and closing ports.
#include "port/port_api.h"

#include "platform/platform.h"
#include "port/transfer.h"
#include "port/last_port_name.h"
#include "port/net_port.h"
#include "protocol/port_names.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace vorn {
namespace {

char g_last_name[port_name_buffer];
std::atomic_flag g_last_name_lock = ATOMIC_FLAG_INIT;

// Guards the short copies into and out of the last port name. A waiter
// yields, so that a holder that was preempted gets to finish its copy.
struct NameLock {
    NameLock() {
        while (g_last_name_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~NameLock() { g_last_name_lock.clear(std::memory_order_release); }
};

void set_last_port_name(const char *name, size_t len) {
    NameLock lock;
    std::memmove(g_last_name, name, len);
    g_last_name[len] = '\0';
}

// COM and LPT ports numbered 10 and above resolve only in the device
// namespace: "COM10" or "com12:" (the spooler's spelling) must be opened as
// "\\.\COM10". True for the prefix, digits worth 10 or more, and at most one
// trailing colon.
bool needs_device_namespace(const char *name, size_t len) {
    size_t end = len > 0 && name[len - 1] == ':' ? len - 1 : len;
    if (end <= 3) return false;
    size_t significant = 0;
    for (size_t i = 3; i < end; i++) {
        if (name[i] < '0' || name[i] > '9') return false;
        if (significant || name[i] != '0') significant++;
    }
    return significant >= 2;
}

void irda_line_setup(HANDLE h) {
    PlatformOps &p = os();
    p.SetupComm(h, 2048, 2048);
    p.PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    if (!p.GetCommState(h, &dcb)) { // no settings to keep: start from zeroes
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof(DCB);
    }
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 0;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    p.SetCommState(h, &dcb);
    COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 0}; // reads return at once with what has arrived
    p.SetCommTimeouts(h, &t);
}

const GUID usb_device_interface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Opens the first present USB device interface that opens.
BOOL open_first_usb_interface(HANDLE *handle) {
    PlatformOps &p = os();
    HDEVINFO list = p.SetupDiGetClassDevsA(&usb_device_interface, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE) return FALSE;
    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    for (DWORD index = 0; p.SetupDiEnumDeviceInterfaces(list, nullptr, &usb_device_interface, index, &data); index++) {
        DWORD needed = 0;
        p.SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &needed, nullptr);
        // A size below the fixed part would leave the path outside the block.
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || needed > MAXDWORD / 4) continue;
        size_t block = size_t(needed) * 4;
        auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(p.mem_alloc(block));
        if (!detail) continue;
        std::memset(detail, 0, block);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (p.SetupDiGetDeviceInterfaceDetailA(list, &data, detail, needed, nullptr, nullptr)) {
            reinterpret_cast<char *>(detail)[block - 1] = '\0'; // the path ends inside the block
            *handle = p.CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        }
        p.mem_free(detail);
        if (*handle != INVALID_HANDLE_VALUE) break;
    }
    p.SetupDiDestroyDeviceInfoList(list);
    if (*handle == INVALID_HANDLE_VALUE) {
        p.SetLastError(ERROR_UNKNOWN_PORT);
        return FALSE;
    }
    return TRUE;
}

// The records the system reads are laid out by its headers; these are the
// sizes its SetupDi functions check cbSize against. The interface record ends
// in a pointer-sized field; the detail block is packed to one byte on 32-bit
// Windows only.
#if defined(_WIN64)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "64-bit interface record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "64-bit detail fixed part");
#elif defined(_WIN32)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "32-bit interface record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "32-bit detail fixed part");
#endif
#ifdef _WIN32
static_assert(sizeof(DCB) == 28, "DCB"); // the same on both: DWORDs, WORDs and chars only
#endif

} // namespace

void last_port_name(char (&out)[port_name_buffer]) {
    NameLock lock;
    std::memcpy(out, g_last_name, sizeof g_last_name);
}

} // namespace vorn

using namespace vorn;
using vorn::protocol::has_prefix;

extern "C" BOOL WINAPI PMOpenPort(const char *name, HANDLE *handle) {
    PlatformOps &p = os();
    if (!name) name = "";
    size_t len = strnlen(name, port_name_buffer);
    if (len > PORT_NAME_MAX) { // too long to record or open: refuse, and let no reconnect use a cut-off name
        set_last_port_name("", 0);
        if (handle) *handle = INVALID_HANDLE_VALUE;
        p.SetLastError(ERROR_UNKNOWN_PORT);
        return FALSE;
    }
    set_last_port_name(name, len);
    if (!handle) {
        p.SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *handle = INVALID_HANDLE_VALUE;

    char working[4 + port_name_buffer] = "\\\\.\\";
    char *path = working + 4; // the name itself, the device-namespace prefix in front of it
    std::memcpy(path, name, len + 1);
    bool irda = false;
    if (has_prefix(name, "IRDA")) {
        std::memcpy(path, "COM4", 4);
        irda = true;
    } else if (has_prefix(name, "USB")) {
        return open_first_usb_interface(handle);
    } else if (has_prefix(name, "LPT") || has_prefix(name, "COM")) {
        if (needs_device_namespace(name, len)) {
            if (path[len - 1] == ':') path[len - 1] = '\0';
            path = working;
        }
    } else {
        // A network name; any other name fails without a reason.
        return open_network_port(name, handle) == NetOpen::Opened;
    }

    *handle = p.CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    p.Sleep(PORT_OPEN_PAUSE_MS);
    if (*handle == INVALID_HANDLE_VALUE) {
        p.SetLastError(ERROR_UNKNOWN_PORT);
        return FALSE;
    }
    if (irda) irda_line_setup(*handle);
    return TRUE;
}

extern "C" BOOL WINAPI PMClosePort(HANDLE handle) {
    PlatformOps &p = os();
    if (handle == INVALID_HANDLE_VALUE) {
        p.SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    forget_owed_answers(handle); // its value may name another port later
    if (net_close(handle)) return TRUE;
    // Unread input goes and reads in flight end; the output the port has
    // accepted is left to go out, since a write counted it (a transmit purge
    // drops a receipt's tail). The close ends the requests still running.
    p.PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR);
    p.CloseHandle(handle);
    return TRUE;
}

#ifndef _WIN32
extern "C" DWORD PMGetLastError(void) { return os().GetLastError(); }
#endif
