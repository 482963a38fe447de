// The process-wide device handle on which the Java natives work, and the
// lock that keeps a handle from being closed while another thread uses it.
//
// Open, close and a status poll's reconnect change the device under the
// exclusive lock; a write, a poll's status request and read and a status
// query use it under the shared lock, so that on an overlapped device they
// can be in flight together. No Java code may run while either is held.
// Whoever waits for the exclusive lock ends the requests in flight on the
// device meanwhile, so that a write stuck on a stalled line holds off a
// close only until its request has ended.
#ifndef VORN_BRIDGE_DEVICE_HANDLE_H
#define VORN_BRIDGE_DEVICE_HANDLE_H

#include "port/win_types.h"

namespace vorn::bridge {

// The device as the natives see it. 0 before any open; INVALID_HANDLE_VALUE
// after a failed open; closed once closeUSBDevice gave the port back, until
// the next open (the old value must not reach the platform again).
struct Device {
    HANDLE handle = nullptr;
    bool closed = false;
    unsigned generation = 0; // changes with every open, close and reconnect
};

// Holds the lock shared for its lifetime: the device cannot change meanwhile.
class SharedDevice {
  public:
    SharedDevice();
    ~SharedDevice();
    SharedDevice(const SharedDevice &) = delete;
    SharedDevice &operator=(const SharedDevice &) = delete;
    const Device &operator*() const;
    const Device *operator->() const { return &**this; }
    // Whether an open, close or reconnect waits to change the device: a
    // request that has not begun yet is then not made.
    bool ending() const;
};

// Holds the lock exclusively for its lifetime. Until it has it, the
// requests that the holders of the shared lock have in flight on the
// device are cancelled, again every few milliseconds, so that each ends
// with what it moved (a write returns the bytes it counted).
class ExclusiveDevice {
  public:
    ExclusiveDevice();
    ~ExclusiveDevice();
    ExclusiveDevice(const ExclusiveDevice &) = delete;
    ExclusiveDevice &operator=(const ExclusiveDevice &) = delete;
    Device &operator*() const;
    Device *operator->() const { return &**this; }
};

// Holds the lock shared and, inside it, the device's input: the natives
// that read what the device sends (a poll's status request and read, a
// status query) take turns, so that none takes another's bytes. The input
// is only ever taken while the shared lock is held, never the other way
// round, so a waiting open or close cannot deadlock with it.
class ReadingDevice : public SharedDevice {
  public:
    ReadingDevice();
    ~ReadingDevice();
};

// Holds the device's output while it lives, inside a SharedDevice (and
// inside a ReadingDevice's input when both are held): a write's data goes
// out whole, and a status query's requests go before or after it, never
// between its chunks.
class DeviceOutput {
  public:
    DeviceOutput();
    ~DeviceOutput();
    DeviceOutput(const DeviceOutput &) = delete;
    DeviceOutput &operator=(const DeviceOutput &) = delete;
};

} // namespace vorn::bridge

#endif
