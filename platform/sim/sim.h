// Deterministic simulator behind the platform table, for host tests.
//
// Devices are scripted by path. Time is virtual: Sleep and waits advance a
// clock, nothing really sleeps. Last-error is per thread, CancelIo acts on
// the calling thread's requests only, CancelIoEx on every thread's. Every
// call is recorded, and the Nth call of any operation can be made to fail
// with a chosen code.
//
// A pending request ends at its virtual deadline: then (and not before) a
// read copies its bytes into the caller's buffer, a write takes its bytes
// from the caller's buffer, and the OVERLAPPED is written. A cancelled
// request ends, as on the platform, some time after CancelIo: at the next
// wait on its event, a waiting GetOverlappedResult, or advance(). A caller
// that gave those up too early is caught by the sanitizers or by
// violations().
#ifndef VORN_PLATFORM_SIM_SIM_H
#define VORN_PLATFORM_SIM_SIM_H

#include "platform/platform.h"
#include "platform/record/record.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::sim {

// Calls are recorded, and faults injected, by the recording layer, which
// the simulator puts over its own slots (reset() does it again).
using record::Call;
using record::calls;
using record::calls_of;
using record::count;
using record::fail_next;
using record::fail_nth;
using record::Op;
using record::op_name;
using record::reset_ops;
using record::set_op;
using record::set_recording;
using record::sizes_of;
using record::Slot;

inline constexpr DWORD all_bytes = 0xFFFFFFFFu;
inline constexpr uint64_t never_ms = UINT64_MAX;

// What one request does.
struct Step {
    enum Kind { Done, Fail, Pending, Fault } kind = Done;
    DWORD count = all_bytes;      // bytes moved (all_bytes: the whole request)
    DWORD code = 0;               // how it ends: 0 success, else the error code
    uint64_t after_ms = 0;        // Pending: virtual time until it ends (never_ms: never)
    std::string data;             // bytes a read or status request returns
    DWORD moved_if_cancelled = 0; // Pending: bytes reported if cancelled first

    static Step done(DWORD count = all_bytes) { return {Done, count}; }
    static Step bytes(std::string d) {
        Step s{Done};
        s.count = DWORD(d.size());
        s.data = std::move(d);
        return s;
    }
    static Step fail(DWORD code, DWORD count = 0) {
        Step s{Fail, count, code};
        return s;
    }
    static Step pending(uint64_t after_ms, DWORD count = all_bytes, DWORD code = 0) {
        Step s{Pending, count, code, after_ms};
        return s;
    }
    static Step never(DWORD moved_if_cancelled = 0) {
        Step s{Pending, 0, 0, never_ms};
        s.moved_if_cancelled = moved_if_cancelled;
        return s;
    }
    static Step fault() { return Step{Fault}; }
    Step with_data(std::string d) && {
        data = std::move(d);
        return std::move(*this);
    }
};

struct Device {
    std::string name;     // "COM5", "LPT1", or an interface path
    bool serial = false;  // serial configuration calls work on it
    DWORD open_error = 0; // CreateFileA fails with this code
    DCB dcb{};            // line settings held by its driver
    COMMTIMEOUTS timeouts{};
    std::deque<Step> reads, writes, ioctls; // scripts, consumed in order
    std::optional<Step> ioctl_always;       // an unscripted status request (else: fails with 1)
    // Bytes an unscripted read returns. On a handle opened for overlapped
    // transfers an unscripted read with no input goes pending, as a USB
    // printer's bulk read does, and ends once input arrives (respond_late).
    std::string input;
    std::string received; // bytes the device took, in order
    // A port with a transmit queue: a write ends once its bytes are in the
    // queue (`unsent`), and they reach `received` as virtual time passes, at
    // send_bytes_per_ms (0: at once, no queue). A transmit purge drops the
    // queue; a close leaves it to go out.
    DWORD send_bytes_per_ms = 0;
    std::string unsent;
    uint64_t sent_until_ms = 0; // virtual time up to which the queue was sent
    size_t purged_unsent = 0;   // queued bytes a purge dropped, in all
    // The device's answer to bytes it took, queued behind its input once the
    // write that carried them has ended. Runs under the simulator's lock:
    // it must not call the simulator.
    std::function<std::string(const std::string &taken)> respond;
    // The same for answers that take time: each part joins the input
    // after_ms after the write that carried the request ended, and never
    // before a part that was due earlier (a printer answers in order).
    // Same rules as respond.
    struct Late {
        uint64_t after_ms;
        std::string bytes;
    };
    std::function<std::vector<Late>(const std::string &taken)> respond_late;
    std::multimap<uint64_t, std::string> arriving; // due virtual time -> bytes, not yet in input
    std::vector<DCB> applied;                      // every SetCommState, in order
    int opens = 0;                                 // successful opens so far
    int open_now = 0;                              // handles open on it
};

