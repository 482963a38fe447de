// The simulator's insides, shared by its files: the world (devices, open
// objects, requests, records), the lock that guards it, the helpers every
// slot uses, and the slots themselves. Tests use sim.h only.
#ifndef VORN_PLATFORM_SIM_WORLD_H
#define VORN_PLATFORM_SIM_WORLD_H

#include "platform/sim/sim.h"

#include <map>
#include <memory>
#include <mutex>

namespace vorn::sim::detail {

enum class Kind { Port, Event, List };

struct Object {
    Kind kind;
    Device *dev = nullptr;   // Port
    bool overlapped = false; // Port
    bool signalled = false;  // Event
    std::vector<UsbInterface> ifaces; // List: snapshot at creation
};

struct Request {
    Op op;
    HANDLE port, event;
    OVERLAPPED *ov;
    std::thread::id thread;
    uint64_t due;
    DWORD count, code, moved_if_cancelled;
    std::string data;
    void *buf;
    DWORD size;
    Device *dev;
    bool ended = false;
    bool cancelled = false; // ends at the next wait for it, not at once
};

struct World {
    uint64_t now = 0;
    uintptr_t first_handle;  // every value from here to g_next_handle was handed out in this world
    size_t stale_calls = 0;
    std::vector<std::unique_ptr<Device>> devices;
    std::map<HANDLE, Object> objects;
    std::vector<Request> requests;
    std::vector<UsbInterface> usb;
    DWORD usb_list_error = 0;
    std::vector<std::string> spooler, spooler_later;
    bool spooler_change = false;
    std::vector<Box> boxes;
    std::map<void *, size_t> mem, heap;
    std::vector<std::string> violations;
};

extern std::mutex g_mu;           // guards the world; every slot takes it
extern uintptr_t g_next_handle;   // across worlds: a handle value is never reused
extern World *g_world;            // never destroyed: tests may run until exit
extern thread_local DWORD t_last_error;
// Odd, so never one of the handed-out values (steps of 4).
inline HANDLE const heap_handle = reinterpret_cast<HANDLE>(uintptr_t(0xEA71));

inline World &w() { return *g_world; }
World *new_world();

DWORD clip(DWORD count, DWORD size);
HANDLE new_handle(Object o);
Object *find(HANDLE h, Kind k);
void finish(Request &r);
void settle();
void transmit(Device &d);
void end_cancelled(HANDLE event);
Request *request_of(OVERLAPPED *ov);

// ---- the slots (devices.cpp, listings.cpp, system.cpp), one per slot of
// the table, by the slot's name ----
VORN_PLATFORM_SLOTS(VORN_DECLARE_SLOT)

extern const PlatformOps sim_ops; // table.cpp
extern PlatformOps g_table;
// What the recording layer asks of the simulator: its clock, and a check of
// each call for a handle that was closed.
extern const record::Hooks hooks; // world.cpp

} // namespace vorn::sim::detail

#endif
