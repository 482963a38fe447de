// A layer over any platform table that records every call and makes chosen
// calls fail, for tests: the simulator's tests and the fault sweeps run on
// it, over the simulator on the host and over the posix backend on Linux.
//
// install(below) makes the table in force the layer: each slot records the
// call, fails it when a fault was injected for it (without calling below;
// the slot's outputs as a refused call leaves them), and otherwise passes it
// on to a copy of below, in which set_op replaces single slots. The layer is
// built for the host and Linux, where the slots have the default calling
// convention.
#ifndef VORN_PLATFORM_RECORD_RECORD_H
#define VORN_PLATFORM_RECORD_RECORD_H

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vorn::record {

// The table's operations, one per slot, by the slot's name.
#define VORN_RECORD_OP(result, cc, name, params) name,
enum class Op { VORN_PLATFORM_SLOTS(VORN_RECORD_OP) Count_ };
#undef VORN_RECORD_OP
const char *op_name(Op op);

// Each operation's slot: its member of the table and its function type.
template <Op op> struct Slot;
#define VORN_RECORD_SLOT(result, cc, name, params) \
    template <> struct Slot<Op::name> { \
        using type = result(cc *) params; \
        static constexpr type PlatformOps::*member = &PlatformOps::name; \
    };
VORN_PLATFORM_SLOTS(VORN_RECORD_SLOT)
#undef VORN_RECORD_SLOT

// One recorded call. Fields by operation:
//   CreateFileA: text = path, arg = {access, share, flags}
//   ReadFile, WriteFile: arg = {size, size, OVERLAPPED Offset}
//   DeviceIoControl: arg = {code, out size}
//   WaitForSingleObject, Sleep: arg[0] = ms
//   GetOverlappedResult: arg[0] = wait
//   PurgeComm: arg[0] = flags; SetupComm: arg = {in, out}
//   SetupDiGetClassDevsA: arg[0] = flags; SetupDiEnumDeviceInterfaces: arg[0] = index
//   SetupDiGetDeviceInterfaceDetailA: arg = {size, block given}
//   EnumPortsA: text = server, arg = {level, size}; HeapAlloc: arg = {flags, size}
//   mem_alloc: arg[0] = size; MessageBoxA: text = text, arg[0] = style
//   getaddrinfo: text = host; socket: arg = {family, type}
//   send, recv: handle = socket, arg[0] = length
//   setsockopt, getsockopt: handle = socket, arg = {level, name}
//   WSAPoll: arg = {sockets, ms}; RegOpenKeyExA: text = subkey
//   RegQueryValueExA: handle = key, text = value name
// handle: the handle, event, list, heap, socket or key the call names.
// GetLastError, SetLastError, GetTickCount, WSAGetLastError and
// port_map_text are not recorded.
struct Call {
    Op op;
    HANDLE handle = nullptr;
    std::string text;
    DWORD arg[3] = {0, 0, 0};
    std::thread::id thread;
    uint64_t at_ms = 0;
};

// What the layer asks of the backend below it; both may be null.
struct Hooks {
    uint64_t (*now_ms)() = nullptr;        // the time a call is stamped with
    void (*seen)(const Call &c) = nullptr; // each call as it is recorded
};

// Makes the layer the table in force, over a copy of below (kept for
// reset_ops). Records, counts and faults are cleared.
void install(const PlatformOps &below, Hooks hooks = {});

// Replaces one slot under the layer by its operation's name, with a
// function of that slot's signature: set_op<Op::WriteFile>(my_write). Its
// calls are recorded, and faults injected, as ever.
template <Op op> void set_op(typename Slot<op>::type fn);
// Puts every replaced slot back.
void reset_ops();
// The slots under the layer, as set_op left them.
PlatformOps &below();

// Whether calls are kept in calls() (default on). Counts and fault
// injection work either way; a long benchmark turns it off so that the
// record does not grow under it.
void set_recording(bool on);

// Fault injection: the nth call (1-based, counted since install) of op
// fails with code (last-error is set only when code is not 0). The calls
// can_fail excludes are recorded but cannot be made to fail.
void fail_nth(Op op, int nth, DWORD code);
void fail_next(Op op, DWORD code);
constexpr bool can_fail(Op op) {
    return op != Op::Sleep && op != Op::MessageBoxA && op != Op::mem_free && op != Op::run_guarded &&
           op != Op::freeaddrinfo;
}

const std::vector<Call> &calls();
std::vector<Call> calls_of(Op op);
size_t count(Op op);
std::vector<DWORD> sizes_of(Op op, HANDLE h = nullptr); // arg[0] of each call on h (any if null)

template <Op op> void set_op(typename Slot<op>::type fn) { below().*Slot<op>::member = fn; }

} // namespace vorn::record

#endif
