// The far end of a serial port on Linux: a pseudo-terminal whose terminal
// side the library opens (through the port map) and whose master side a test
// plays the printer on. It records every byte the library wrote, sends bytes
// towards the library, and can hang the line up. Used by the contract
// suite's posix binding, the posix backend's tests and the real-JVM tests'
// natives; reads of the record are safe beside one reader thread.
#ifndef VORN_TESTS_SUPPORT_PTY_FAR_END_H
#define VORN_TESTS_SUPPORT_PTY_FAR_END_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vorn::testsupport {

inline int64_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Descriptors the process holds: every device, event and wake-up of the
// posix backend holds one.
inline size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

class PtyFarEnd {
  public:
    // hold_terminal: this side keeps a descriptor of the terminal side open
    // too, raw, so that its settings can be read and the library's last
    // close never leaves the master without a terminal. Without it the
    // library's open is the terminal's only one, as a device node's is.
    explicit PtyFarEnd(bool hold_terminal = true) {
        if (openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) fail("openpty");
        path_ = ttyname(terminal_);
        if (hold_terminal) {
            termios t{};
            tcgetattr(terminal_, &t);
            cfmakeraw(&t);
            tcsetattr(terminal_, TCSANOW, &t);
        } else {
            ::close(terminal_);
            terminal_ = -1;
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyFarEnd() { hang_up(); }
    PtyFarEnd(const PtyFarEnd &) = delete;
    PtyFarEnd &operator=(const PtyFarEnd &) = delete;

    // The terminal side's path, as the port map names it.
    const std::string &path() const { return path_; }
    int master() const { return master_; }
    // The held terminal descriptor (-1 without one), for its settings.
    int terminal() const { return terminal_; }
    bool connected() const { return master_ >= 0; }

    // Writes every byte towards the library (bounded by wait_ms); returns
    // how many it wrote.
    size_t send(const std::string &bytes, int wait_ms = 5000) {
        int64_t deadline = mono_ms() + wait_ms;
        size_t done = 0;
        while (done < bytes.size() && mono_ms() < deadline) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno != EAGAIN) fail("write to " + path_);
            if (n > 0) done += size_t(n);
            else wait(POLLOUT, 10);
        }
        return done;
    }
    // As send, and then waits (bounded by wait_ms again) until the bytes are
    // readable on the held terminal side: past the line discipline, which
    // runs on the kernel's own time.
    size_t send_readable(const std::string &bytes, int wait_ms = 5000) {
        int before = terminal_queued();
        size_t done = send(bytes, wait_ms);
        int64_t deadline = mono_ms() + wait_ms;
        while (terminal_queued() < before + int(bytes.size()) && mono_ms() < deadline) wait(0, 1);
        return done;
    }
    // Bytes queued on the held terminal side for its readers.
    int terminal_queued() const {
        int n = 0;
        ioctl(terminal_, FIONREAD, &n);
        return n;
    }

    // Reads what the library wrote and is there now, at most max bytes;
    // adds it to the record and returns it.
    std::string read_now(size_t max = 65536) {
        std::string got;
        char buf[4096];
        while (got.size() < max && master_ >= 0) {
            ssize_t n = ::read(master_, buf, std::min(sizeof buf, max - got.size()));
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        std::lock_guard<std::mutex> lock(mu_);
        record_ += got;
        return got;
    }

    // The next n bytes the library wrote, or those that came within wait_ms;
    // nothing beyond them is taken from the line.
    std::string take(size_t n, int wait_ms = 3000) {
        std::string got;
        int64_t deadline = mono_ms() + wait_ms;
        for (;;) {
            got += read_now(n - got.size());
            int64_t left = deadline - mono_ms();
            if (got.size() >= n || left <= 0 || master_ < 0) return got;
            wait(POLLIN, int(left));
        }
    }

    // Every byte recorded since the start (or the last forget()), once at
    // least at_least are there or wait_ms have passed; then what else is
    // there now. With a reader thread of the test's own calling read_now,
    // this only waits for it.
    std::string received(size_t at_least, int wait_ms = 5000, bool read_here = true) {
        int64_t deadline = mono_ms() + wait_ms;
        for (;;) {
            if (read_here) read_now();
            std::string now = recorded();
            int64_t left = deadline - mono_ms();
            if (now.size() >= at_least || left <= 0 || master_ < 0) return now;
            if (read_here) wait(POLLIN, int(std::min<int64_t>(left, 50)));
            else wait(0, 5);
        }
    }
    std::string recorded() const {
        std::lock_guard<std::mutex> lock(mu_);
        return record_;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mu_);
        record_.clear();
    }

    // Waits up to ms for events on the master (0: just the time).
    void wait(short events, int ms) const {
        pollfd p{master_, events, 0};
        poll(&p, 1, ms);
    }

    // The device goes away: the master (and the held terminal) close, which
    // hangs the line up for the library. What came before stays recorded.
    void hang_up() {
        if (master_ >= 0) read_now();
        if (master_ >= 0) ::close(master_);
        if (terminal_ >= 0) ::close(terminal_);
        master_ = terminal_ = -1;
    }

  private:
    [[noreturn]] static void fail(const std::string &what) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }

    int master_ = -1, terminal_ = -1;
    std::string path_;
    mutable std::mutex mu_;
    std::string record_;
};

} // namespace vorn::testsupport

#endif
