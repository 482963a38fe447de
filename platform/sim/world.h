// The simulator's insides, shared by its files: the world (devices, open
// objects, requests, records), the lock that guards it, the helpers every
// slot uses, and the slots themselves. Tests use sim.h only.
#ifndef VORN_PLATFORM_SIM_WORLD_H
#define VORN_PLATFORM_SIM_WORLD_H

#include "platform/emulation/emulation.h"
#include "platform/sim/sim.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace vorn::sim::detail {

using emulation::Kind;

struct Connection; // a socket's state (network.cpp)

struct Object {
    Kind kind;
    Device *dev = nullptr;                                       // Device
    bool overlapped = false;                                     // Device
    bool signalled = false;                                      // Event
    std::vector<UsbInterface> ifaces;                            // List: snapshot at creation
    std::shared_ptr<Connection> conn;                            // Socket
    std::map<std::string, std::pair<DWORD, std::string>> values; // Key
};

struct Request {
    Op op;
    HANDLE port, event;
    OVERLAPPED *ov;
    emulation::Issuer issuer;
    uint64_t due;
    DWORD count, code, moved_if_cancelled;
    std::string data;
    void *buf;
    DWORD size;
    Device *dev;
    bool ended = false;
    bool cancelled = false;    // ends at the next wait for it, not at once
    bool awaits_input = false; // an unscripted read: ends once the device has input
};

struct World {
    // Handle values go on from the world before: a value is never reused.
    explicit World(uintptr_t first_handle) : objects(first_handle) {}
    uint64_t now = 0;
    size_t stale_calls = 0;
    std::vector<std::unique_ptr<Device>> devices;
    emulation::HandleTable<Object> objects;
    emulation::OpenRecord opened;
    std::vector<Request> requests;
    std::vector<UsbInterface> usb;
    DWORD usb_list_error = 0;
    std::vector<std::string> spooler, spooler_later;
    bool spooler_change = false;
    std::vector<Box> boxes;
    std::map<void *, size_t> mem, heap;
    std::vector<std::string> violations;
    std::vector<std::unique_ptr<NetPrinter>> printers;
    std::map<std::string, std::map<std::string, std::pair<DWORD, std::string>>> monitor_keys; // by lowercased port
    std::map<const NetPrinter *, Connection *> serving; // each printer's latest connection
    size_t address_lists = 0;
};

extern std::mutex g_mu; // guards the world; every slot takes it
extern World *g_world;  // never destroyed: tests may run until exit

inline World &w() { return *g_world; }

DWORD clip(DWORD count, DWORD size);
// s in lower case: names are compared without regard to case.
inline std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
inline HANDLE new_handle(Object o) { return w().objects.add(std::move(o)); }
inline Object *find(HANDLE h, Kind k) { return w().objects.find(h, k); }
void finish(Request &r);
void settle();
void transmit(Device &d);
void net_settle(); // network.cpp: what virtual time has done on the connections
void end_cancelled(HANDLE event);
// When a running request ends by itself (never_ms: not by time alone).
uint64_t due_of(const Request &r);
Request *request_of(OVERLAPPED *ov);

// ---- the slots (devices.cpp, listings.cpp, network.cpp, system.cpp), one
// per slot of the table, by the slot's name ----
VORN_PLATFORM_SLOTS(VORN_DECLARE_SLOT)

extern const PlatformOps sim_ops; // table.cpp
extern PlatformOps g_table;
// What the recording layer asks of the simulator: its clock, and a check of
// each call for a handle that was closed.
extern const record::Hooks hooks; // world.cpp

} // namespace vorn::sim::detail

#endif
