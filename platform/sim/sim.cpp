// The simulator's world and its platform table.
#include "platform/sim/sim.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace vorn::sim {
namespace {

// Plays the platform's calls against one in-memory World whose clock moves only when a call or a
// test moves it. Every slot except the last-error pair takes g_mu and goes through injected, which
// counts the call, may record it and may make it fail. Reads, writes and control requests meet in
// transfer, which either ends them at once through finish or queues a Request for a later wait,
// settle or result query. The functions after the table let tests prepare the World and inspect
// it, and reset replaces it with a new one.
enum class Kind { Port, Event, List };

// What one open handle stands for; kind decides which of the other fields count. The device is
// only pointed to: the World owns it, so it outlives the handle.
struct Object {
    Kind kind;
    Device *dev = nullptr;   // Port
    bool overlapped = false; // Port
    bool signalled = false;  // Event
    std::vector<UsbInterface> ifaces; // List: snapshot at creation
};

// One read, write or control request. The buffer and the OVERLAPPED belong to the caller and must
// stay alive until finish has run, while data is the request's own copy. transfer fills the fields
// by position, so their order matters.
struct Request {
    Op op;
    HANDLE port, event;
    OVERLAPPED *ov;
    // The thread that started the request; CancelIo touches only requests of the thread that calls
    // it.
    std::thread::id thread;
    uint64_t due;
    // count and code are the planned outcome. A cancel replaces count with moved_if_cancelled, the
    // bytes that had moved by then.
    DWORD count, code, moved_if_cancelled;
    std::string data;
    void *buf;
    DWORD size;
    Device *dev;
    bool ended = false;
    bool cancelled = false; // ends at the next wait for it, not at once
};

// All state that reset throws away. Access is guarded by g_mu.
struct World {
    uint64_t now = 0;
    bool recording = true;
    uintptr_t first_handle;  // every value from here to g_next_handle was handed out in this world
    size_t stale_calls = 0;
    // Held by pointer so that the references returned by add_device stay valid while the vector
    // grows.
    std::vector<std::unique_ptr<Device>> devices;
    std::map<HANDLE, Object> objects;
    // Ended requests stay here until their event is closed. Pointers into this vector do not
    // survive an insertion or a removal.
    std::vector<Request> requests;
    std::vector<UsbInterface> usb;
    DWORD usb_list_error = 0;
    std::vector<std::string> spooler, spooler_later;
    bool spooler_change = false;
    std::vector<Call> calls;
    size_t counts[size_t(Op::Count_)] = {};
    // For each operation, the number of the call that is to fail and the error code it sets.
    std::multimap<Op, std::pair<size_t, DWORD>> faults;
    std::vector<Box> boxes;
    // Live blocks with their requested sizes. The two allocators have separate maps, so a block
    // freed through the wrong one is noticed.
    std::map<void *, size_t> mem, heap;
    std::vector<std::string> violations;
};

// Not recursive: a function that holds it must not call another that locks it. The internal
// helpers expect it to be held already.
std::mutex g_mu;
uintptr_t g_next_handle = 0x100; // across worlds: a handle value is never reused
World *new_world() {
    World *world = new World;
    world->first_handle = g_next_handle;
    return world;
}
World *g_world = new_world(); // never destroyed: tests may run until exit
thread_local DWORD t_last_error = 0;
// Odd, so never one of the handed-out values (steps of 4).
HANDLE const heap_handle = reinterpret_cast<HANDLE>(uintptr_t(0xEA71));

World &w() { return *g_world; }

// Limits a byte count to the buffer. With a size of 10, both all_bytes and 12 give 10, while 3
// stays 3.
DWORD clip(DWORD count, DWORD size) { return count == all_bytes || count > size ? size : count; }

// A handle of this world that is no longer open: it was closed (values are
// handed out in steps of 4 and never again).
bool handed_out_and_closed(HANDLE h) {
    // With first_handle 0x100 and the next value 0x108, only 0x100 and 0x104 were handed out;
    // 0x102 fails the step test. Handles of an earlier world lie below first_handle and do not
    // count.
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    return v >= w().first_handle && v < g_next_handle && (v - w().first_handle) % 4 == 0 &&
           w().objects.find(h) == w().objects.end();
}

// Records the call. True when fault injection makes this call fail; then
// last-error holds the injected code (unless it is 0).
bool injected(Call c) {
    c.thread = std::this_thread::get_id();
    c.at_ms = w().now;
    // Counted before the comparison, so the first call of an operation is number 1. The count goes
    // on even while recording is off.
    size_t n = ++w().counts[size_t(c.op)];
    auto range = w().faults.equal_range(c.op);
    if (handed_out_and_closed(c.handle)) w().stale_calls++;
    if (w().recording) w().calls.push_back(std::move(c));
    for (auto it = range.first; it != range.second; ++it) {
        // Entries are not removed after use. As the count only rises, each one can match just one
        // call.
        if (it->second.first != n) continue;
        if (it->second.second) t_last_error = it->second.second;
        return true;
    }
    return false;
}

// The only place that hands out handle values, and it must keep the step of 4 that
// handed_out_and_closed relies on.
HANDLE new_handle(Object o) {
    HANDLE h = reinterpret_cast<HANDLE>(g_next_handle);
    g_next_handle += 4;
    w().objects.emplace(h, std::move(o));
    return h;
}

// Returns null both for an unknown handle and for one of another kind; setting the error is left
// to the caller. The pointer stays valid until that handle is erased, since map entries do not
// move.
Object *find(HANDLE h, Kind k) {
    auto it = w().objects.find(h);
    return it == w().objects.end() || it->second.kind != k ? nullptr : &it->second;
}

// Carries out the transfer and publishes the result. Data moves only here, so a pending read
// leaves the caller's buffer untouched until it ends, and a pending write takes whatever the
// buffer holds at that moment.
void finish(Request &r) {
    r.ended = true;
    DWORD n = r.count;
    if (r.op == Op::ReadFile || r.op == Op::DeviceIoControl) {
        // A step may claim more bytes than it has data for. With a count of 8 and 3 bytes of data,
        // 3 are copied but 8 are reported.
        if (n && r.buf) std::memcpy(r.buf, r.data.data(), std::min<size_t>(n, r.data.size()));
    } else if (r.op == Op::WriteFile) {
        if (n) r.dev->received.append(static_cast<const char *>(r.buf), n);
    }
    // GetOverlappedResult reads these two fields when it finds no queued request for the
    // OVERLAPPED.
    r.ov->Internal = r.code;
    r.ov->InternalHigh = n;
    // The event is looked up again by its handle because it may have been closed since the request
    // started.
    if (Object *e = find(r.event, Kind::Event)) e->signalled = true;
    else if (r.event) w().violations.push_back(std::string(op_name(r.op)) + " ended after its event was closed");
}

// Ends every request whose deadline has come. A cancelled request is left
// to a wait for it: on the platform the cancel completes asynchronously, so
// a caller that releases the block or the event before waiting must show.
void settle() {
    // Goes through requests in the order they were queued, not by deadline. One that never ends is
    // not reached by the clock.
    for (auto &r : w().requests)
        if (!r.ended && !r.cancelled && r.due <= w().now) finish(r);
}

// Ends the cancelled requests that signal event (every one when null).
void end_cancelled(HANDLE event) {
    for (auto &r : w().requests)
        if (!r.ended && r.cancelled && (!event || r.event == event)) finish(r);
}

// Searches from the newest entry back, because a caller may reuse an OVERLAPPED while an older,
// ended request with the same address is still in the list.
Request *request_of(OVERLAPPED *ov) {
    for (auto it = w().requests.rbegin(); it != w().requests.rend(); ++it)
        if (it->ov == ov) return &*it;
    return nullptr;
}

// Resolves a CreateFileA path to a device, as the platform does: COM1-9 and
// LPT1-9 by bare name (a trailing colon allowed), any device by "\\.\name",
// interface paths by their whole path. Case is ignored.
Device *resolve(const std::string &path) {
    auto lower = [](std::string s) {
        for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string p = lower(path), name;
    if (p.rfind("\\\\.\\", 0) == 0) {
        name = p.substr(4);
    } else {
        std::string bare = !p.empty() && p.back() == ':' ? p.substr(0, p.size() - 1) : p;
        // Only names of exactly four characters with a digit from 1 to 9 count, so "com0" and
        // "com10" are not accepted bare.
        bool dos = bare.size() == 4 && (bare.rfind("com", 0) == 0 || bare.rfind("lpt", 0) == 0) &&
                   bare[3] >= '1' && bare[3] <= '9';
        name = dos ? bare : p;
        if (!dos) {
            for (auto &d : w().devices) // interface paths and other whole paths
                if (lower(d->name) == p && d->name.rfind("\\\\", 0) == 0) return d.get();
            return nullptr;
        }
    }
    // Names are compared in lower case on both sides, and the device added first wins if two are
    // equal.
    for (auto &d : w().devices)
        if (lower(d->name) == name) return d.get();
    return nullptr;
}

// ---- the table's slots ----

HANDLE WINAPI s_CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD,
                            DWORD flags, HANDLE) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Injection comes first, so a call made to fail this way changes neither the open counters nor
    // the device.
    if (injected({Op::CreateFileA, nullptr, path ? path : "", {access, share, flags}})) return INVALID_HANDLE_VALUE;
    Device *d = path ? resolve(path) : nullptr;
    if (!d) { t_last_error = ERROR_FILE_NOT_FOUND; return INVALID_HANDLE_VALUE; }
    if (d->open_error) { t_last_error = d->open_error; return INVALID_HANDLE_VALUE; }
    if (d->open_now && share == 0) { t_last_error = ERROR_ACCESS_DENIED; return INVALID_HANDLE_VALUE; }
    d->opens++;
    // Lowered again in s_CloseHandle, while opens keeps the total.
    d->open_now++;
    Object o{Kind::Port};
    o.dev = d;
    o.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return new_handle(std::move(o));
}

