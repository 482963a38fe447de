// The vprinter program on its pseudo-terminal, driven from Linux the way a
// COM port user drives it: a receipt, status requests, the control FIFO.
#include "tests/support/polling.h"
#include "tests/support/printer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace std::string_literals;

using Clock = std::chrono::steady_clock;
// An upper limit, not a delay: waits end as soon as their condition holds, so a slow machine gets
// time without slowing a normal run.
constexpr auto DEADLINE = std::chrono::seconds(10);

using vorn::testsupport::read_file;

// Polls until pred holds or the deadline passes.
template <class Pred> bool eventually(Pred pred) { return vorn::testsupport::eventually(pred, DEADLINE); }

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // start returns an error text, empty on success. A failed ASSERT in SetUp makes gtest skip
        // the test body.
        ASSERT_EQ(printer_.start(VPRINTER_PROGRAM), "");
        open_port();
    }

    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }

    void open_port() {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        fd_ = open(printer_.pty().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0) << printer_.pty();
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode turns off echo, newline translation and line buffering. Without it a one-byte
        // status answer would wait for a newline that does not come.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }

    void send(const std::string &bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads exactly n bytes, or what came before the deadline.
    std::string receive(size_t n) {
        std::string got;
        auto end = Clock::now() + DEADLINE;
        while (got.size() < n && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (poll(&p, 1, std::max(left, 0)) <= 0) break;
            char buf[64];
            ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    void control(const std::string &line) {
        // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging the
        // test.
        int c = open((printer_.dir() + "/control").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(c, 0);
        std::string text = line + "\n";
        EXPECT_EQ(write(c, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(c);
    }

    bool logged(const std::string &line) {
        std::string log = read_file(printer_.dir() + "/events.log");
        // The newline pins the text to the end of a log line; something else may stand before it.
        return log.find(line + "\n") != std::string::npos;
    }

    vorn::testsupport::PrinterProcess printer_;
    int fd_ = -1;
};

TEST_F(Program, PrintsAnswersStatusAndFollowsControl) {
    send("\x1b@Hello\n\x1dV\x00"s);
    send("\x10\x04\x04"s);
    EXPECT_EQ(receive(1), "\x12");
    ASSERT_TRUE(eventually([&] { return logged("receipt 1 cut=full blocks=1 png=receipt-001.png size=576x30"); }));
    EXPECT_TRUE(logged("text left \"Hello\""));

    // Wine opens and closes the port as it pleases: the printer carries on.
    close(fd_);
    open_port();
    send("\x1d"
         "a\x0f");
    EXPECT_EQ(receive(4), "\x10\x00\x00\x00"s);
    control("paper out");
    EXPECT_EQ(receive(4), "\x18\x00\x0f\x00"s);
    control("cover open");
    EXPECT_EQ(receive(4), "\x38\x00\x0f\x00"s);
    send("\x10\x04\x04"s);
    EXPECT_EQ(receive(1), "\x7e");

    control("silent on");
    ASSERT_TRUE(eventually([&] { return logged("state silent on"); }));
    send("\x10\x04\x01"s);
    ASSERT_TRUE(eventually([&] { return logged("silent not-answered 1A"); }));
    control("bogus");
    ASSERT_TRUE(eventually([&] { return logged("control-error unknown: bogus"); }));

    send("Tail\n");  // never cut: rendered on the way out
    ASSERT_TRUE(eventually([&] { return logged("text left \"Tail\""); }));
    int status = printer_.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logged("receipt 2 cut=none blocks=1 png=receipt-002.png size=576x30"));
    EXPECT_TRUE(logged("stopped"));
    struct stat st {};
    EXPECT_EQ(stat((printer_.dir() + "/receipt-001.png").c_str(), &st), 0);
    EXPECT_EQ(stat((printer_.dir() + "/receipt-002.png").c_str(), &st), 0);
    EXPECT_NE(access((printer_.dir() + "/ready").c_str(), F_OK), 0);
}

// What a client asks before it prints, it gets back on the port: the
// printer's maker, a process ID's echo, the graphics memory, a stored QR
// symbol's size (the program measures it) and the user setting mode.
TEST_F(Program, AnswersTheRequestsClientsWaitFor) {
    send("\x1dI\x42"s);
    EXPECT_EQ(receive(6), "_VORN\0"s);
    send("\x1d(H\x06\x00\x30\x30"
         "4711"s);
    EXPECT_EQ(receive(7), "\x37\x22"
                          "4711\0"s);
    send("\x1d(L\x02\x00\x30\x30"s);
    EXPECT_EQ(receive(10), "\x37\x30"
                           "2097152\0"s);
    send("\x1d(k\x08\x00\x31\x50\x30"
         "Hello"s +
         "\x1d(k\x03\x00\x31\x52\x30"s);
    EXPECT_EQ(receive(10), "\x37\x36"
                           "63\x1f"
                           "63\x1f"
                           "0\0"s);  // version 1, 21 modules of 3 dots
    send("\x1d(E\x03\x00\x01IN"s);
    EXPECT_EQ(receive(3), "\x37\x20\0"s);
}

}  // namespace
