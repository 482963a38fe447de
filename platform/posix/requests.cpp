// Reads, writes and status requests; events and waits; pending requests
// driven by poll(), without threads of our own.
//
// Overlapped handles: a request that cannot finish at once is recorded
// (per device, in order, and by its OVERLAPPED) and makes progress only
// when a caller drives it: a wait on its event, GetOverlappedResult,
// CancelIo, or a later read or write on its handle. Each step is a
// non-blocking read() or write() under the table lock; waiting is poll()
// without the lock, on the devices' descriptors and the events' eventfds,
// so a request that another thread ends wakes the waiter. A descriptor that
// poll() calls ready but that still has nothing to give (a driver without
// poll support reports every descriptor ready) is retried every 10 ms
// instead of spinning.
// Plain handles: the call runs the request to its end in the calling
// thread, bounded by the port's COMMTIMEOUTS (see posix.h).
#include "platform/posix/posix.h"
#include "protocol/printer_status.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vorn::posix {
namespace {

constexpr int stall_retry_ms = 10;

// Pending requests by their OVERLAPPED. Under the table lock.
std::map<OVERLAPPED *, std::shared_ptr<Request>> &pending() {
    static auto *m = new std::map<OVERLAPPED *, std::shared_ptr<Request>>;
    return *m;
}

using emulation::Outcome;

// The one end of every request, at once or pending: its outcome in the
// OVERLAPPED, and its event signalled when given. Under the table lock.
void complete(OVERLAPPED *ov, Event *event, const Outcome &o) {
    if (ov) emulation::write_outcome(*ov, o);
    if (event) event->set();
}

void end_request(Request &r, DWORD code) {
    r.ended = true;
    complete(r.ov, r.event.get(), {code, r.moved});
    auto it = pending().find(r.ov);
    if (it != pending().end() && it->second.get() == &r) pending().erase(it);
}

// A read() that returned n >= 0: 0 when it moved bytes, or met the end of
// a file; a tty reads nothing only once it is hung up (its far end closed,
// an adapter unplugged), which Windows reports as a device gone.
DWORD read_end_code(const Device &dev, ssize_t n) { return n == 0 && dev.tty ? ERROR_DEVICE_NOT_CONNECTED : 0; }

// Moves the pending requests of dev on as far as they go without blocking,
// oldest first. True when any of them moved bytes or ended.
bool drive(Device &dev) {
    bool progress = false;
    // The queues own their requests; no reference is taken here, so that a
    // fault in a read or write leaves none behind (posix.h, HeldRefs).
    while (!dev.reads.empty()) {
        Request *r = dev.reads.front().get();
        ssize_t n = ::read(dev.fd, r->buf + r->moved, r->size - r->moved);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n > 0) r->moved += DWORD(n);
        end_request(*r, n < 0 ? transfer_error_from_errno(errno) : read_end_code(dev, n)); // bytes, or end of file
        dev.reads.pop_front();
        progress = true;
    }
    while (!dev.writes.empty()) {
        Request *r = dev.writes.front().get();
        if (r->moved == r->size) { // nothing (left) to write
            end_request(*r, 0);
            dev.writes.pop_front();
            progress = true;
            continue;
        }
        ssize_t n = ::write(dev.fd, r->buf + r->moved, r->size - r->moved);
        if (n < 0 && errno == EINTR) continue;
        if ((n < 0 && errno == EAGAIN) || n == 0) break;
        if (n > 0) {
            r->moved += DWORD(n);
            progress = true;
            if (r->moved < r->size) continue;
        }
        end_request(*r, n < 0 ? transfer_error_from_errno(errno) : 0);
        dev.writes.pop_front();
        progress = true;
    }
    return progress;
}

