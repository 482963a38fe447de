// The fixture of the posix backend's tests on a pseudo-terminal: the port
// map names the pty's slave COM5 (and USB001, the same pty as a USB
// interface); the test plays the printer on the master side.
#ifndef VORN_TESTS_POSIX_PTY_FIXTURE_H
#define VORN_TESTS_POSIX_PTY_FIXTURE_H

#include "platform/platform.h"
#include "port/port_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace vorn::posix_test {

using vorn::os;

inline constexpr int deadline_ms = 3000;

inline uint64_t ms_now() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Descriptors the process holds: every device, event and wake-up of the
// backend holds one.
inline size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

class PtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master_, 0) << "no pseudo-terminals here: " << std::strerror(errno);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = ptsname(master_);
        char map[] = "/tmp/vorn-ports-XXXXXX";
        int fd = mkstemp(map);
        ASSERT_GE(fd, 0);
        map_ = map;
        std::string text = "# test ports\nCOM5 " + slave_ + "  # the pty\nUSB001: " + slave_ + "\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        setenv("VORNUSBCOMM_PORTS", map_.c_str(), 1);
    }
    void TearDown() override {
        if (master_ >= 0) close(master_);
        if (!map_.empty()) unlink(map_.c_str());
        unsetenv("VORNUSBCOMM_PORTS");
    }

    // Reads n bytes from the master, or what came by the deadline.
    std::string read_master(size_t n) {
        std::string got;
        uint64_t end = ms_now() + deadline_ms;
        while (got.size() < n && ms_now() < end) {
            pollfd p{master_, POLLIN, 0};
            poll(&p, 1, int(end - ms_now()));
            char buf[65536];
            ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.append(buf, size_t(r));
        }
        return got;
    }
    // Adds "NAME PATH" to the port map (read at each open).
    void add_mapping(const std::string &name, const std::string &path) {
        std::ofstream(map_, std::ios::app) << name << ' ' << path << '\n';
    }
    void write_master(const std::string &s) { ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size())); }

    HANDLE open_com5(DWORD flags) {
        return os().CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }

    int master_ = -1;
    std::string slave_, map_;
};

} // namespace vorn::posix_test

#endif