BOOL WINAPI s_CloseHandle(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mu);
    // An injected failure leaves the handle open, so the caller still owns it.
    if (injected({Op::CloseHandle, h})) return FALSE;
    auto it = w().objects.find(h);
    if (it == w().objects.end() || it->second.kind == Kind::List) {
        t_last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (it->second.kind == Kind::Port) {
        // Requests started on this port stay queued and can still end later, as they hold the
        // device pointer themselves.
        it->second.dev->open_now--;
    } else {
        // Ends what is due before the check, so that a request whose time has come is not reported
        // as still running.
        settle();
        auto &rq = w().requests;
        for (auto &r : rq)
            if (r.event == h && !r.ended)
                w().violations.push_back(std::string("event closed while its ") + op_name(r.op) +
                                         " request was still running");
        rq.erase(std::remove_if(rq.begin(), rq.end(), [h](const Request &r) { return r.event == h && r.ended; }),
                 rq.end());
    }
    // The iterator is still good here: settle and finish change objects but neither add nor remove
    // any.
    w().objects.erase(it);
    return TRUE;
}

// Common start of the serial configuration calls.
Device *serial_port(Op op, HANDLE h, DWORD a0 = 0, DWORD a1 = 0) {
    if (injected({op, h, "", {a0, a1, 0}})) return nullptr;
    Object *o = find(h, Kind::Port);
    if (!o) { t_last_error = ERROR_INVALID_HANDLE; return nullptr; }
    if (!o->dev->serial) { t_last_error = ERROR_INVALID_FUNCTION; return nullptr; }
    return o->dev;
}