// Ends the requests of q that `pick` picks with 995: whether there were any.
template <class Pick> bool end_all(std::deque<std::shared_ptr<Request>> &q, Pick pick) {
    bool any = false;
    for (auto it = q.begin(); it != q.end();) {
        if (!pick(**it)) {
            ++it;
            continue;
        }
        std::shared_ptr<Request> r = *it;
        it = q.erase(it);
        end_request(*r, ERROR_OPERATION_ABORTED);
        any = true;
    }
    return any;
}
bool every(const Request &) { return true; }
bool of_calling_thread(const Request &r) { return r.issuer.is_calling_thread(); }

// The device of a request and the event its OVERLAPPED names, reset for the
// new request, after the checks every request makes: null with last-error
// when one fails. Both point at the table's references (the event's is null
// when a plain handle's OVERLAPPED names none), valid while the table lock
// is held.
const std::shared_ptr<Device> *request_device(HANDLE h, OVERLAPPED *ov, const void *buf, DWORD size,
                                              const std::shared_ptr<Event> **event) {
    static const std::shared_ptr<Event> none;
    *event = &none;
    Object *o = objects().find(h, Kind::Device);
    if (!o) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (DWORD error = emulation::request_error(o->dev->overlapped, ov, buf, size)) {
        set_last_error(error);
        return nullptr;
    }
    Object *e;
    if (!emulation::request_event(objects(), ov, &e)) return nullptr;
    if (!e) return &o->dev;
    *event = &e->event;
    e->event->reset();
    return &o->dev;
}

// Milliseconds left until deadline (UINT64_MAX: none) as a poll() time-out.
int poll_timeout(uint64_t deadline) {
    if (deadline == UINT64_MAX) return -1;
    uint64_t now = now_ms();
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    return left > 86400000u ? 86400000 : int(left);
}

// Polls a descriptor set: the first entry is the event's eventfd, the rest
// devices, whose readiness is believed only until a drive that follows finds
// nothing to do; then the waiter retries every 10 ms until one moves again.
struct Waiter {
    bool device_ready = false; // the last poll called a device ready
    bool stalled = false;
    void after_drive(bool progress) {
        if (progress) stalled = false;
        else if (device_ready) stalled = true;
        device_ready = false;
    }
    void wait(std::vector<pollfd> &fds, uint64_t deadline) {
        int timeout = poll_timeout(deadline);
        bool no_event_fd = fds[0].fd < 0; // none could be made: look again soon
        if ((stalled || no_event_fd) && (timeout < 0 || timeout > stall_retry_ms)) timeout = stall_retry_ms;
        if (stalled) fds.resize(1);
        ::poll(fds.data(), fds.size(), timeout);
        for (size_t i = 1; i < fds.size(); i++) device_ready |= fds[i].revents != 0;
    }
};

// ---- plain requests ----

// A plain request's device and what ends it early: the handle's close, or a
// CancelIoEx made after it began (cancel_fd, readable once that happened).
struct Plain {
    Device &dev;
    int cancel_fd;
    bool ended() const {
        if (dev.closing.load(std::memory_order_acquire)) return true;
        pollfd p{cancel_fd, POLLIN, 0};
        return cancel_fd >= 0 && ::poll(&p, 1, 0) > 0;
    }
};

// Waits until fd is ready for `events`, the handle closes, the request is
// cancelled, or deadline. Returns false when closed or cancelled.
bool wait_plain(const Plain &q, short events, uint64_t deadline, bool *stalled) {
    pollfd fds[3] = {{q.dev.wake_fd, POLLIN, 0}, {q.cancel_fd, POLLIN, 0}, {q.dev.fd, events, 0}};
    int timeout = poll_timeout(deadline);
    if (*stalled && (timeout < 0 || timeout > stall_retry_ms)) timeout = stall_retry_ms;
    ::poll(fds, *stalled ? 2 : 3, timeout);
    *stalled = fds[2].revents != 0; // believed once; a read that then finds nothing marks it stalled
    return !(fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN);
}

