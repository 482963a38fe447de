// What the slot-contract suite needs from a backend's world: a device whose
// requests can wait, end and be cancelled, a serial port, a device that is
// no serial port, the USB interfaces and spooler ports it lists, and a way
// to fault. The same cases (slot_contract_test.cpp) run on every backend,
// so that the simulator and the posix backend cannot drift from the
// contract in platform/platform.h, nor from each other. A backend is one
// small file defining backend().
#ifndef VORN_TESTS_PLATFORM_SLOT_BACKEND_H
#define VORN_TESTS_PLATFORM_SLOT_BACKEND_H

#include "platform/win_defs.h"

#include <string>
#include <vector>

namespace vorn::slots {

class LoopbackFarEnd;

// What differs between backends by design, for the cases that depend on it.
struct Traits {
    bool emulation = true;  // the shared emulation's rules (emulation.h) hold
    bool dos_names = false; // COM1-9 by bare name, COM10 and up only as \\.\COM10
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual Traits traits() const = 0;
    // A fresh world before each case, and what it holds given back after.
    virtual void set_up() = 0;
    virtual void tear_down() = 0;

    // The device: opened with FILE_FLAG_OVERLAPPED for the request cases.
    // A read on it waits until bytes arrive.
    virtual std::string device_path() = 0;
    // The next read on the device finds nothing and waits until cancelled.
    virtual void next_read_waits() = 0;
    // The next read on the device waits, then ends with these bytes, which
    // arrive a little later (within a second).
    virtual void next_read_gets_later(const std::string &bytes) = 0;
    // Bytes that are there for the next read at once.
    virtual void bytes_arrive(const std::string &bytes) = 0;
    // The far end hangs up: the next read on the device fails at once, with
    // the code returned.
    virtual DWORD far_end_hangs_up() = 0;
    // The bytes of a write that the device takes only part of and then
    // stops taking: it waits until cancelled.
    virtual std::string stalled_write() = 0;

    // A serial port, and the same port by another spelling.
    virtual std::string serial_path() = 0;
    virtual std::string serial_alias() = 0;
    // A device that opens but is no serial port, on which the serial slots
    // fail with 1 (empty: none).
    virtual std::string non_serial_path() = 0;
    // Names of no device, beside those every backend refuses.
    virtual std::vector<std::string> unknown_names() = 0;
    // Serial port names that open and that do not, on a backend with
    // dos_names: the port COM5 and a port COM10.
    virtual void add_dos_ports() {}

    // The DevicePaths SetupDi lists, in order; each opens.
    virtual std::vector<std::string> usb_interfaces() = 0;
    // Port names the spooler lists (among others).
    virtual std::vector<std::string> spooler_ports() = 0;

    // The far end of a TCP connection on 127.0.0.1 (null: this backend has
    // no network).
    virtual LoopbackFarEnd *network() { return nullptr; }

    // A port of the spooler's TCP/IP port monitor whose key names host as
    // its HostName (false: this backend makes none).
    virtual bool add_monitor_port(const std::string &, const std::string &) { return false; }

    // Raises a fault that run_guarded catches.
    virtual void (*fault())(void *) = 0;
};

Backend &backend();

} // namespace vorn::slots

#endif
