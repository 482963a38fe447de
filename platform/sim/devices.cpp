// The simulator's devices: opening by path, serial configuration, events, and
// the requests (read, write, status) with their waits and cancels.
#include "platform/sim/world.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorn::sim::detail {

// Resolves a CreateFileA path to a device, as the platform does: COM1-9 and
// LPT1-9 by bare name (a trailing colon allowed), any device by "\\.\name",
// interface paths by their whole path. Case is ignored.
static Device *resolve(const std::string &path) {
    std::string p = lower(path), name;
    // The prefix is four characters long, so "\\.\COM12" leaves "com12". Ports above 9 are reached
    // in this form, since the bare names stop at 9.
    if (p.rfind("\\\\.\\", 0) == 0) {
        name = p.substr(4);
    } else {
        // The colon is dropped from bare alone: a path that turns out not to be a port name is
        // compared as p, with its colon still there.
        std::string bare = !p.empty() && p.back() == ':' ? p.substr(0, p.size() - 1) : p;
        // Exactly four characters ending in 1 to 9: "com1" passes, while "com0" and the five
        // characters of "com10" do not.
        bool dos = bare.size() == 4 && (bare.rfind("com", 0) == 0 || bare.rfind("lpt", 0) == 0) && bare[3] >= '1' &&
                   bare[3] <= '9';
        name = dos ? bare : p;
        // A match here needs a device whose own name starts with two backslashes, so a plain
        // "com12" finds nothing even when a device COM12 exists.
        if (!dos) {
            for (auto &d : w().devices) // interface paths and other whole paths
                if (lower(d->name) == p && d->name.rfind("\\\\", 0) == 0) return d.get();
            return nullptr;
        }
    }
    for (auto &d : w().devices)
        if (lower(d->name) == name) return d.get();
    return nullptr;
}

// ---- the table's slots ----

using emulation::fail;

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                          HANDLE) {
    // g_mu is not recursive, so a slot that holds it must not call another slot that takes it. The
    // static helpers of this file take no lock and rely on the one their slot holds.
    std::lock_guard<std::mutex> lock(g_mu);
    // Each check runs only while error is still 0, so the first one that fails decides the
    // last-error. The claim comes last because it changes state: an open refused earlier must
    // leave nothing claimed.
    DWORD error = emulation::open_error(path, disposition);
    Device *d = error ? nullptr : resolve(path);
    if (!error && !d) error = ERROR_FILE_NOT_FOUND;
    if (!error) error = d->open_error;
    // Claimed by the device's name and not by path, so "COM1" and "\\.\com1" compete for the same
    // device. A share of 0 asks for it exclusively.
    if (!error && !w().opened.claim(d->name, share == 0)) error = ERROR_ACCESS_DENIED;
    if (error) {
        fail(error);
        return INVALID_HANDLE_VALUE;
    }
    d->opens++;
    d->open_now++;
    Object o{Kind::Device};
    o.dev = d;
    // The mode is fixed here for the life of the handle; transfer reads it to decide whether a
    // pending step is queued or waited out.
    o.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return new_handle(std::move(o));
}

BOOL WINAPI CloseHandle(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mu);
    Object *o = w().objects.find(h);
    // The object is looked up without a kind because devices and events both end here; a kind that
    // has its own closing call is refused.
    if (!o || !emulation::closes_with_close_handle(o->kind)) return fail(ERROR_INVALID_HANDLE);
    if (o->kind == Kind::Device) {
        Device &d = *o->dev;
        d.open_now--;
        w().opened.release(d.name);
        // The port sends what it accepted after the handle is gone.
        d.received += d.unsent;
        d.unsent.clear();
    } else {
        // Requests due by now must end first, or the loop below would report them as still
        // running.
        settle();
        auto &rq = w().requests;
        for (auto &r : rq)
            if (r.event == h && !r.ended)
                w().violations.push_back(std::string("event closed while its ") + op_name(r.op) +
                                         " request was still running");
        // Ended requests of this event are forgotten. Running ones stay in the list, so they can
        // still end later.
        rq.erase(std::remove_if(rq.begin(), rq.end(), [h](const Request &r) { return r.event == h && r.ended; }),
                 rq.end());
    }
    // Removal comes last: o, and the kind and device read through it, must not be used after this.
    w().objects.remove(h);
    return TRUE;
}

