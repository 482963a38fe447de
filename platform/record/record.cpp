// The recording and fault-injection layer (record.h): one wrapper per slot,
// generated from the slot list, with what each operation records and how a
// refused call leaves its outputs.
#include "platform/record/record.h"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace vorn::record {
namespace {

// own keeps the table as install received it, while lower is the working copy that set_op edits
// and wrapped calls go to; reset_ops copies own over lower.
struct State {
    std::mutex mu; // guards the records, counts and faults
    PlatformOps own{}, lower{};
    Hooks hooks;
    bool recording = true;
    std::vector<Call> calls;
    size_t counts[size_t(Op::Count_)] = {};
    // Maps an operation to the call number that must fail and its error code. Entries stay after
    // firing, but counts only grow until install clears both, so a number cannot match twice.
    std::multimap<Op, std::pair<size_t, DWORD>> faults;
};
State &st() {
    static State *state = new State; // never destroyed: calls may come until exit
    return *state;
}

// Thread state, the clock and the port map's text are not recorded as calls.
constexpr bool recorded(Op op) {
    return op != Op::GetLastError && op != Op::SetLastError && op != Op::GetTickCount && op != Op::port_map_text &&
           op != Op::WSAGetLastError;
}

// Records the call. True when fault injection makes it fail; then
// last-error holds the injected code (unless it is 0).
bool enter(Call c, bool may_fail) {
    State &s = st();
    c.thread = std::this_thread::get_id();
    if (s.hooks.now_ms) c.at_ms = s.hooks.now_ms();
    DWORD code = 0;
    bool fail = false;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Counting comes before the fault lookup, so the first call after install has n == 1 and
        // matches fail_nth(op, 1, code).
        size_t n = ++s.counts[size_t(c.op)];
        // The hook runs with mu held, so it must not call count, calls_of or a recorded slot: the
        // mutex is not recursive. It also has to come before c is moved from below.
        if (s.hooks.seen) s.hooks.seen(c);
        if (may_fail) {
            auto range = s.faults.equal_range(c.op);
            // Equal keys keep their insertion order, so when two faults name the same call number
            // the one registered first supplies the code.
            for (auto it = range.first; it != range.second && !fail; ++it)
                if (it->second.first == n) fail = true, code = it->second.second;
        }
        if (s.recording) s.calls.push_back(std::move(c));
    }
    // Goes straight to the backend's slot, after the hooks have run; refuse makes no platform
    // call, so the caller still finds this code.
    if (fail && code) s.lower.SetLastError(code);
    return fail;
}