BOOL WINAPI s_PurgeComm(HANDLE h, DWORD flags) {
    std::lock_guard<std::mutex> lock(g_mu);
    // The flags are recorded but the device's data is left as it is.
    return serial_port(Op::PurgeComm, h, flags) != nullptr;
}
BOOL WINAPI s_SetupComm(HANDLE h, DWORD in, DWORD out) {
    std::lock_guard<std::mutex> lock(g_mu);
    return serial_port(Op::SetupComm, h, in, out) != nullptr;
}
BOOL WINAPI s_GetCommState(HANDLE h, LPDCB dcb) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(Op::GetCommState, h);
    if (!d) return FALSE;
    // The caller's own length field must survive the copy of the whole structure.
    DWORD len = dcb->DCBlength;
    *dcb = d->dcb;
    dcb->DCBlength = len;
    return TRUE;
}
BOOL WINAPI s_SetCommState(HANDLE h, LPDCB dcb) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(Op::SetCommState, h);
    if (!d) return FALSE;
    d->dcb = *dcb;
    // Keeps the history of settings, so a test can check each one and not only the last.
    d->applied.push_back(*dcb);
    return TRUE;
}
BOOL WINAPI s_GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(Op::GetCommTimeouts, h);
    if (!d) return FALSE;
    *t = d->timeouts;
    return TRUE;
}
BOOL WINAPI s_SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(Op::SetCommTimeouts, h);
    if (!d) return FALSE;
    d->timeouts = *t;
    return TRUE;
}

HANDLE WINAPI s_CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL initial, LPCSTR) {
    std::lock_guard<std::mutex> lock(g_mu);
    // A failed event creation gives null, whereas a failed open gives INVALID_HANDLE_VALUE.
    if (injected({Op::CreateEventA})) return nullptr;
    Object o{Kind::Event};
    o.signalled = initial != 0;
    return new_handle(std::move(o));
}

