// The virtual receipt printer through the posix library, unchanged: the
// printer runs on its pseudo-terminal, the port map names that terminal
// COM7, and the example receipt goes out through the port functions alone.
#include "tests/support/polling.h"
#include "tests/support/printer_process.h"

#include "port/port_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr auto deadline = std::chrono::seconds(15);

using vorn::testsupport::read_file;

// Polls until pred holds or the deadline passes.
template <class Pred> bool eventually(Pred pred) { return vorn::testsupport::eventually(pred, deadline); }

class VirtualPrinter : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(VPRINTER_PROGRAM, X_OK), 0)
            << VPRINTER_PROGRAM << " is missing: build the host preset first (cmake --build --preset host)";
        ASSERT_EQ(printer_.start(VPRINTER_PROGRAM, "printer.txt", {"--tcp", "0"}), ""); // the pty and TCP at once
        ASSERT_EQ(printer_.tcp().rfind("127.0.0.1:", 0), 0u) << printer_.tcp();
        // The map is read by the library's opens; it names the printer COM7.
        std::ofstream(printer_.dir() + "/ports") << "# the virtual printer\nCOM7 " << printer_.pty() << "\n";
        setenv("VORNUSBCOMM_PORTS", (printer_.dir() + "/ports").c_str(), 1);
    }

    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) PMClosePort(port_);
    }

    std::string log() const { return read_file(printer_.dir() + "/events.log"); }
    // Sets the printer's state through its control FIFO; true once it took it.
    bool control(const std::string &line) {
        std::ofstream(printer_.dir() + "/control") << line << "\n";
        return eventually([&] { return log().find("control " + line) != std::string::npos; });
    }

    vorn::testsupport::PrinterProcess printer_;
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
        << "no receipt rendered; events:\n"
        << log();
    EXPECT_EQ(log().find("unknown"), std::string::npos) << "the printer met bytes it did not understand:\n" << log();
    EXPECT_EQ(access((printer_.dir() + "/receipt-001.png").c_str(), F_OK), 0);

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

// PMQueryPrinterStatus against the printer in each state: the four answers
// as the printer gives them, or the time-out when it is silent.
TEST_F(VirtualPrinter, TheStatusQueryReadsEachStateOfThePrinter) {
    struct Case {
        const char *set, *undo;
        DWORD result, answered;
        std::string answers;
    } cases[] = {
        {"", "", 0, 4, std::string("\x12\x12\x12\x12", 4)},
        {"paper out", "paper ok", 0, 4, std::string("\x1a\x32\x12\x7e", 4)},
        {"cover open", "cover closed", 0, 4, std::string("\x1a\x16\x12\x12", 4)},
        {"offline on", "offline off", 0, 4, std::string("\x1a\x12\x12\x12", 4)},
        {"silent on", "silent off", ERROR_TIMEOUT, 0, std::string(4, '\0')},
    };
    ASSERT_EQ(PMOpenPort("COM7", &port_), TRUE);
    ASSERT_EQ(PMSetPortTimeOuts(port_, 0, 0, 0, 0, 0), TRUE);
    for (const Case &c : cases) {
        if (*c.set) {
            ASSERT_TRUE(control(c.set)) << c.set;
        }
        BYTE status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        DWORD answered = 99;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(PMQueryPrinterStatus(port_, status, &answered), c.result) << c.set;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(answered, c.answered) << c.set;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4), c.answers) << c.set;
        EXPECT_LT(ms, c.result ? 2500 : 1000) << c.set << ": within the answer's 1000 ms";
        if (*c.undo) {
            ASSERT_TRUE(control(c.undo)) << c.undo;
        }
    }
}

// The same printer over raw TCP while its pty is in use: a receipt on each,
// the status query on the connection, and a second connection that waits
// until the first has ended.
TEST_F(VirtualPrinter, PrintsAndAnswersOverTcpBesideItsPty) {
    const std::string receipt = read_file(RECEIPT_FILE);
    const std::string name = "TCP:" + printer_.tcp();
    ASSERT_EQ(PMOpenPort("COM7", &port_), TRUE);
    HANDLE net = INVALID_HANDLE_VALUE;
    ASSERT_EQ(PMOpenPort(name.c_str(), &net), TRUE) << name << ": " << PMGetLastError();
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(net, receipt.data(), LONG(receipt.size()), &count), 0u);
    EXPECT_EQ(count, receipt.size());
    ASSERT_TRUE(eventually([&] { return log().find("\nreceipt 1 ") != std::string::npos; })) << log();
    EXPECT_EQ(PMWritePort(port_, receipt.data(), LONG(receipt.size()), &count), 0u);
    ASSERT_TRUE(eventually([&] { return log().find("\nreceipt 2 ") != std::string::npos; })) << log();

    BYTE status[4] = {};
    DWORD answered = 0;
    EXPECT_EQ(PMQueryPrinterStatus(net, status, &answered), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4), std::string("\x12\x12\x12\x12", 4));
    ASSERT_TRUE(control("paper out"));
    EXPECT_EQ(PMQueryPrinterStatus(net, status, &answered), 0u) << "answers go back on the connection";
    EXPECT_EQ(status[3], 0x7e);

    // A second connection is taken by the system and waits: its bytes are
    // printed once the first connection has ended.
    HANDLE second = INVALID_HANDLE_VALUE;
    ASSERT_EQ(PMOpenPort(name.c_str(), &second), TRUE);
    EXPECT_EQ(PMWritePort(second, "second\n\x1dV\x00", 10, &count), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log().find("\nreceipt 3 "), std::string::npos) << "served while the first connection stands";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PMClosePort(net), TRUE);
    auto close_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(close_ms, 1000) << "the printer ends the job on the close's FIN";
    ASSERT_TRUE(eventually([&] { return log().find("\nreceipt 3 ") != std::string::npos; })) << log();
    EXPECT_EQ(PMClosePort(second), TRUE);
}

} // namespace
