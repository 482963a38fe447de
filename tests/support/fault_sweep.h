// The fault sweep's driver, over the recording layer, for every backend: a
// scenario runs once as it is, giving the calls it made; then once per call
// made and per code that call can report, with that one call failing. What
// each run must give, and what counts as a call (platform operations, JNI
// functions), is the caller's.
#ifndef VORN_TESTS_SUPPORT_FAULT_SWEEP_H
#define VORN_TESTS_SUPPORT_FAULT_SWEEP_H

#include "platform/record/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::testsupport {

// The codes a failing call of op reports, by its slot's contract in
// platform/platform.h. Calls left out fail only for a handle that is not
// valid (CloseHandle, SetupDiDestroyDeviceInfoList, HeapFree), cannot fail
// (record::can_fail) or have no failure in the contract (GetProcessHeap,
// GetTickCount). The allocators fail without a code.
inline std::vector<DWORD> contract_codes(record::Op op) {
    using record::Op;
    switch (op) {
    case Op::CreateFileA: return {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED};
    case Op::CreateEventA: return {ERROR_NOT_ENOUGH_MEMORY};
    case Op::ReadFile: return {5, 6, 31, 234, 995, 1167};
    case Op::WriteFile: return {5, 6, 31, 995, 1167};
    // 1: what a device that is no printer answers to the status request.
    case Op::DeviceIoControl: return {1, 5, 6, 31, 234, 995, 1167};
    case Op::WaitForSingleObject: return {ERROR_INVALID_HANDLE};
    case Op::GetOverlappedResult: return {ERROR_INVALID_HANDLE, ERROR_OPERATION_ABORTED};
    case Op::CancelIo: return {ERROR_INVALID_HANDLE};
    case Op::PurgeComm:
    case Op::SetupComm:
    case Op::GetCommState:
    case Op::SetCommState:
    case Op::GetCommTimeouts:
    case Op::SetCommTimeouts: return {1, 6};
    case Op::SetupDiGetClassDevsA: return {ERROR_NOT_ENOUGH_MEMORY};
    case Op::SetupDiEnumDeviceInterfaces: return {ERROR_NOT_ENOUGH_MEMORY, ERROR_NO_MORE_ITEMS};
    case Op::SetupDiGetDeviceInterfaceDetailA: return {ERROR_NOT_ENOUGH_MEMORY, ERROR_INSUFFICIENT_BUFFER};
    case Op::EnumPortsA: return {ERROR_INSUFFICIENT_BUFFER, 1722};
    case Op::HeapAlloc:
    case Op::mem_alloc: return {0};
    // Sockets: a lookup that finds nothing, a connect refused or with no
    // route, a connection reset or aborted; a failed setting or wait. A
    // failed WSAStartup shows only on the first call of a process: not swept.
    case Op::getaddrinfo: return {WSAHOST_NOT_FOUND};
    case Op::socket: return {WSAEMFILE, WSAENOBUFS};
    case Op::connect: return {WSAECONNREFUSED, WSAENETUNREACH};
    case Op::ioctlsocket:
    case Op::setsockopt:
    case Op::getsockopt:
    case Op::WSAIoctl:
    case Op::WSAPoll: return {WSAEINVAL};
    case Op::send:
    case Op::recv: return {WSAECONNRESET, WSAECONNABORTED};
    case Op::shutdown: return {WSAENOTCONN};
    case Op::RegOpenKeyExA:
    case Op::RegQueryValueExA: return {ERROR_ACCESS_DENIED};
    default: return {};
    }
}

inline record::Op op_named(const std::string &name) {
    for (size_t i = 0; i < size_t(record::Op::Count_); i++)
        if (name == record::op_name(record::Op(i))) return record::Op(i);
    throw std::logic_error("no operation " + name);
}

// The recorded calls from `from` on, by name.
inline std::vector<std::string> recorded_names(size_t from = 0) {
    std::vector<std::string> out;
    const auto &calls = record::calls();
    for (size_t i = from; i < calls.size(); i++) out.push_back(record::op_name(calls[i].op));
    return out;
}

// One failing call: the nth (1-based) of its kind within a run, and the code
// it fails with.
struct FaultPoint {
    std::string call;
    int nth = 0;
    DWORD code = 0;

    // Makes a platform operation's point fail in the record layer, counting
    // from the calls of it made so far.
    void inject() const {
        record::Op op = op_named(call);
        record::fail_nth(op, int(record::count(op)) + nth, code);
    }
};

// run(nullptr) runs the scenario as it is, run(&point) with that point
// failing; each returns the names of the calls it made, in order. codes(call,
// nth) are the codes that call is failed with (none: it is not swept).
// Returns the number of failing runs.
using SweepRun = std::function<std::vector<std::string>(const FaultPoint *)>;
using SweepCodes = std::function<std::vector<DWORD>(const std::string &call, int nth)>;

inline size_t sweep_faults(const SweepRun &run, const SweepCodes &codes) {
    std::vector<std::string> made;
    {
        SCOPED_TRACE("no failure");
        made = run(nullptr);
    }
    std::map<std::string, int> seen;
    size_t points = 0;
    for (const std::string &call : made) {
        int nth = ++seen[call];
        for (DWORD code : codes(call, nth)) {
            FaultPoint p{call, nth, code};
            SCOPED_TRACE("failing " + call + " #" + std::to_string(nth) + " with " + std::to_string(code));
            run(&p);
            points++;
        }
    }
    return points;
}

} // namespace vorn::testsupport

#endif
