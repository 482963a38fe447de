// The handle table (devices, events, device lists), the open record,
// per-thread last-error, and CreateFileA, CloseHandle and CreateEventA.
#include "platform/posix/posix.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vorn::posix {
namespace {

// Unix 98 pseudo-terminal slaves (/dev/pts/N): majors 136 to 143.
bool is_pty_slave(dev_t rdev) { return major(rdev) >= 136 && major(rdev) <= 143; }

} // namespace

DWORD open_error_from_errno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case EIO: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return 4; // ERROR_TOO_MANY_OPEN_FILES
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

DWORD transfer_error_from_errno(int e) {
    switch (e) {
    case EIO:
    case ENODEV:
    case ENXIO:
    case EPIPE: return ERROR_DEVICE_NOT_CONNECTED;
    case ENOSPC: return ERROR_OUT_OF_PAPER;
    case EFAULT: return ERROR_NOACCESS;
    case EBADF: return ERROR_ACCESS_DENIED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_GEN_FAILURE;
    }
}

// Whole milliseconds, the rest cut off: 1 s and 999999999 ns give 1999. Changes of the wall clock
// do not move it.
uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

Event::~Event() {
    if (efd >= 0) ::close(efd);
}

void Event::set() {
    // Writing only on a change keeps the eventfd's count at 0 or 1, so the single read in reset()
    // empties it.
    if (signalled) return;
    signalled = true;
    // With no eventfd yet the flag alone holds the state, and wait_fd() carries it over later.
    if (efd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(efd, &one, sizeof one);
    (void)n;
}

void Event::reset() {
    if (!signalled) return;
    signalled = false;
    if (efd < 0) return;
    uint64_t value;
    ssize_t n = ::read(efd, &value, sizeof value); // back to unreadable
    (void)n;
}

int Event::wait_fd() {
    if (efd >= 0) return efd;
    // The count starts from the flag, so an event signalled before its first waiter is readable at
    // once. After a failure efd stays -1 and the next call tries again.
    efd = ::eventfd(signalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    return efd;
}

Device::~Device() {
    if (fd >= 0) ::close(fd); // also drops the flock
    if (wake_fd >= 0) ::close(wake_fd);
}

// Allocated once and never destroyed, like the table it guards, so a call during process exit
// still finds a live mutex.
std::mutex &table_lock() {
    static std::mutex *mu = new std::mutex;
    return *mu;
}

// Never destroyed: handles may be used until the process exits.
emulation::HandleTable<Object> &objects() {
    static auto *t = new emulation::HandleTable<Object>(0x1000);
    return *t;
}

emulation::OpenRecord &opened() {
    static auto *r = new emulation::OpenRecord;
    return *r;
}

// ---- slots ----

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                          HANDLE) {
    if (DWORD error = emulation::open_error(name, disposition)) {
        set_last_error(error);
        return INVALID_HANDLE_VALUE;
    }
    std::optional<std::string> mapped = device_path_for(name);
    if (!mapped) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    bool reads = (access & GENERIC_READ) != 0, writes = (access & GENERIC_WRITE) != 0;
    int mode = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    int fd = ::open(mapped->c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        set_last_error(open_error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto dev = std::make_shared<Device>();
    dev->fd = fd;
    char real[PATH_MAX];
    dev->path = ::realpath(mapped->c_str(), real) ? real : *mapped;
    dev->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    dev->tty = ::isatty(fd) == 1;
    struct stat st;
    dev->char_device = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    dev->queues_output = dev->tty && !(dev->char_device && is_pty_slave(st.st_rdev));
    dev->readable = reads;
    dev->writable = writes;
    bool exclusive = share == 0;
    // Other processes: the lock is taken before the record so that a refusal
    // leaves nothing behind.
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE; // dev closes fd
    }
    dev->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (dev->wake_fd < 0) {
        set_last_error(open_error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lock(table_lock());
    if (!opened().claim(dev->path, exclusive)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (dev->tty) prepare_tty(fd);
    Object o{Kind::Device};
    o.dev = std::move(dev);
    return objects().add(std::move(o));
}

BOOL WINAPI CloseHandle(HANDLE h) {
    std::shared_ptr<Device> dev;
    COMMTIMEOUTS timeouts{};
    {
        std::lock_guard<std::mutex> lock(table_lock());
        Object *o = objects().find(h);
        if (!o || !emulation::closes_with_close_handle(o->kind)) return fail(ERROR_INVALID_HANDLE);
        if (o->kind == Kind::Device) {
            dev = o->dev;
            timeouts = dev->line.timeouts;
            abort_requests(*dev, true, true);
            opened().release(dev->path);
            dev->closing.store(true, std::memory_order_release);
            uint64_t one = 1;
            ssize_t n = ::write(dev->wake_fd, &one, sizeof one); // wakes plain requests blocked on it
            (void)n;
        }
        objects().remove(h);
    }
    // Output a write counted is not lost: the descriptor is non-blocking,
    // and some drivers drop what they hold when it closes.
    if (dev) drain_before_close(*dev, timeouts);
    // The descriptor closes with the last reference: now, or when a plain
    // request that another thread runs on it has left.
    return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial, LPCSTR name) {
    if (DWORD error = emulation::event_error(manual_reset, name)) {
        set_last_error(error);
        return nullptr;
    }
    auto ev = std::make_shared<Event>();
    std::lock_guard<std::mutex> lock(table_lock());
    if (initial) ev->set();
    Object o{Kind::Event};
    o.event = std::move(ev);
    return objects().add(std::move(o));
}

DWORD WINAPI GetLastError() { return last_error(); }
void WINAPI SetLastError(DWORD code) { set_last_error(code); }

} // namespace vorn::posix