// What a call of op records.
template <Op op, typename... A> Call describe(A... a) {
    auto t = std::make_tuple(a...);
    Call c{op};
    if constexpr (op == Op::CreateFileA) {
        c.text = std::get<0>(t) ? std::get<0>(t) : "";
        c.arg[0] = std::get<1>(t), c.arg[1] = std::get<2>(t), c.arg[2] = std::get<5>(t);
    } else if constexpr (op == Op::ReadFile || op == Op::WriteFile) {
        OVERLAPPED *ov = std::get<4>(t);
        c.handle = std::get<0>(t);
        c.arg[0] = c.arg[1] = std::get<2>(t), c.arg[2] = ov ? ov->Offset : 0;
    } else if constexpr (op == Op::DeviceIoControl) {
        OVERLAPPED *ov = std::get<7>(t);
        c.handle = std::get<0>(t);
        c.arg[0] = std::get<1>(t), c.arg[1] = std::get<5>(t), c.arg[2] = ov ? ov->Offset : 0;
    } else if constexpr (op == Op::EnumPortsA) {
        c.text = std::get<0>(t) ? std::get<0>(t) : "";
        c.arg[0] = std::get<1>(t), c.arg[1] = std::get<3>(t);
    } else if constexpr (op == Op::MessageBoxA) {
        c.text = std::get<1>(t) ? std::get<1>(t) : "";
        c.arg[0] = std::get<3>(t);
    } else if constexpr (op == Op::SetupDiGetClassDevsA) {
        c.arg[0] = std::get<3>(t);
    } else if constexpr (op == Op::SetupDiEnumDeviceInterfaces) {
        c.handle = std::get<0>(t), c.arg[0] = std::get<3>(t);
    } else if constexpr (op == Op::SetupDiGetDeviceInterfaceDetailA) {
        c.handle = std::get<0>(t), c.arg[0] = std::get<3>(t), c.arg[1] = std::get<2>(t) != nullptr;
    } else if constexpr (op == Op::HeapAlloc) {
        c.handle = std::get<0>(t), c.arg[0] = std::get<1>(t), c.arg[1] = DWORD(std::get<2>(t));
    } else if constexpr (op == Op::mem_alloc || op == Op::Sleep) {
        c.arg[0] = DWORD(std::get<0>(t));
    } else if constexpr (op == Op::getaddrinfo || op == Op::RegOpenKeyExA) {
        constexpr size_t name = op == Op::getaddrinfo ? 0 : 1; // the host, the key's path
        const char *s = std::get<name>(t);
        c.text = s ? s : "";
    } else if constexpr (op == Op::RegQueryValueExA) {
        c.handle = HANDLE(std::get<0>(t)), c.text = std::get<1>(t) ? std::get<1>(t) : "";
    } else if constexpr (op == Op::socket) {
        c.arg[0] = DWORD(std::get<0>(t)), c.arg[1] = DWORD(std::get<1>(t));
    } else if constexpr (op == Op::send || op == Op::recv) {
        c.handle = HANDLE(std::get<0>(t)), c.arg[0] = DWORD(std::get<2>(t));
    } else if constexpr (op == Op::setsockopt || op == Op::getsockopt) {
        c.handle = HANDLE(std::get<0>(t)), c.arg[0] = DWORD(std::get<1>(t)), c.arg[1] = DWORD(std::get<2>(t));
    } else if constexpr (op == Op::WSAPoll) {
        c.arg[0] = DWORD(std::get<1>(t)), c.arg[1] = DWORD(std::get<2>(t));
    } else if constexpr (op == Op::CreateEventA || op == Op::GetProcessHeap || op == Op::mem_free ||
                         op == Op::run_guarded || op == Op::WSAStartup || op == Op::freeaddrinfo) {
        // nothing but the operation
    } else {
        // Calls on a handle (or list, or heap): the handle, then one or two
        // numbers (PurgeComm's flags, SetupComm's sizes, a wait's ms, the
        // result's wait flag).
        c.handle = HANDLE(std::get<0>(t));
        if constexpr (op == Op::PurgeComm || op == Op::WaitForSingleObject || op == Op::GetOverlappedResult ||
                      op == Op::SetupComm) {
            constexpr size_t number = op == Op::GetOverlappedResult ? 3 : 1; // the wait flag, else the first number
            c.arg[0] = DWORD(std::get<number>(t));
        }
        if constexpr (op == Op::SetupComm) c.arg[1] = std::get<2>(t);
    }
    return c;
}

// The result of a call that fault injection refuses, and its outputs as
// the platform leaves them.
template <Op op, typename R, typename... A> R refuse(A... a) {
    auto t = std::make_tuple(a...);
    if constexpr (op == Op::ReadFile || op == Op::WriteFile) {
        if (std::get<3>(t)) *std::get<3>(t) = 0;
    } else if constexpr (op == Op::DeviceIoControl) {
        if (std::get<6>(t)) *std::get<6>(t) = 0;
    } else if constexpr (op == Op::EnumPortsA) {
        if (std::get<4>(t)) *std::get<4>(t) = 0;
        if (std::get<5>(t)) *std::get<5>(t) = 0;
    }
    if constexpr (op == Op::getaddrinfo) *std::get<3>(t) = nullptr;
    if constexpr (op == Op::RegOpenKeyExA) *std::get<4>(t) = nullptr;
    if constexpr (op == Op::CreateFileA || op == Op::SetupDiGetClassDevsA) return INVALID_HANDLE_VALUE;
    else if constexpr (op == Op::socket) return INVALID_SOCKET;
    else if constexpr (op == Op::getaddrinfo) return WSAHOST_NOT_FOUND;
    else if constexpr (op == Op::RegOpenKeyExA || op == Op::RegQueryValueExA || op == Op::RegCloseKey)
        return ERROR_ACCESS_DENIED;
    else if constexpr (op == Op::connect || op == Op::ioctlsocket || op == Op::setsockopt || op == Op::getsockopt ||
                       op == Op::send || op == Op::recv || op == Op::WSAPoll || op == Op::shutdown ||
                       op == Op::closesocket || op == Op::WSAIoctl)
        return SOCKET_ERROR;
    else if constexpr (op == Op::WSAStartup) return WSAENETDOWN;
    else if constexpr (op == Op::WaitForSingleObject) return WAIT_FAILED;
    else return R{};
}