// ReadFile, WriteFile and DeviceIoControl share one request model.
BOOL transfer(Op op, HANDLE h, void *buf, DWORD size, DWORD *count, OVERLAPPED *ov, DWORD a1 = 0) {
    // For reads and writes the first recorded argument is the size, which sizes_of relies on; for
    // a control request it is the control code. The failure is acted on only after count is
    // cleared, so an injected failure also reports 0 bytes.
    bool fail = injected({op, h, "", {op == Op::DeviceIoControl ? a1 : size, size, ov ? ov->Offset : 0}});
    if (count) *count = 0;
    if (fail) return FALSE;
    Object *o = find(h, Kind::Port);
    if (!o) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    Device *d = o->dev;
    // The step at the front decides this call's outcome and is then gone. An empty script falls
    // back to the device's standing behaviour for each operation.
    auto &script = op == Op::ReadFile ? d->reads : op == Op::WriteFile ? d->writes : d->ioctls;
    Step s;
    if (!script.empty()) {
        s = std::move(script.front());
        script.pop_front();
    } else if (op == Op::ReadFile) {
        s = Step::bytes(d->input.substr(0, size));
        d->input.erase(0, s.count);
    } else if (op == Op::DeviceIoControl) {
        s = d->ioctl_always ? *d->ioctl_always : Step::fail(ERROR_INVALID_FUNCTION);
    }
    if (s.kind == Step::Fault) throw Fault();
    // A write the platform refuses at once has moved nothing.
    if (op == Op::WriteFile && s.kind == Step::Fail) s.count = 0;
    // Resolves all_bytes to the length of the step's data while clip can still be kept from
    // widening it to the buffer size.
    if (op != Op::WriteFile && s.count == all_bytes) s.count = DWORD(s.data.size());
    Request r{op, h, ov ? ov->hEvent : nullptr, ov, std::this_thread::get_id(), never_ms,
              clip(s.count, size), s.code, clip(s.moved_if_cancelled, size), s.data, buf, size, d};
    // A plain handle with a finite delay skips this branch and blocks below by moving the clock.
    // An endless step on a plain handle enters it only to be reported.
    if (s.kind == Step::Pending && (o->overlapped || s.after_ms == never_ms)) {
        if (!o->overlapped) throw std::logic_error("a plain request that never ends blocks for good");
        if (!ov) throw std::logic_error("overlapped request without OVERLAPPED");
        r.due = s.after_ms == never_ms ? never_ms : w().now + s.after_ms;
        // From here on the outcome reaches the caller through the OVERLAPPED and its event.
        // ERROR_IO_PENDING together with FALSE means started, not failed.
        w().requests.push_back(std::move(r));
        t_last_error = ERROR_IO_PENDING;
        return FALSE;
    }
    // Finished now (a plain handle blocks until a pending step ends).
    if (s.kind == Step::Pending) w().now += s.after_ms;
    // Gives finish a place to write when the caller passed no OVERLAPPED.
    OVERLAPPED scratch{};
    r.ov = ov ? ov : &scratch;
    finish(r);
    // An overlapped request that fails at once reports its count only in the
    // OVERLAPPED, as the platform does.
    if (count && !(o->overlapped && ov && r.code)) *count = r.count;
    if (r.code) { t_last_error = r.code; return FALSE; }
    return TRUE;
}

BOOL WINAPI s_ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    std::lock_guard<std::mutex> lock(g_mu);
    return transfer(Op::ReadFile, h, buf, size, count, ov);
}
BOOL WINAPI s_WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    std::lock_guard<std::mutex> lock(g_mu);
    return transfer(Op::WriteFile, h, const_cast<void *>(buf), size, count, ov);
}
BOOL WINAPI s_DeviceIoControl(HANDLE h, DWORD code, LPVOID, DWORD, LPVOID out, DWORD out_size,
                              LPDWORD returned, LPOVERLAPPED ov) {
    std::lock_guard<std::mutex> lock(g_mu);
    return transfer(Op::DeviceIoControl, h, out, out_size, returned, ov, code);
}