// Thrown by a Fault step; stands for a processor fault inside the call.
struct Fault : std::runtime_error {
    Fault() : std::runtime_error("simulated fault") {}
};

// Starts a fresh world (no devices, clock 0, no records) and installs the
// simulator under the recording layer in the platform table, undoing any
// slot a test replaced. Handle values are never reused, not even across
// resets, so a value kept from an earlier world names nothing in the new one.
void reset();

// The simulator's own slots, under the layer: for a test that replaces one
// (set_op) and still wants the simulated behaviour underneath. Calls through
// them are not recorded again.
const PlatformOps &table();

Device &add_serial(const std::string &name); // COM or IrDA-reached port
Device &add_device(const std::string &name); // LPT port or interface path
Device &device(const std::string &name);

// USB device interfaces listed by SetupDi, in order. The interface's device
// is created by add_device(path) unless open_error is given.
struct UsbInterface {
    std::string path;
    DWORD detail_error = 0; // the detail query with a block fails with it
    bool no_size = false;   // the size query reports 0
};
Device &add_usb_interface(const UsbInterface &iface);
void set_usb_list_error(DWORD code); // SetupDiGetClassDevsA fails with it

// Spooler port names, in listing order; `later`, if given, replaces them
// right after the next EnumPortsA call.
void set_spooler_ports(std::vector<std::string> ports);
void change_spooler_ports_after_next_call(std::vector<std::string> later);

uint64_t now_ms();
void advance(uint64_t ms);

// ---- network printers ----
//
// A printer on raw TCP that the simulator's sockets reach, as asynchronous
// as the system's: a connect on a non-blocking socket completes connect_ms
// later; a send takes what the connection still holds (window bytes on the
// printer's side plus the library's send buffer, SO_SNDBUF, 64 KiB unless
// set); the printer takes bytes at take_bytes_per_ms as virtual time passes
// (0: at once), and its answers wait on the connection for recv; WSAPoll
// moves the clock to whichever of those comes first, or to its limit. A
// printer serves its latest connection.
struct NetPrinter {
    std::string host;    // what getaddrinfo resolves: a name, or the address itself
    std::string address; // its IPv4 or IPv6 address, in text
    uint16_t port = 9100;
    enum Answer { Accepts, Refuses, Silent } answer = Accepts; // Silent: the connect never completes
    uint64_t connect_ms = 1;
    size_t window = 4096;
    DWORD take_bytes_per_ms = 0;
    bool stalled = false;                                // takes nothing while set
    std::string received;                                // what it took, over all connections
    std::string input;                                   // what it sends on the connection, for recv
    std::vector<std::pair<uint64_t, std::string>> later; // bytes it sends at these virtual times
    // Its answer to bytes it took, queued behind input. Runs under the
    // simulator's lock: it must not call the simulator.
    std::function<std::string(const std::string &taken)> respond;
    // Ends the connection once received holds this many bytes: with a
    // reset, else with a FIN.
    size_t end_after = SIZE_MAX;
    bool end_by_reset = false;
    bool closes_on_fin = true; // closes its side once it took the library's FIN
    // What it saw.
    int connections = 0;                        // connections made
    int fins = 0, resets = 0;                   // connections the library ended with a FIN behind every byte, or reset
    std::map<std::pair<int, int>, int> options; // (level, name) -> value the library set on the last connection
};
NetPrinter &add_net_printer(const std::string &host, const std::string &address, uint16_t port = 9100);
// The printer ends its connection now: a FIN (recv then gives 0) or a reset.
void end_connection(NetPrinter &printer, bool reset);
// A port of the TCP/IP port monitor: its key's values by name (type, bytes
// as stored, so that a test can give a value without its NUL or of a wrong
// type).
void add_monitor_key(const std::string &port, std::map<std::string, std::pair<DWORD, std::string>> values);

struct Box {
    std::string text, caption;
    UINT style;
    HWND owner;
};
std::vector<Box> boxes();

// Integrity: what is still held, and misuse seen.
size_t open_ports();
size_t open_events();
size_t open_lists();
size_t live_allocations(); // mem_alloc blocks not freed
size_t live_heap_blocks(); // HeapAlloc blocks not freed
size_t unfinished_requests();
size_t open_sockets();
size_t open_keys();
size_t live_address_lists(); // getaddrinfo lists not freed
// Calls that named a handle after it had been closed (a port, event,
// interface list, socket or registry key).
size_t stale_handle_calls();
std::vector<std::string> violations();

// What is still held, by kind ("2 event(s)"): ports, events, interface
// lists, heap blocks, C allocations, unfinished requests, sockets, registry
// keys and address lists; empty when nothing is. Without ports, open ports
// and sockets (a network port's) are not counted, for a check while a port
// is held on purpose.
std::vector<std::string> held(bool with_ports = true);

} // namespace vorn::sim

#endif
