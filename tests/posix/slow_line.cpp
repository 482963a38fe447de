// The slow line of slow_line.h.
#include "slow_line.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vorn::posix_test {
namespace {

// Looks up the next definition of name after this program's own. The wrappers below carry the C
// library's names, so a plain call to write() in here would land in the wrapper again.
template <class F> F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

using open_fn = int (*)(const char *, int, ...);
using close_fn = int (*)(int);
using write_fn = ssize_t (*)(int, const void *, size_t);
using ioctl_fn = int (*)(int, unsigned long, ...);
using tcflush_fn = int (*)(int, int);
using tcflow_fn = int (*)(int, int);

// A write takes only what fits: with 4000 bytes queued, a write of 200 takes 96 and returns 96.
constexpr size_t queue_capacity = 4096;

// The one line of the process; mu guards every field. fd is -1 until path is opened, and the
// wrappers treat only that descriptor as the line.
struct Line {
    std::mutex mu;
    std::string path;
    LineKind kind = LineKind::Serial;
    unsigned closing_wait_ms = 0;
    // Bytes per millisecond; at 0 the queue stands still.
    double rate = 0;
    int fd = -1;
    std::string queue;
    bool stopped = false;
    double credit = 0; // bytes the line could have sent and has not
    std::chrono::steady_clock::time_point last;
    size_t sent = 0;
};

// Never deleted, so that a wrapper called while the process exits still finds a live mutex.
Line &line() {
    static Line *l = new Line;
    return *l;
}

// Sends what the rate allows since the last look. Under the lock.
void pump(Line &l) {
    // No thread moves the queue: bytes go out only when a wrapper or a query calls this, for the
    // time passed since the last call.
    auto now = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - l.last).count();
    l.last = now;
    if (l.stopped || l.queue.empty()) {
        // Idle or stopped time earns nothing. Otherwise a write after an idle second at 1 byte/ms
        // could send 1000 bytes at once.
        l.credit = 0;
        return;
    }
    l.credit += ms * l.rate;
    // Only whole bytes go; the fraction stays in credit. At 1 byte/ms, 2.5 ms send 2 bytes and
    // leave 0.5 for the next look.
    size_t n = std::min(l.queue.size(), size_t(l.credit));
    if (n == 0) return;
    static write_fn w = real<write_fn>("write");
    ssize_t done = w(l.fd, l.queue.data(), n);
    // When the pty takes nothing, queue and credit stay as they are and the next look tries again.
    if (done <= 0) return;
    l.queue.erase(0, size_t(done));
    l.credit -= double(done);
    l.sent += size_t(done);
}

} // namespace

// Arms the line for the next open of path and drops what an earlier one held. It also resets the
// closing wait, so slow_line_closing_wait() has to come after it.
void slow_down(const std::string &path, double bytes_per_ms, LineKind kind) {
    Line &l = line();
    std::lock_guard<std::mutex> lock(l.mu);
    l.path = path;
    l.kind = kind;
    l.closing_wait_ms = 0;
    l.rate = bytes_per_ms;
    l.fd = -1;
    l.queue.clear();
    l.sent = 0;
    l.stopped = false;
}

void slow_line_closing_wait(unsigned ms) {
    Line &l = line();
    std::lock_guard<std::mutex> lock(l.mu);
    l.closing_wait_ms = ms;
}

void slow_line_rate(double bytes_per_ms) {
    Line &l = line();
    std::lock_guard<std::mutex> lock(l.mu);
    // Settles the time so far at the old rate; else going from 0 to 1 after a 2 s stall would
    // release 2000 bytes at once.
    pump(l);
    l.rate = bytes_per_ms;
}

size_t slow_line_sent() {
    Line &l = line();
    std::lock_guard<std::mutex> lock(l.mu);
    pump(l);
    return l.sent;
}

size_t slow_line_queued() {
    Line &l = line();
    std::lock_guard<std::mutex> lock(l.mu);
    // Asking moves the line too, so a loop that waits for 0 here drives the queue out by itself.
    pump(l);
    return l.queue.size();
}

} // namespace vorn::posix_test

using namespace vorn::posix_test;

extern "C" int open(const char *path, int flags, ...) {
    static open_fn o = real<open_fn>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    int fd = o(path, flags, mode);
    Line &l = line();
    std::lock_guard<std::mutex> lock(l.mu);
    // Only the first open of exactly this path becomes the line; further opens while it is held
    // stay plain descriptors of the pty.
    if (fd >= 0 && l.fd < 0 && !l.path.empty() && l.path == path) {
        l.fd = fd;
        l.last = std::chrono::steady_clock::now();
    }
    return fd;
}

// The line is a serial port, whose driver queues output: not the
// pseudo-terminal it runs over.
extern "C" int fstat(int fd, struct stat *st) {
    using fstat_fn = int (*)(int, struct stat *);
    static fstat_fn f = real<fstat_fn>("fstat");
    int r = f(fd, st);
    Line &l = line();
    std::lock_guard<std::mutex> lock(l.mu);
    if (r == 0 && fd >= 0 && fd == l.fd) // /dev/ttyS0, or /dev/usb/lp0
        st->st_rdev = l.kind == LineKind::Serial ? makedev(4, 64) : makedev(180, 0);
    return r;
}

extern "C" int isatty(int fd) {
    using isatty_fn = int (*)(int);
    static isatty_fn f = real<isatty_fn>("isatty");
    {
        Line &l = line();
        std::lock_guard<std::mutex> lock(l.mu);
        if (fd >= 0 && fd == l.fd && l.kind == LineKind::UsbPrinter) {
            errno = ENOTTY;
            return 0;
        }
    }
    return f(fd);
}