DWORD WINAPI s_WaitForSingleObject(HANDLE h, DWORD ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::WaitForSingleObject, h, "", {ms, 0, 0}})) return WAIT_FAILED;
    Object *e = find(h, Kind::Event);
    if (!e) { t_last_error = ERROR_INVALID_HANDLE; return WAIT_FAILED; }
    // Waiting is what completes a cancelled request, so this comes before the test of the signal.
    end_cancelled(h);
    settle();
    if (e->signalled) return WAIT_OBJECT_0;
    // Finds the earliest deadline among the requests that signal this event; never_ms remains if
    // there is none.
    uint64_t due = never_ms;
    for (auto &r : w().requests)
        if (!r.ended && r.event == h) due = std::min(due, r.due);
    if (due != never_ms && (ms == INFINITE || due <= w().now + ms)) {
        // No real time passes: the clock jumps to the deadline, and settle then ends the request
        // and signals the event. std::max keeps the clock from running backwards.
        w().now = std::max(w().now, due);
        settle();
        return WAIT_OBJECT_0;
    }
    if (ms == INFINITE) throw std::logic_error("infinite wait on an event that is never signalled");
    // Nothing for this event falls due within the wait. Requests with other events that came due
    // meanwhile are ended by the next settle.
    w().now += ms;
    return WAIT_TIMEOUT;
}

BOOL WINAPI s_GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::GetOverlappedResult, h, "", {DWORD(wait), 0, 0}})) return FALSE;
    if (!find(h, Kind::Port)) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    // The misuse is noted for the test, and the call still goes on without writing a count.
    if (!count) w().violations.push_back("GetOverlappedResult without a count (the platform writes through it)");
    settle();
    Request *r = request_of(ov);
    if (!r) {
        // A request that finished at once: the OVERLAPPED holds its outcome.
        if (count) *count = DWORD(ov->InternalHigh);
        if (ov->Internal) { t_last_error = DWORD(ov->Internal); return FALSE; }
        return TRUE;
    }
    if (!r->ended) {
        // Without wait, a cancelled request that has not been completed also reports
        // ERROR_IO_INCOMPLETE.
        if (!wait) { t_last_error = ERROR_IO_INCOMPLETE; return FALSE; }
        if (!r->cancelled) {
            if (r->due == never_ms) throw std::logic_error("waiting for a request that never ends");
            w().now = std::max(w().now, r->due);
        }
        // finish is called directly because settle would pass over a cancelled request. The ended
        // entry stays in the list, so asking again gives the same result.
        finish(*r);
    }
    if (count) *count = r->count;
    if (r->code) { t_last_error = r->code; return FALSE; }
    return TRUE;
}

BOOL WINAPI s_CancelIo(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::CancelIo, h})) return FALSE;
    if (!find(h, Kind::Port)) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    // Requests already due end normally first, so a cancel cannot change a result whose time has
    // come.
    settle();
    for (auto &r : w().requests) {
        if (r.ended || r.cancelled || r.port != h || r.thread != std::this_thread::get_id()) continue;
        r.code = ERROR_OPERATION_ABORTED;
        r.count = r.moved_if_cancelled;
        // Only marks the request: the event is not signalled and the OVERLAPPED is not written
        // until a wait completes it.
        r.cancelled = true;
    }
    return TRUE;
}

HDEVINFO WINAPI s_SetupDiGetClassDevsA(const GUID *, PCSTR, HWND, DWORD flags) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::SetupDiGetClassDevsA, nullptr, "", {flags, 0, 0}})) return INVALID_HANDLE_VALUE;
    if (w().usb_list_error) { t_last_error = w().usb_list_error; return INVALID_HANDLE_VALUE; }
    Object o{Kind::List};
    // Copied, so interfaces added later do not change an open list.
    o.ifaces = w().usb;
    return new_handle(std::move(o));
}

BOOL WINAPI s_SetupDiEnumDeviceInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID *cls,
                                          DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::SetupDiEnumDeviceInterfaces, list, "", {index, 0, 0}})) return FALSE;
    Object *l = find(list, Kind::List);
    if (!l) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) { t_last_error = ERROR_INVALID_PARAMETER; return FALSE; }
    // ERROR_NO_MORE_ITEMS is the normal end of an enumeration that counts up from 0.
    if (index >= l->ifaces.size()) { t_last_error = ERROR_NO_MORE_ITEMS; return FALSE; }
    data->InterfaceClassGuid = *cls;
    data->Flags = 1;
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI s_SetupDiGetDeviceInterfaceDetailA(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                               PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                               PDWORD required, PSP_DEVINFO_DATA) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::SetupDiGetDeviceInterfaceDetailA, list, "", {size, DWORD(detail != nullptr), 0}})) return FALSE;
    Object *l = find(list, Kind::List);
    if (!l) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    // Accepts positions from 1 to the list's size, as stored by the enumeration; 0 means the data
    // was not filled in.
    if (!data || data->Reserved == 0 || data->Reserved > l->ifaces.size()) { t_last_error = ERROR_INVALID_PARAMETER; return FALSE; }
    const UsbInterface &u = l->ifaces[data->Reserved - 1];
    DWORD need = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + u.path.size() + 1);
    if (!detail) {
        // no_size makes the size query report 0 instead of the needed size.
        if (required) *required = u.no_size ? 0 : need;
        t_last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) { t_last_error = 1784; return FALSE; }
    if (size < need) {
        if (required) *required = need;
        t_last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    if (u.detail_error) { t_last_error = u.detail_error; return FALSE; }
    std::memcpy(detail->DevicePath, u.path.c_str(), u.path.size() + 1);
    return TRUE;
}

