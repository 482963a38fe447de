// The printer's status as the library and its port tool both read it: the
// real-time status requests DLE EOT n with their one-byte answers, and the
// USB printer class's port status request. Constants only, no code of the
// library, so that the tool may share them.
#ifndef VORN_PROTOCOL_PRINTER_STATUS_H
#define VORN_PROTOCOL_PRINTER_STATUS_H

namespace vorn::protocol {

// DLE EOT n asks for real-time status byte n; the printer answers at once,
// also while it is busy or offline.
constexpr unsigned char DLE = 0x10, EOT = 0x04;
enum RealtimeRequest : unsigned char {
    REALTIME_PRINTER = 1,
    REALTIME_OFFLINE_CAUSE = 2,
    REALTIME_ERROR_CAUSE = 3,
    REALTIME_PAPER_SENSOR = 4,
};

// Bits 1 and 4 of an answer are 1, bits 0 and 7 are 0. No byte of an
// automatic status message has that pattern (its first byte has bit 1 clear,
// the others bit 4), so an answer is told apart from them in the input.
constexpr unsigned char REALTIME_FIXED_MASK = 0x93, REALTIME_FIXED_BITS = 0x12;
constexpr bool is_realtime_answer(unsigned char b) { return (b & REALTIME_FIXED_MASK) == REALTIME_FIXED_BITS; }

// The bits of each answer.
namespace printer_bits { // DLE EOT 1
constexpr unsigned char DRAWER_PIN_3 = 0x04, OFFLINE = 0x08, WAITING_FOR_RECOVERY = 0x20, FEED_BUTTON = 0x40;
}
namespace offline_bits { // DLE EOT 2
constexpr unsigned char COVER_OPEN = 0x04, FED_BY_BUTTON = 0x08, PAPER_END_STOP = 0x20, ERROR_OCCURRED = 0x40;
}
namespace error_bits { // DLE EOT 3
constexpr unsigned char MECHANICAL = 0x04, AUTOCUTTER = 0x08, UNRECOVERABLE = 0x20, AUTO_RECOVERABLE = 0x40;
constexpr unsigned char ANY = MECHANICAL | AUTOCUTTER | UNRECOVERABLE | AUTO_RECOVERABLE;
}
namespace paper_bits { // DLE EOT 4
constexpr unsigned char NEAR_END = 0x0C, END = 0x60;
}

// DeviceIoControl code of the USB printer class's status request: one byte,
// the printer's port status.
constexpr unsigned IOCTL_USBPRINT_GET_LPT_STATUS = 0x220030;

} // namespace vorn::protocol

#endif