// A USB printer's descriptor is writable only while the printer holds
// nothing; the others as poll() says.
extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
    using poll_fn = int (*)(struct pollfd *, nfds_t, int);
    static poll_fn p = real<poll_fn>("poll");
    Line &l = line();
    nfds_t printer = n;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        for (nfds_t i = 0; i < n && l.kind == LineKind::UsbPrinter; i++)
            if (fds[i].fd >= 0 && fds[i].fd == l.fd && (fds[i].events & POLLOUT)) printer = i;
    }
    if (printer == n) return p(fds, n, timeout);
    // With a negative timeout this end is already past, but the test below then ignores it and the
    // wait has no limit.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    short asked = fds[printer].events;
    for (;;) {
        // The pty's own POLLOUT must not count, so it is masked for the real call and put back
        // after. That call does not wait, since the queue has to be looked at each millisecond.
        fds[printer].events = short(asked & ~POLLOUT);
        int r = p(fds, n, 0);
        fds[printer].events = asked;
        bool empty;
        {
            std::lock_guard<std::mutex> lock(l.mu);
            pump(l);
            empty = l.queue.empty();
        }
        if (empty) {
            // r counts descriptors, not events: if POLLIN already counted the printer, adding
            // POLLOUT leaves r alone.
            if (r >= 0 && fds[printer].revents == 0) r++;
            fds[printer].revents |= POLLOUT;
        }
        if (r > 0 || (timeout >= 0 && std::chrono::steady_clock::now() >= end)) return r;
        usleep(1000);
    }
}

extern "C" int close(int fd) {
    static close_fn c = real<close_fn>("close");
    {
        Line &l = line();
        std::unique_lock<std::mutex> lock(l.mu);
        // A serial driver's close waits its closing wait for the queue to go out.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(l.closing_wait_ms);
        // Runs only with a closing wait set; at 0 the queue is dropped at once. The lock is
        // released while sleeping so that other threads can use the line, hence fd is tested again
        // each round.
        while (fd >= 0 && fd == l.fd && l.kind == LineKind::Serial && !l.queue.empty() &&
               std::chrono::steady_clock::now() < end) {
            pump(l);
            lock.unlock();
            usleep(1000);
            lock.lock();
        }
        if (fd >= 0 && fd == l.fd) {
            // Forgotten before the real close: once that frees the number, another open may get it
            // and must not pass for the line. With path cleared, a new open is plain until the
            // next slow_down().
            l.fd = -1;
            l.path.clear(); // what it still held is lost with it
            l.queue.clear();
        }
    }
    return c(fd);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    static write_fn w = real<write_fn>("write");
    Line &l = line();
    {
        std::lock_guard<std::mutex> lock(l.mu);
        if (fd >= 0 && fd == l.fd) {
            pump(l);
            size_t room = queue_capacity - l.queue.size();
            // A full queue fails with EAGAIN, even on a blocking descriptor.
            if (room == 0) {
                errno = EAGAIN;
                return -1;
            }
            size_t take = std::min(room, n);
            l.queue.append(static_cast<const char *>(buf), take);
            return ssize_t(take);
        }
    }
    return w(fd, buf, n);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    static ioctl_fn i = real<ioctl_fn>("ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Line &l = line();
    {
        std::lock_guard<std::mutex> lock(l.mu);
        if (fd >= 0 && fd == l.fd && request == TIOCOUTQ) {
            // A printer gives no queue count; its caller can learn that the queue is empty only
            // from poll().
            if (l.kind == LineKind::UsbPrinter) {
                errno = ENOTTY;
                return -1;
            }
            pump(l);
            *static_cast<int *>(arg) = int(l.queue.size());
            return 0;
        }
    }
    return i(fd, request, arg);
}

extern "C" int tcflush(int fd, int selector) {
    static tcflush_fn f = real<tcflush_fn>("tcflush");
    Line &l = line();
    {
        std::lock_guard<std::mutex> lock(l.mu);
        if (fd >= 0 && fd == l.fd && selector != TCIFLUSH) {
            // Bytes due by now still go out and count as sent; only the rest is taken back.
            pump(l);
            l.queue.clear();
            // What the line sent is the far end's: only the input is the tty's to flush.
            if (selector == TCOFLUSH) return 0;
            // TCIOFLUSH goes on as an input flush, as its output half is done.
            selector = TCIFLUSH;
        }
    }
    return f(fd, selector);
}

// As a serial driver's: returns once the queue is empty, however long that takes.
extern "C" int tcdrain(int fd) {
    using tcdrain_fn = int (*)(int);
    static tcdrain_fn f = real<tcdrain_fn>("tcdrain");
    Line &l = line();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(l.mu);
            // Tested each round, so a close on another thread ends the wait even at rate 0.
            if (fd < 0 || fd != l.fd) break;
            pump(l);
            if (l.queue.empty()) return 0;
        }
        usleep(1000);
    }
    return f(fd);
}

extern "C" int tcflow(int fd, int action) {
    static tcflow_fn f = real<tcflow_fn>("tcflow");
    Line &l = line();
    {
        std::lock_guard<std::mutex> lock(l.mu);
        if (fd >= 0 && fd == l.fd && (action == TCOOFF || action == TCOON)) {
            // Before a stop, this sends what is due; before a restart, it drops the stopped time,
            // so no burst follows.
            pump(l);
            l.stopped = action == TCOOFF;
            return 0;
        }
    }
    return f(fd, action);
}