BOOL WINAPI s_SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::SetupDiDestroyDeviceInfoList, list})) return FALSE;
    if (!find(list, Kind::List)) { t_last_error = ERROR_INVALID_HANDLE; return FALSE; }
    w().objects.erase(list);
    return TRUE;
}

BOOL WINAPI s_EnumPortsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned) {
    std::lock_guard<std::mutex> lock(g_mu);
    // The result is kept until After exists, so even an injected failure counts as the call after
    // which the planned port change takes effect.
    bool fail = injected({Op::EnumPortsA, nullptr, server ? server : "", {level, size, 0}});
    if (needed) *needed = 0;
    if (returned) *returned = 0;
    struct After {
        ~After() {
            if (w().spooler_change) { w().spooler = w().spooler_later; w().spooler_change = false; }
        }
    } after;
    if (fail) return FALSE;
    if (level != 2) { t_last_error = 124; return FALSE; }
    static const char monitor[] = "Local Port";
    const auto &ports = w().spooler;
    size_t need = ports.size() * sizeof(PORT_INFO_2A);
    for (auto &p : ports) need += p.size() + 1 + 2 * sizeof(monitor);
    if (needed) *needed = DWORD(need);
    if (!buf || size < need) { t_last_error = ERROR_INSUFFICIENT_BUFFER; return FALSE; }
    auto *rec = reinterpret_cast<PORT_INFO_2A *>(buf);
    // Records grow from the front and strings from the back. As need is their exact sum, the two
    // meet without overlapping once all ports are written.
    char *str = reinterpret_cast<char *>(buf) + need; // strings fill the block from its end
    auto put = [&str](const char *s, size_t n) {
        str -= n;
        std::memcpy(str, s, n);
        return str;
    };
    for (size_t i = 0; i < ports.size(); i++) {
        rec[i].pPortName = put(ports[i].c_str(), ports[i].size() + 1);
        rec[i].pMonitorName = put(monitor, sizeof(monitor));
        rec[i].pDescription = put(monitor, sizeof(monitor));
        rec[i].fPortType = 3;
        rec[i].Reserved = 0;
    }
    if (returned) *returned = DWORD(ports.size());
    return TRUE;
}

HANDLE WINAPI s_GetProcessHeap() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::GetProcessHeap})) return nullptr;
    return heap_handle;
}

// Blocks come from malloc so that the sanitizers watch them; unzeroed ones
// are filled with a pattern so that reliance on zeroes shows.
void *tracked_alloc(std::map<void *, size_t> &blocks, size_t size, bool zero) {
    // A request for 0 bytes still gets a block of one byte, so the caller receives a distinct
    // pointer, while the map records the size as 0.
    void *p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    std::memset(p, zero ? 0 : 0xCD, size ? size : 1);
    blocks[p] = size;
    return p;
}

// Frees only blocks found in the given map. An unknown pointer, which includes one freed before,
// is recorded as a violation and left alone.
bool tracked_free(std::map<void *, size_t> &blocks, void *p, const char *what) {
    auto it = blocks.find(p);
    if (it == blocks.end()) {
        w().violations.push_back(std::string(what) + " of a block it did not hand out");
        return false;
    }
    blocks.erase(it);
    std::free(p);
    return true;
}

LPVOID WINAPI s_HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::HeapAlloc, heap, "", {flags, DWORD(size), 0}})) return nullptr;
    // A wrong heap handle is recorded, but the allocation goes ahead.
    if (heap != heap_handle) w().violations.push_back("HeapAlloc on a heap that is not the process heap");
    return tracked_alloc(w().heap, size, flags & HEAP_ZERO_MEMORY);
}

