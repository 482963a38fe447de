// The fixture of the posix backend's tests on a pseudo-terminal: the port
// map names the pty's slave COM5 (and USB001, the same pty as a USB
// interface); the test plays the printer on the master side.
#ifndef VORN_TESTS_POSIX_PTY_FIXTURE_H
#define VORN_TESTS_POSIX_PTY_FIXTURE_H

#include "platform/platform.h"
#include "port/port_api.h"
#include "tests/support/pty_far_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace vorn::posix_test {

using vorn::os;

inline constexpr int deadline_ms = 3000;

inline uint64_t ms_now() { return uint64_t(testsupport::mono_ms()); }

using testsupport::open_descriptors;

// Runs fn on a thread of its own; false when it has not returned within ms
// (it is then left behind, blocked).
inline bool within(int ms, std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

class PtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The library's open is the terminal's only one, as on a device.
        pty_ = std::make_unique<testsupport::PtyFarEnd>(false);
        char map[] = "/tmp/vorn-ports-XXXXXX";
        int fd = mkstemp(map);
        ASSERT_GE(fd, 0);
        map_ = map;
        std::string text = "# test ports\nCOM5 " + pty_->path() + "  # the pty\nUSB001: " + pty_->path() + "\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        setenv("VORNUSBCOMM_PORTS", map_.c_str(), 1);
    }
    void TearDown() override {
        pty_.reset();
        if (!map_.empty()) unlink(map_.c_str());
        unsetenv("VORNUSBCOMM_PORTS");
    }

    // Reads n bytes from the master, or what came by the deadline.
    std::string read_master(size_t n) { return pty_->take(n, deadline_ms); }
    // Adds "NAME PATH" to the port map (read at each open).
    void add_mapping(const std::string &name, const std::string &path) {
        std::ofstream(map_, std::ios::app) << name << ' ' << path << '\n';
    }
    void write_master(const std::string &s) { pty_->send(s, deadline_ms); }

    HANDLE open_com5(DWORD flags) {
        return os().CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }

    std::unique_ptr<testsupport::PtyFarEnd> pty_;
    std::string map_;
};

} // namespace vorn::posix_test

#endif