Outcome plain_read(const Plain &q, char *buf, DWORD size, COMMTIMEOUTS t, bool has_timeouts) {
    Device &dev = q.dev;
    Outcome res;
    if (!has_timeouts) t = {MAXDWORD, 0, 0, 0, 0};
    bool at_once = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                   t.ReadTotalTimeoutConstant == 0;
    bool first_byte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                      t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
    uint64_t start = now_ms(), total = UINT64_MAX, last_byte = 0;
    if (first_byte) total = start + t.ReadTotalTimeoutConstant;
    else if (!at_once && (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant))
        total = start + uint64_t(t.ReadTotalTimeoutMultiplier) * size + t.ReadTotalTimeoutConstant;
    bool interval = !at_once && !first_byte && t.ReadIntervalTimeout != 0;
    bool ready = false;
    while (res.moved < size) {
        if (q.ended()) {
            res.code = ERROR_OPERATION_ABORTED;
            break;
        }
        ssize_t n = ::read(dev.fd, buf + res.moved, size - res.moved);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            res.moved += DWORD(n);
            last_byte = now_ms();
            continue;
        }
        if (n == 0) { // end of file, or a hung-up tty
            res.code = read_end_code(dev, n);
            break;
        }
        if (errno != EAGAIN) {
            res.code = transfer_error_from_errno(errno);
            break;
        }
        if (at_once || (first_byte && res.moved > 0)) break;
        uint64_t deadline = total;
        if (interval && res.moved > 0) deadline = std::min(deadline, last_byte + t.ReadIntervalTimeout);
        if (deadline != UINT64_MAX && now_ms() >= deadline) break;
        bool stalled = ready;
        if (!wait_plain(q, POLLIN, deadline, &stalled)) {
            res.code = ERROR_OPERATION_ABORTED;
            break;
        }
        ready = stalled;
    }
    return res;
}