BOOL WINAPI s_HeapFree(HANDLE heap, DWORD, LPVOID p) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::HeapFree, heap})) return FALSE;
    // Freeing null succeeds and touches no block.
    if (!p) return TRUE;
    return tracked_free(w().heap, p, "HeapFree");
}

void *s_mem_alloc(size_t size) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (injected({Op::MemAlloc, nullptr, "", {DWORD(size), 0, 0}})) return nullptr;
    return tracked_alloc(w().mem, size, false);
}

void s_mem_free(void *p) {
    std::lock_guard<std::mutex> lock(g_mu);
    // The result is ignored, so the block is released even when a fault was planned for this call.
    injected({Op::MemFree});
    if (p) tracked_free(w().mem, p, "mem_free");
}

// Thread state is not recorded as calls.
DWORD WINAPI s_GetLastError() { return t_last_error; }
void WINAPI s_SetLastError(DWORD code) { t_last_error = code; }

void WINAPI s_Sleep(DWORD ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    injected({Op::Sleep, nullptr, "", {ms, 0, 0}});
    w().now += ms;
    // Ends requests that came due during the sleep. Cancelled ones stay open, as sleeping is not a
    // wait for them.
    settle();
}

int WINAPI s_MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    std::lock_guard<std::mutex> lock(g_mu);
    // The result is ignored here too: the box is recorded and IDOK returned in any case.
    injected({Op::MessageBoxA, nullptr, text ? text : "", {style, 0, 0}});
    w().boxes.push_back({text ? text : "", caption ? caption : "", style, owner});
    return IDOK;
}

bool s_run_guarded(void (*fn)(void *), void *ctx) {
    {
        // The lock covers only the recording. fn calls slots that take g_mu themselves, so holding
        // it across the call would block.
        std::lock_guard<std::mutex> lock(g_mu);
        injected({Op::RunGuarded});
    }
    // Only the simulated processor fault is caught: the simulator's own
    // reports of misuse must reach the test, not become an error box.
    try {
        fn(ctx);
        return false;
    } catch (const Fault &) {
        return true;
    }
}

// Filled by position, so the entries must follow the order of the fields in PlatformOps.
const PlatformOps sim_ops = {
    s_CreateFileA, s_CloseHandle, s_PurgeComm, s_SetupComm, s_GetCommState, s_SetCommState,
    s_GetCommTimeouts, s_SetCommTimeouts, s_CreateEventA, s_ReadFile, s_WriteFile,
    s_DeviceIoControl, s_WaitForSingleObject, s_GetOverlappedResult, s_CancelIo,
    s_SetupDiGetClassDevsA, s_SetupDiEnumDeviceInterfaces, s_SetupDiGetDeviceInterfaceDetailA,
    s_SetupDiDestroyDeviceInfoList, s_EnumPortsA, s_GetProcessHeap, s_HeapAlloc, s_HeapFree,
    s_mem_alloc, s_mem_free, s_GetLastError, s_SetLastError, s_Sleep, s_MessageBoxA,
    s_run_guarded,
};

// A changeable copy that os() hands out. Single slots can be replaced in it, and reset restores
// them from sim_ops.
PlatformOps g_table = sim_ops;

} // namespace

// The names must stand in the order of the Op values. The assertion below checks only their
// number, not their order.
const char *op_name(Op op) {
    static const char *const names[] = {
        "CreateFileA", "CloseHandle", "PurgeComm", "SetupComm", "GetCommState", "SetCommState",
        "GetCommTimeouts", "SetCommTimeouts", "CreateEventA", "ReadFile", "WriteFile",
        "DeviceIoControl", "WaitForSingleObject", "GetOverlappedResult", "CancelIo",
        "SetupDiGetClassDevsA", "SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailA",
        "SetupDiDestroyDeviceInfoList", "EnumPortsA", "GetProcessHeap", "HeapAlloc", "HeapFree",
        "MemAlloc", "MemFree", "Sleep", "MessageBoxA", "RunGuarded",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == size_t(Op::Count_), "one name per operation");
    return names[size_t(op)];
}

const PlatformOps &table() { return sim_ops; }

// Frees the blocks the program left behind and starts a new world. References to devices of the
// old one become invalid, handle values go on rising, and only the calling thread's last error is
// cleared.
void reset() {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto &b : w().mem) std::free(b.first);
    for (auto &b : w().heap) std::free(b.first);
    delete g_world;
    g_world = new_world();
    g_table = sim_ops;
    t_last_error = 0;
}