template <Op op, typename F = typename Slot<op>::type> struct Layered;
// Splitting the slot's function type into R and A gives call exactly the slot's signature, so its
// address can be stored in the table.
template <Op op, typename R, typename... A> struct Layered<op, R (*)(A...)> {
    static R call(A... a) {
        if constexpr (recorded(op)) {
            bool fail = enter(describe<op>(a...), can_fail(op));
            if constexpr (can_fail(op))
                if (fail) return refuse<op, R>(a...);
        }
        // mu is no longer held here, so a blocking backend call does not stop other threads from
        // recording theirs.
        return (st().lower.*Slot<op>::member)(a...);
    }
};

#define VORN_RECORD_ENTRY(result, cc, name, params) &Layered<Op::name>::call,
const PlatformOps layered = {VORN_PLATFORM_SLOTS(VORN_RECORD_ENTRY)};
#undef VORN_RECORD_ENTRY

} // namespace

const char *op_name(Op op) {
#define VORN_RECORD_OP_NAME(result, cc, name, params) #name,
    static const char *const names[] = {VORN_PLATFORM_SLOTS(VORN_RECORD_OP_NAME)};
#undef VORN_RECORD_OP_NAME
    return names[size_t(op)];
}

// below must not be the layer's own table: lower would then point back at the wrappers and a call
// would recurse without end.
void install(const PlatformOps &below, Hooks hooks) {
    State &s = st();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.own = below;
        s.lower = below;
        s.hooks = hooks;
        s.recording = true;
        s.calls.clear();
        for (auto &n : s.counts) n = 0;
        s.faults.clear();
    }
    // Comes last, so that calls arriving through the new table find lower already filled.
    os() = layered;
}

void reset_ops() { st().lower = st().own; }
PlatformOps &below() { return st().lower; }

void set_recording(bool on) {
    std::lock_guard<std::mutex> lock(st().mu);
    st().recording = on;
}

// The match is exact: after three calls of op, nth = 3 never fires and nth = 4 fails the next one.
void fail_nth(Op op, int nth, DWORD code) {
    std::lock_guard<std::mutex> lock(st().mu);
    st().faults.emplace(op, std::make_pair(size_t(nth), code));
}

// Two calls in a row without op running between them target the same number, so they fail one
// call, not two.
void fail_next(Op op, DWORD code) {
    std::lock_guard<std::mutex> lock(st().mu);
    st().faults.emplace(op, std::make_pair(st().counts[size_t(op)] + 1, code));
}

// Returns the live vector without locking; a recorded call may reallocate it, so use calls_of
// while other threads are active.
const std::vector<Call> &calls() { return st().calls; }

std::vector<Call> calls_of(Op op) {
    std::lock_guard<std::mutex> lock(st().mu);
    std::vector<Call> out;
    for (auto &c : st().calls)
        if (c.op == op) out.push_back(c);
    return out;
}

size_t count(Op op) {
    std::lock_guard<std::mutex> lock(st().mu);
    return st().counts[size_t(op)];
}

// Takes no lock itself because calls_of does. The values are sizes only where arg[0] holds one;
// for DeviceIoControl they are control codes.
std::vector<DWORD> sizes_of(Op op, HANDLE h) {
    std::vector<DWORD> out;
    for (auto &c : calls_of(op))
        if (!h || c.handle == h) out.push_back(c.arg[0]);
    return out;
}

} // namespace vorn::record
