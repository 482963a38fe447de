// The status monitor's constants: its result codes, its status request and
// the printer set-up commands it sends after a reconnect.
#ifndef VORN_BRIDGE_STATUS_MONITOR_H
#define VORN_BRIDGE_STATUS_MONITOR_H

#include "port/win_types.h"
#include "protocol/printer_status.h"

namespace vorn::bridge {

// Results of a poll (readUSBData).
enum MonitorResult {
    MONITOR_OK = 0,            // gathered bytes delivered, or nothing to report
    MONITOR_NO_CALLBACK = 1,   // bytes gathered, but no sendArrayResults([B)V
    MONITOR_PAPER_OUT = 2,     // status request: ERROR_OUT_OF_PAPER
    MONITOR_DEVICE_ERROR = 6,  // status request: not ready, access denied, invalid handle, CRC
    MONITOR_NOT_CONNECTED = 7, // status request: device not connected; or the device was closed
    MONITOR_BUSY = 8,          // status request: busy
};

// The status request: the printer's one-byte port status.
using protocol::IOCTL_USBPRINT_GET_LPT_STATUS;
// Bytes a poll reads per iteration.
constexpr DWORD STATUS_READ_BYTES = 64;
// A poll stops repeating once it has gathered this much; the rest waits in
// the device for the next poll.
constexpr DWORD STATUS_GATHER_LIMIT = 64 * 1024;
// Nor does a device that keeps answering ERROR_MORE_DATA without bytes hold
// the polling thread for more iterations than this.
constexpr DWORD STATUS_ITERATION_LIMIT = 64 * 1024;

// The set-up commands, written in this order, one write each.
constexpr BYTE SETUP_PAPER_SENSORS[] = {0x1B, 0x63, 0x34, 0x33};                            // ESC c 4 0x33
constexpr BYTE SETUP_INITIALISE[] = {0x1B, 0x40, 0x1D, 0x28, 0x45, 0x02, 0x00, 0xFF, 0xFF}; // ESC @, GS ( E
constexpr BYTE SETUP_STATUS_BACK[] = {0x1D, 0x61, 0x0F};                                    // GS a 0x0F

// Writes the three set-up commands to the device handle; outcomes unused.
// Call with the device held exclusively.
void SendStatusBackSetup(HANDLE device);

} // namespace vorn::bridge

#endif