Device &add_device(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().devices.push_back(std::make_unique<Device>());
    w().devices.back()->name = name;
    return *w().devices.back();
}

Device &add_serial(const std::string &name) {
    Device &d = add_device(name);
    d.serial = true;
    // These are the settings GetCommState reports until the program sets its own.
    d.dcb.DCBlength = sizeof(DCB);
    d.dcb.BaudRate = 38400;
    d.dcb.ByteSize = 8;
    return d;
}

// Unlike resolve, this compares the exact spelling, and it throws when no device has that name.
Device &device(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto &d : w().devices)
        if (d->name == name) return *d;
    throw std::logic_error("no simulated device " + name);
}

Device &add_usb_interface(const UsbInterface &iface) {
    // The interface path becomes the device name, which lets resolve open it by its whole path.
    // add_device takes the lock itself, so it is called before the lock below.
    Device &d = add_device(iface.path);
    std::lock_guard<std::mutex> lock(g_mu);
    w().usb.push_back(iface);
    return d;
}

void set_usb_list_error(DWORD code) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().usb_list_error = code;
}

void set_spooler_ports(std::vector<std::string> ports) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().spooler = std::move(ports);
}

// The next EnumPortsA call still sees the old ports, whatever its outcome, and the calls after it
// see these. This lets a test change the list between a size query and the real read.
void change_spooler_ports_after_next_call(std::vector<std::string> later) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().spooler_later = std::move(later);
    w().spooler_change = true;
}

// nth counts from 1 since the start of this world, earlier calls included. After three calls, 4
// picks the next one.
void fail_nth(Op op, int nth, DWORD code) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().faults.emplace(op, std::make_pair(size_t(nth), code));
}

void fail_next(Op op, DWORD code) {
    size_t n;
    {
        // The inner block releases the lock before fail_nth takes it again.
        std::lock_guard<std::mutex> lock(g_mu);
        n = w().counts[size_t(op)];
    }
    fail_nth(op, int(n + 1), code);
}

uint64_t now_ms() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().now;
}

void advance(uint64_t ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().now += ms;
    // Unlike Sleep, moving time from a test also completes every cancelled request, whatever its
    // event.
    end_cancelled(nullptr);
    settle();
}

// Returns the live list, not a copy, so it grows with later calls and ends with reset.
const std::vector<Call> &calls() { return w().calls; }

std::vector<Call> calls_of(Op op) {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<Call> out;
    for (auto &c : w().calls)
        if (c.op == op) out.push_back(c);
    return out;
}

// Counts calls made while recording was off too, so it can exceed the number that calls_of
// returns.
size_t count(Op op) {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().counts[size_t(op)];
}

// A null handle selects the calls on all handles. The result is a list of sizes only for
// operations that record the size first, such as reads and writes.
std::vector<DWORD> sizes_of(Op op, HANDLE h) {
    std::vector<DWORD> out;
    for (auto &c : calls_of(op))
        if (!h || c.handle == h) out.push_back(c.arg[0]);
    return out;
}

std::vector<Box> boxes() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().boxes;
}

namespace {
size_t count_objects(Kind k) {
    std::lock_guard<std::mutex> lock(g_mu);
    return size_t(std::count_if(w().objects.begin(), w().objects.end(),
                                [k](const auto &o) { return o.second.kind == k; }));
}
} // namespace

size_t open_ports() { return count_objects(Kind::Port); }
size_t open_events() { return count_objects(Kind::Event); }
size_t open_lists() { return count_objects(Kind::List); }

size_t live_allocations() {
    // Counts only blocks from the table's own allocator; live_heap_blocks covers those from
    // HeapAlloc.
    std::lock_guard<std::mutex> lock(g_mu);
    return w().mem.size();
}

size_t live_heap_blocks() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().heap.size();
}

void set_recording(bool on) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().recording = on;
}

size_t stale_handle_calls() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().stale_calls;
}

size_t unfinished_requests() {
    std::lock_guard<std::mutex> lock(g_mu);
    // A cancelled request that was not waited for still counts as unfinished.
    return size_t(std::count_if(w().requests.begin(), w().requests.end(), [](const Request &r) { return !r.ended; }));
}

std::vector<std::string> violations() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().violations;
}

} // namespace vorn::sim

// The program makes its platform calls through this reference, and a change made to the table
// takes effect at the next call through it.
vorn::PlatformOps &vorn::os() { return sim::g_table; }