// Common start of the serial configuration calls: the port, or null with
// last-error (also for a call without its record: has_record false).
static Device *serial_port(HANDLE h, bool has_record = true) {
    // The checks go from handle to device to record, so a wrong handle is reported as such even
    // when the record is null too. Callers return FALSE on null and leave the last-error as set
    // here.
    Object *o = find(h, Kind::Device);
    if (!o) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!o->dev->serial) {
        fail(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    if (!has_record) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return o->dev;
}

BOOL WINAPI PurgeComm(HANDLE h, DWORD flags) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(h);
    if (!d) return FALSE;
    if (DWORD error = emulation::purge_error(flags)) return fail(error);
    if (flags & (PURGE_TXABORT | PURGE_TXCLEAR)) { // either drops the transmit queue, as Wine's does on a pty
        // purged_unsent counts what is still in unsent after transmit has run, so this must come
        // before the size is taken.
        transmit(*d);
        d->purged_unsent += d->unsent.size();
        d->unsent.clear();
    }
    return TRUE;
}
BOOL WINAPI SetupComm(HANDLE h, DWORD, DWORD) {
    std::lock_guard<std::mutex> lock(g_mu);
    // The queue sizes are not kept: the call succeeds on any open serial device.
    return serial_port(h) != nullptr;
}
BOOL WINAPI GetCommState(HANDLE h, LPDCB dcb) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(h, dcb != nullptr);
    if (!d) return FALSE;
    // DCBlength belongs to the caller, but the assignment overwrites the whole record, so it is
    // put aside and restored.
    DWORD len = dcb->DCBlength;
    *dcb = d->dcb;
    dcb->DCBlength = len;
    return TRUE;
}
BOOL WINAPI SetCommState(HANDLE h, LPDCB dcb) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(h, dcb != nullptr);
    if (!d) return FALSE;
    d->dcb = *dcb;
    // dcb holds only the latest configuration; applied keeps each one in the order it was set.
    d->applied.push_back(*dcb);
    return TRUE;
}
BOOL WINAPI GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(h, t != nullptr);
    if (!d) return FALSE;
    *t = d->timeouts;
    return TRUE;
}
BOOL WINAPI SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    std::lock_guard<std::mutex> lock(g_mu);
    Device *d = serial_port(h, t != nullptr);
    if (!d) return FALSE;
    d->timeouts = *t;
    return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial, LPCSTR name) {
    if (DWORD error = emulation::event_error(manual_reset, name)) {
        fail(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    Object o{Kind::Event};
    // Any nonzero initial counts as signalled. A successful wait does not clear the flag; transfer
    // does, when a request starts on the event.
    o.signalled = initial != 0;
    return new_handle(std::move(o));
}

// ReadFile, WriteFile and DeviceIoControl share one request model.
static BOOL transfer(Op op, HANDLE h, void *buf, DWORD size, DWORD *count, OVERLAPPED *ov) {
    // Cleared before the first check, so a refused call leaves 0 in it.
    if (count) *count = 0;
    Object *o = find(h, Kind::Device);
    if (!o) return fail(ERROR_INVALID_HANDLE);
    if (DWORD error = emulation::request_error(o->overlapped, ov, buf, size)) return fail(error);
    Object *event;
    if (!emulation::request_event(w().objects, ov, &event)) return FALSE;
    if (event) event->signalled = false; // a request resets its event when it starts
    Device *d = o->dev;
    auto &script = op == Op::ReadFile ? d->reads : op == Op::WriteFile ? d->writes : d->ioctls;
    Step s;
    bool awaits_input = false;
    // A scripted step goes before the device's input and ioctl_always, and each call uses up one.
    // With no script left, a write keeps the default Step.
    if (!script.empty()) {
        s = std::move(script.front());
        script.pop_front();
    } else if (op == Op::ReadFile && o->overlapped && d->input.empty()) {
        // With no input the read stays pending with no due time. The flag tells it from a scripted
        // step that never ends.
        s = Step::never();
        awaits_input = true;
    } else if (op == Op::ReadFile) {
        // At most size bytes are handed over: of "abcdef", a read of 4 gets "abcd". A plain handle
        // with no input comes here too and gets no bytes.
        s = Step::bytes(d->input.substr(0, size));
        d->input.erase(0, s.count);
    } else if (op == Op::DeviceIoControl) {
        s = d->ioctl_always ? *d->ioctl_always : Step::fail(ERROR_INVALID_FUNCTION);
    }
    // The step has already been taken off the script, so the next call goes on with the one behind
    // it.
    if (s.kind == Step::Fault) throw Fault();
    // A write the platform refuses at once has moved nothing.
    if (op == Op::WriteFile && s.kind == Step::Fail) s.count = 0;
    // For a read or an ioctl, all_bytes means the length of the step's data. For a write it is
    // left for clip to weigh against size.
    if (op != Op::WriteFile && s.count == all_bytes) s.count = DWORD(s.data.size());
    // Filled by position, so the order must follow the fields of Request. Of the two clipped
    // counts, the first is for a normal end and the second is what cancel_requests puts in its
    // place.
    Request r{op,
              h,
              ov ? ov->hEvent : nullptr,
              ov,
              {},
              never_ms,
              clip(s.count, size),
              s.code,
              clip(s.moved_if_cancelled, size),
              s.data,
              buf,
              size,
              d};
    // Example: a step pending for 50 ms at time 100. An overlapped handle queues it with due 150
    // and returns; a plain one moves the clock to 150 further down and finishes within the call.
    if (s.kind == Step::Pending && (o->overlapped || s.after_ms == never_ms)) {
        if (!o->overlapped) throw std::logic_error("a plain request that never ends blocks for good");
        r.due = s.after_ms == never_ms ? never_ms : w().now + s.after_ms;
        r.awaits_input = awaits_input;
        // r is moved from here and must not be used afterwards.
        w().requests.push_back(std::move(r));
        return emulation::report_pending(*ov, 0);
    }
    // Finished now (a plain handle blocks until a pending step ends).
    if (s.kind == Step::Pending) w().now += s.after_ms;
    // finish gets an OVERLAPPED even when the caller gave none. A local one is enough, since this
    // request is not queued and ends before the return.
    OVERLAPPED scratch{};
    r.ov = ov ? ov : &scratch;
    emulation::Outcome outcome{r.code, r.count};
    // Taking the event off the request keeps finish from signalling it.
    if (!emulation::signals_at_once(o->overlapped, outcome)) r.event = nullptr;
    finish(r);
    return emulation::report_at_once(outcome, count, o->overlapped);
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    std::lock_guard<std::mutex> lock(g_mu);
    return transfer(Op::ReadFile, h, buf, size, count, ov);
}
BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    std::lock_guard<std::mutex> lock(g_mu);
    return transfer(Op::WriteFile, h, const_cast<void *>(buf), size, count, ov);
}
// The control code and the input buffer are not looked at: the answer depends on the script and
// ioctl_always alone.
BOOL WINAPI DeviceIoControl(HANDLE h, DWORD, LPVOID, DWORD, LPVOID out, DWORD out_size, LPDWORD returned,
                            LPOVERLAPPED ov) {
    std::lock_guard<std::mutex> lock(g_mu);
    return transfer(Op::DeviceIoControl, h, out, out_size, returned, ov);
}

// No real time passes in a wait. The clock jumps to the earliest request that ends on the event,
// or to the end of the timeout.
DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    Object *e = find(h, Kind::Event);
    if (!e) {
        fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Cancelled requests on this event are ended before the flag is read, since cancelling only
    // marks them.
    end_cancelled(h);
    settle();
    if (e->signalled) return WAIT_OBJECT_0;
    uint64_t due = never_ms;
    for (auto &r : w().requests)
        if (!r.ended && r.event == h) due = std::min(due, due_of(r));
    // Example: at time 100 with ms 50, a request due at 130 sets the clock to 130 and the wait
    // succeeds; one due at 170 gives a timeout at 150. One due at exactly 150 still counts as in
    // time.
    if (due != never_ms && (ms == INFINITE || due <= w().now + ms)) {
        // The maximum keeps the clock from running backwards.
        w().now = std::max(w().now, due);
        settle();
        return WAIT_OBJECT_0;
    }
    // Nothing left could end this wait, so it throws where the caller would otherwise hang.
    if (ms == INFINITE) throw std::logic_error("infinite wait on an event that is never signalled");
    w().now += ms;
    return WAIT_TIMEOUT;
}

BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!find(h, Kind::Device)) return fail(ERROR_INVALID_HANDLE);
    if (!ov) return fail(ERROR_INVALID_PARAMETER);
    // Noted as a violation but not refused: the call goes on with the null count.
    if (!count) w().violations.push_back("GetOverlappedResult without a count (the platform writes through it)");
    settle();
    Request *r = request_of(ov);
    if (r && !r->ended) {
        if (!wait) return fail(ERROR_IO_INCOMPLETE);
        // A cancelled request needs no time to pass: its code and count are already set, and it is
        // finished below. Any other one moves the clock to its due time first.
        if (!r->cancelled) {
            uint64_t due = due_of(*r);
            if (due == never_ms) throw std::logic_error("waiting for a request that never ends");
            w().now = std::max(w().now, due);
            settle();
        }
        if (!r->ended) finish(*r);
    }
    // Ended, now or before (or finished at once): the OVERLAPPED holds the outcome.
    return emulation::report_ended(*ov, count);
}

