// What the contract suite needs from a world of serial ports, and nothing
// more: the same behaviour tests run on every binding (the simulator on the
// host, pseudo-terminals on the posix backend and for the real DLL under
// Wine), so that the simulator cannot drift from a real port. A binding is
// one small file defining binding().
#ifndef VORN_TESTS_CONTRACT_BINDING_H
#define VORN_TESTS_CONTRACT_BINDING_H

#include "platform/win_defs.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::contract {

// Line settings as the far end of a port sees them.
struct Line {
    DWORD baud = 9600;
    int bits = 8;
    char parity = 'N'; // N, O, E, M, S
    int stop = 1;      // 1 or 2
    bool rtscts = false, xon = false, xoff = false;

    bool operator==(const Line &o) const {
        return baud == o.baud && bits == o.bits && parity == o.parity && stop == o.stop && rtscts == o.rtscts &&
               xon == o.xon && xoff == o.xoff;
    }
};
inline std::ostream &operator<<(std::ostream &out, const Line &l) {
    return out << l.baud << ' ' << l.bits << l.parity << l.stop << (l.rtscts ? " rtscts" : "") << (l.xon ? " xon" : "")
               << (l.xoff ? " xoff" : "");
}

// The far end of one serial port.
class FarEnd {
public:
    virtual ~FarEnd() = default;
    // Sends bytes towards the library; when it returns, a read that returns
    // at once finds all of them.
    virtual void send(const std::string &bytes) = 0;
    // Every byte the library wrote to the port since the test began, once
    // at least `expected` have arrived (or a few seconds have passed).
    virtual std::string received(size_t expected) = 0;
    // The line settings in force now.
    virtual Line line() = 0;
    // From now on the far end takes the library's bytes at this rate at most
    // (a slow printer); what it has not taken yet waits in the port.
    virtual void read_slowly(unsigned bytes_per_s) = 0;
    // From now on the far end plays a printer: each DLE EOT n it receives is
    // answered with `before` and then answers[n-1]; n beyond answers.size()
    // is not answered. Until then, and after end of the test, it answers
    // nothing.
    virtual void answer_status(const std::string &answers, const std::string &before) = 0;
};

// The far end of a USB printer interface: the library's requests on it are
// overlapped, so they can wait, be timed out and be cancelled.
class UsbEnd {
public:
    virtual ~UsbEnd() = default;
    // Bytes for the library: a read that returns at once finds them.
    virtual void send(const std::string &bytes) = 0;
    // Bytes that arrive ms from now, while the read the test starts at once
    // waits for them.
    virtual void send_during_next_read(const std::string &bytes, unsigned ms) = 0;
    // The next read finds nothing, and nothing arrives while it waits.
    virtual void silent_next_read() = 0;
    // The device stops taking bytes: it keeps what its buffer holds (at most
    // a few requests), and later write requests wait.
    virtual void stall() = 0;
    // Every byte the library wrote, once at least `expected` have arrived (or
    // a few seconds have passed); the device takes bytes again.
    virtual std::string received(size_t expected) = 0;
    // The sizes of the write requests that brought them, in order (where
    // Traits::sees_usb_requests).
    virtual std::vector<size_t> requests() = 0;
};

// What a printer sends for DLE EOT n: the answer, and the bytes before it.
inline std::string status_reply(const std::string &requests_seen, size_t at, const std::string &answers,
                                const std::string &before, size_t *used) {
    std::string out;
    size_t i = at;
    for (; i + 3 <= requests_seen.size(); i++) {
        if (requests_seen[i] != 0x10 || requests_seen[i + 1] != 0x04) continue;
        size_t n = size_t(static_cast<unsigned char>(requests_seen[i + 2]));
        if (n >= 1 && n <= answers.size()) out += before + answers[n - 1];
        i += 2;
    }
    *used = i;
    return out;
}

struct Traits {
    const char *name;
    // The device keeps the data bits and parity it is given (a Linux
    // pseudo-terminal keeps 8 bits, no parity, whatever is asked).
    bool keeps_bits_and_parity;
    // Read time-outs take the time they name (the simulator's reads of
    // unscripted input return at once).
    bool read_timeouts_take_time;
    // Time is virtual: waits and pauses last exactly what they name.
    bool virtual_time;
    // The device lets a second opener share it (Wine does on a
    // pseudo-terminal; a serial driver refuses).
    bool shares_open_ports = false;
    // The USB far end sees each write request on its own (a pseudo-terminal
    // standing for the interface sees one stream of bytes).
    bool sees_usb_requests = true;
    // The ports are network printers: an open makes no pause, there are no
    // line settings or time-outs (those calls fail), and a read with nothing
    // to read waits READ_WAIT_MS.
    bool network_ports = false;
    // A write long enough that a stalled device cannot hold it all (a TCP
    // connection holds what both ends' socket buffers hold).
    size_t stalled_write_bytes = 5000;
    // The system checks a read's whole buffer range before it reads, and
    // refuses one of 4 GiB with ERROR_NOACCESS (Windows and Wine do; so do
    // Linux on a 32-bit system, where no 4 GiB range fits in the address
    // space, and qemu-user; the simulator and 64-bit Linux write only what
    // arrived).
    bool checks_read_buffer_range = false;
};

class Binding {
public:
    virtual ~Binding() = default;
    virtual const Traits &traits() const = 0;
    // A fresh world, before each test; and the binding's own checks after
    // it (gtest expectations), once the test closed what it opened.
    virtual void begin() = 0;
    virtual void end() = 0;
    // A serial port by name, present and with the given line settings at
    // its far end. The suite asks for COM4, COM5 and COM6 only.
    virtual FarEnd &serial(const std::string &name, const Line &initial = Line{}) = 0;
    // The only present USB printer interface (PMOpenPort "USB..." opens it)
    // and its far end; nullptr where the binding has none. Until it is
    // asked for in a test, no USB interface is present.
    virtual UsbEnd *usb() = 0;
    // The name the library opens for one of the suite's names (COM4, COM5,
    // COM6 in any spelling, USB): the same name, unless the ports are
    // network printers.
    virtual std::string name_of(const std::string &suite_name) const { return suite_name; }
    // A COM name that is configured but whose device is not there, and one
    // that nothing configures.
    virtual std::string absent_name() const = 0;
    virtual std::string unmapped_name() const = 0;
    // Milliseconds on the clock the library's waits use.
    virtual uint64_t now_ms() = 0;
    // Where the binding can see them (nullopt elsewhere): the paths the
    // library gave the platform's open since begin(), and the last port
    // name the library keeps for the natives' reconnect.
    virtual std::optional<std::vector<std::string>> opened_paths() { return std::nullopt; }
    virtual std::optional<std::string> last_port_name() { return std::nullopt; }
};

Binding &binding();

} // namespace vorn::contract

#endif
