// The virtual receipt printer through the posix library, unchanged: the
// printer runs on its pseudo-terminal, the port map names that terminal
// COM7, and the example receipt goes out through the port functions alone.
#include "tests/support/polling.h"

#include "port/port_api.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto deadline = std::chrono::seconds(15);

using vorn::testsupport::read_file;

// Polls until pred holds or the deadline passes.
template <class Pred> bool eventually(Pred pred) { return vorn::testsupport::eventually(pred, deadline); }

class VirtualPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(VPRINTER_PROGRAM, X_OK), 0)
            << VPRINTER_PROGRAM << " is missing: build the host preset first (cmake --build --preset host)";
        char tmpl[] = "/tmp/vorn-vprinter-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            std::string out = dir_ + "/printer.txt";
            if (!freopen(out.c_str(), "w", stdout)) _exit(126);
            execl(VPRINTER_PROGRAM, VPRINTER_PROGRAM, "--dir", dir_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(eventually([&] { return access((dir_ + "/ready").c_str(), F_OK) == 0; }))
            << "vprinter did not get ready";
        std::string pty = read_file(dir_ + "/pty");
        while (!pty.empty() && pty.back() == '\n') pty.pop_back();
        // The map is read by the library's opens; it names the printer COM7.
        std::ofstream(dir_ + "/ports") << "# the virtual printer\nCOM7 " << pty << "\n";
        setenv("VORNUSBCOMM_PORTS", (dir_ + "/ports").c_str(), 1);
    }

    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) PMClosePort(port_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (!dir_.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        }
    }

    std::string log() const { return read_file(dir_ + "/events.log"); }

    std::string dir_;
    pid_t pid_ = -1;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

TEST_F(VirtualPrinter, PrintsTheExampleReceiptAndAnswersItsStatus) {
    const std::string receipt = read_file(RECEIPT_FILE);
    ASSERT_GT(receipt.size(), 1000u) << RECEIPT_FILE;

    ASSERT_EQ(PMOpenPort("COM7", &port_), TRUE);
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(port_, receipt.data(), LONG(receipt.size()), &count), 0u);
    EXPECT_EQ(count, receipt.size());
    ASSERT_TRUE(eventually([&] { return log().find("\nreceipt 1 ") != std::string::npos; }))
        << "no receipt rendered; events:\n" << log();
    EXPECT_EQ(log().find("unknown"), std::string::npos) << "the printer met bytes it did not understand:\n" << log();
    EXPECT_EQ(access((dir_ + "/receipt-001.png").c_str(), F_OK), 0);

    // DLE EOT 4: the paper sensors' status byte (paper present: 0x12).
    ASSERT_EQ(PMSetReadPortTimeOuts(port_, 0, 0, 5000), TRUE);
    EXPECT_EQ(PMWritePort(port_, "\x10\x04\x04", 3, &count), 0u);
    char status[8] = {};
    count = 0;
    EXPECT_EQ(PMReadPort(port_, status, 1, &count), 0u);
    ASSERT_EQ(count, 1u) << "no status byte within the read's time-out";
    EXPECT_EQ(static_cast<unsigned char>(status[0]), 0x12);

    EXPECT_EQ(PMClosePort(port_), TRUE);
    port_ = INVALID_HANDLE_VALUE;
}

} // namespace