// Marks the running requests on h that `mine` picks as cancelled; false when
// there were none.
template <class Pick> static bool cancel_requests(HANDLE h, Pick mine) {
    // A request due by now ends first and keeps its own outcome, so it can no longer be cancelled.
    settle();
    bool any = false;
    for (auto &r : w().requests) {
        // One already marked is passed over, so a second CancelIoEx on the same request answers
        // ERROR_NOT_FOUND.
        if (r.ended || r.cancelled || r.port != h || !mine(r)) continue;
        // The request is only marked here. It ends in a later wait on its event or in
        // GetOverlappedResult, with the partial count set now.
        r.code = ERROR_OPERATION_ABORTED;
        r.count = r.moved_if_cancelled;
        r.cancelled = true;
        any = true;
    }
    return any;
}

BOOL WINAPI CancelIo(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!find(h, Kind::Device)) return fail(ERROR_INVALID_HANDLE);
    // Only the calling thread's requests are picked, and the result is ignored: having nothing to
    // cancel is a success here, unlike in CancelIoEx.
    cancel_requests(h, [](const Request &r) { return r.issuer.is_calling_thread(); });
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!find(h, Kind::Device)) return fail(ERROR_INVALID_HANDLE);
    // A null ov picks every running request on the handle, whichever thread issued it.
    if (cancel_requests(h, [ov](const Request &r) { return !ov || r.ov == ov; })) return TRUE;
    return fail(ERROR_NOT_FOUND);
}

} // namespace vorn::sim::detail