// Bytes a tty's driver holds that have not gone out yet (0 when it cannot
// tell: a pseudo-terminal hands them to its other side at once).
int output_queued(const Device &dev) {
    int queued = 0;
    if (!dev.queues_output || ::ioctl(dev.fd, TIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

// Waits until a tty's output queue is empty, deadline passes, or (when
// a request is given) that request is closed or cancelled. Returns the
// bytes still queued.
int wait_output_sent(const Device &dev, uint64_t deadline, const Plain *request) {
    for (;;) {
        int queued = output_queued(dev);
        if (queued <= 0) return 0;
        if ((deadline != UINT64_MAX && now_ms() >= deadline) || (request && request->ended())) return queued;
        timespec tick{0, 1000000}; // 1 ms
        ::nanosleep(&tick, nullptr);
    }
}

// A plain write on Windows ends once its bytes have been sent; on Linux
// write() ends once they are in the kernel's queue. Waits until they have
// gone out, within the write's time limit, and interruptibly by a close or
// a cancel.
// What is still queued then is taken back: output stopped, the queue
// counted and flushed, output resumed, so that the count is exactly what
// went out, each byte once (as Windows drops the rest of a cancelled
// request). A pseudo-terminal queues nothing here.
void drain_output(const Plain &q, uint64_t total, Outcome &res) {
    Device &dev = q.dev;
    if (wait_output_sent(dev, total, &q) <= 0) return;
    ::tcflow(dev.fd, TCOOFF);
    int unsent = output_queued(dev);
    ::tcflush(dev.fd, TCOFLUSH);
    ::tcflow(dev.fd, TCOON);
    res.moved -= std::min<DWORD>(res.moved, DWORD(std::max(unsent, 0)));
    if (q.ended()) res.code = ERROR_OPERATION_ABORTED; // as a request the close cancelled
}

Outcome plain_write(const Plain &q, const char *buf, DWORD size, COMMTIMEOUTS t) {
    Device &dev = q.dev;
    Outcome res;
    uint64_t total = UINT64_MAX;
    if (t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant)
        total = now_ms() + uint64_t(t.WriteTotalTimeoutMultiplier) * size + t.WriteTotalTimeoutConstant;
    bool ready = false;
    while (res.moved < size) {
        if (q.ended()) {
            res.code = ERROR_OPERATION_ABORTED;
            break;
        }
        ssize_t n = ::write(dev.fd, buf + res.moved, size - res.moved);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            res.moved += DWORD(n);
            ready = false;
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            res.code = transfer_error_from_errno(errno);
            break;
        }
        if (total != UINT64_MAX && now_ms() >= total) break;
        bool stalled = ready;
        if (!wait_plain(q, POLLOUT, total, &stalled)) {
            res.code = ERROR_OPERATION_ABORTED;
            break;
        }
        ready = stalled;
    }
    if (dev.tty && res.code == 0 && res.moved) drain_output(q, total, res);
    return res;
}

// A request that ended within its call: completed, and its result.
BOOL finished_locked(bool overlapped_handle, const Outcome &o, LPDWORD count, OVERLAPPED *ov, Event *event) {
    complete(ov, emulation::signals_at_once(overlapped_handle, o) ? event : nullptr, o);
    return emulation::report_at_once(o, count, overlapped_handle);
}
BOOL finished(bool overlapped_handle, const Outcome &o, LPDWORD count, OVERLAPPED *ov, Event *event) {
    if (!ov) return emulation::report_at_once(o, count, overlapped_handle);
    HeldLock lock(table_lock());
    return finished_locked(overlapped_handle, o, count, ov, event);
}

// One non-blocking try of an overlapped request: its outcome when that ends
// it (bytes read, or the end met; all bytes written; an error; nothing to
// move), else none, with the bytes a write moved in *moved.
std::optional<Outcome> try_at_once(RequestOp op, const Device &dev, void *buf, DWORD size, DWORD *moved) {
    if (size == 0) return Outcome{};
    for (;;) {
        ssize_t n = op == RequestOp::Read ? ::read(dev.fd, buf, size) : ::write(dev.fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return std::nullopt;
        if (n < 0) return Outcome{transfer_error_from_errno(errno), 0};
        if (op == RequestOp::Read) {
            DWORD code = read_end_code(dev, n);
            return Outcome{code, code ? 0 : DWORD(n)};
        }
        *moved = DWORD(n);
        if (*moved == size) return Outcome{0, *moved};
        return std::nullopt;
    }
}

// An overlapped handle's request: tried at once when no earlier one of its
// direction waits, else recorded as pending. Under the table lock.
BOOL start_overlapped(RequestOp op, const std::shared_ptr<Device> &dev_ref, const std::shared_ptr<Event> &event,
                      void *buf, DWORD size, LPDWORD count, OVERLAPPED *ov) {
    Device &dev = *dev_ref;
    drive(dev); // earlier requests go first
    auto &queue = op == RequestOp::Read ? dev.reads : dev.writes;
    DWORD moved = 0;
    if (queue.empty())
        if (std::optional<Outcome> now = try_at_once(op, dev, buf, size, &moved))
            return finished_locked(true, *now, count, ov, event.get());
    auto r = std::make_shared<Request>();
    r->op = op;
    r->dev = dev_ref;
    r->event = event;
    r->ov = ov;
    r->buf = static_cast<char *>(buf);
    r->size = size;
    r->moved = moved;
    queue.push_back(r);
    pending()[ov] = std::move(r);
    return emulation::report_pending(*ov, moved);
}

// ReadFile and WriteFile. What the call holds it holds through HeldLock and
// hold(), so that a fault inside it leaves nothing taken (posix.h).
BOOL transfer(RequestOp op, HANDLE h, void *buf, DWORD size, LPDWORD count, OVERLAPPED *ov) {
    if (count) *count = 0;
    HeldRefs held;
    Device *dev = nullptr;
    Event *event = nullptr;
    int cancel_fd = -1;
    COMMTIMEOUTS timeouts{};
    {
        HeldLock lock(table_lock());
        const std::shared_ptr<Event> *event_ref;
        const std::shared_ptr<Device> *dev_ref = request_device(h, ov, buf, size, &event_ref);
        if (!dev_ref) return FALSE;
        if ((*dev_ref)->overlapped) return start_overlapped(op, *dev_ref, *event_ref, buf, size, count, ov);
        dev = hold(*dev_ref);
        event = hold(*event_ref);
        timeouts = dev->line.timeouts;
        cancel_fd = hold(dev->cancel)->wait_fd(); // -1: no cancel can reach it
    }
    // A plain handle: the request runs to its end here, one per direction.
    Outcome res;
    Plain request{*dev, cancel_fd};
    if (op == RequestOp::Read) {
        HeldLock one(dev->plain_read);
        res = plain_read(request, static_cast<char *>(buf), size, timeouts, dev->tty);
    } else {
        HeldLock one(dev->plain_write);
        res = plain_write(request, static_cast<const char *>(buf), size, timeouts);
    }
    return finished(false, res, count, ov, event);
}

// The descriptors a waiter for req polls on.
void add_request_fds(const Request &r, std::vector<pollfd> &fds) {
    short events = r.op == RequestOp::Read ? POLLIN : POLLOUT;
    for (auto &p : fds)
        if (p.fd == r.dev->fd) {
            p.events |= events;
            return;
        }
    fds.push_back({r.dev->fd, events, 0});
}

} // namespace

void drain_before_close(const Device &dev, const COMMTIMEOUTS &t) {
    if (!dev.writable || !dev.char_device) return; // a file or a FIFO keeps what it took
    int queued = output_queued(dev);
    if (dev.tty && queued <= 0) return;
    uint64_t limit = uint64_t(t.WriteTotalTimeoutMultiplier) * DWORD(std::max(queued, 0)) + t.WriteTotalTimeoutConstant;
    uint64_t deadline = now_ms() + (limit ? limit : close_drain_default_ms);
    if (dev.tty) {
        // What did not go out within the bound is dropped here: the kernel's
        // own close would otherwise wait the port's closing wait for it.
        if (wait_output_sent(dev, deadline, nullptr) > 0) ::tcflush(dev.fd, TCOFLUSH);
        return;
    }
    // A USB printer kills its transfer in flight when closed: it is done
    // once it takes a write again.
    pollfd p{dev.fd, POLLOUT, 0};
    while (::poll(&p, 1, poll_timeout(deadline)) < 0 && errno == EINTR) {
    }
}

void abort_requests(Device &dev, bool reads, bool writes) {
    if (reads) end_all(dev.reads, every);
    if (writes) end_all(dev.writes, every);
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    return transfer(RequestOp::Read, h, buf, size, count, ov);
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    return transfer(RequestOp::Write, h, const_cast<void *>(buf), size, count, ov);
}

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID, DWORD, LPVOID out, DWORD out_size, LPDWORD returned,
                            LPOVERLAPPED ov) {
    if (returned) *returned = 0;
    HeldRefs held;
    Device *dev = nullptr;
    Event *event = nullptr;
    {
        HeldLock lock(table_lock());
        const std::shared_ptr<Event> *event_ref;
        const std::shared_ptr<Device> *dev_ref = request_device(h, ov, out, out_size, &event_ref);
        if (!dev_ref) return FALSE;
        dev = hold(*dev_ref);
        event = hold(*event_ref);
    }
    Outcome res;
    DWORD got = 0;
    if (code != protocol::IOCTL_USBPRINT_GET_LPT_STATUS) res.code = ERROR_INVALID_FUNCTION; // the one code served
    else if (!status_request(*dev, out, out_size, &got)) res.code = last_error();
    res.moved = got;
    return finished(dev->overlapped, res, returned, ov, event);
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
    uint64_t deadline = ms == INFINITE ? UINT64_MAX : now_ms() + ms;
    Waiter waiter;
    std::vector<pollfd> fds;
    std::vector<Device *> devices;
    std::vector<Request *> mine;
    for (;;) {
        HeldRefs held; // the event and the devices' descriptors stay open meanwhile
        fds.clear();
        devices.clear();
        {
            HeldLock lock(table_lock());
            Object *o = objects().find(h, Kind::Event);
            if (!o) {
                set_last_error(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            Event *event = hold(o->event);
            bool progress = false;
            mine.clear();
            for (auto &p : pending())
                if (p.second->event.get() == event) mine.push_back(p.second.get());
            for (Request *r : mine) {
                if (std::find(devices.begin(), devices.end(), r->dev.get()) != devices.end()) continue;
                devices.push_back(hold(r->dev));
            }
            // Driving may end requests of mine, which their queues then drop.
            for (Device *d : devices) progress |= drive(*d);
            mine.clear();
            for (auto &p : pending())
                if (p.second->event.get() == event) mine.push_back(p.second.get());
            waiter.after_drive(progress);
            if (event->signalled) return WAIT_OBJECT_0;
            fds.push_back({event->wait_fd(), POLLIN, 0});
            for (Request *r : mine)
                if (!r->ended) add_request_fds(*r, fds);
        }
        if (deadline != UINT64_MAX && now_ms() >= deadline) return WAIT_TIMEOUT;
        waiter.wait(fds, deadline);
    }
}

BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    Waiter waiter;
    std::vector<pollfd> fds;
    for (;;) {
        HeldRefs held; // the request's event and descriptor stay open meanwhile
        fds.clear();
        Request *r = nullptr;
        {
            HeldLock lock(table_lock());
            if (!objects().find(h, Kind::Device)) {
                // A request that the handle's close ended reports that (995
                // and its count), as on Windows, where the OVERLAPPED holds it.
                bool ended_by_close = ov && objects().closed(h) && ov->Internal == ERROR_OPERATION_ABORTED &&
                                      pending().find(ov) == pending().end();
                return ended_by_close ? emulation::report_ended(*ov, count) : fail(ERROR_INVALID_HANDLE);
            }
            if (!ov) return fail(ERROR_INVALID_PARAMETER);
            auto it = pending().find(ov);
            if (it != pending().end()) {
                r = hold(it->second);
                waiter.after_drive(drive(*r->dev));
            }
            if (!r || r->ended) return emulation::report_ended(*ov, count); // the OVERLAPPED holds the outcome
            if (!wait) return fail(ERROR_IO_INCOMPLETE);
            fds.push_back({r->event->wait_fd(), POLLIN, 0});
            add_request_fds(*r, fds);
        }
        waiter.wait(fds, UINT64_MAX);
    }
}

BOOL WINAPI CancelIo(HANDLE h) {
    HeldLock lock(table_lock());
    Object *o = objects().find(h, Kind::Device);
    if (!o) return fail(ERROR_INVALID_HANDLE);
    drive(*o->dev); // what can end now ends with its own outcome
    end_all(o->dev->reads, of_calling_thread);
    end_all(o->dev->writes, of_calling_thread);
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
    HeldLock lock(table_lock());
    Object *o = objects().find(h, Kind::Device);
    if (!o) return fail(ERROR_INVALID_HANDLE);
    Device &dev = *o->dev;
    drive(dev);
    auto named = [ov](const Request &r) { return !ov || r.ov == ov; };
    bool any = end_all(dev.reads, named);
    any = end_all(dev.writes, named) || any;
    if (!ov) { // the plain requests running now; later ones take the fresh event
        dev.cancel->set();
        dev.cancel = std::make_shared<Event>();
        any = true; // a plain request may run: it cannot be told from outside
    }
    return any ? TRUE : fail(ERROR_NOT_FOUND);
}

} // namespace vorn::posix
