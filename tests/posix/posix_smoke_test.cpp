// Smoke test of the posix backend on a pseudo-terminal: the port map names
// the pty's slave COM5; the test plays the printer on the master side.
#include "pty_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

using vorn::os;

namespace {

using namespace vorn::posix_test;

// Drives the port functions in both directions against the master side. The map lists COM5, so
// opening "com5:" also needs the lookup to ignore case and the trailing colon.
TEST_F(PtyTest, PortFunctionsMoveBytesBothWays) {
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(PMOpenPort("com5:", &h)) << "last-error " << os().GetLastError();
    // Bytes go out as they are: no output processing, "\n" stays one byte.
    const std::string receipt = "Hello\n\x1b@\x13\x11\r";
    DWORD written = 0;
    EXPECT_EQ(PMWritePort(h, receipt.data(), LONG(receipt.size()), &written), 0u);
    EXPECT_EQ(written, receipt.size());
    EXPECT_EQ(read_master(receipt.size()), receipt);

    ASSERT_TRUE(PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0));
    char buf[64];
    // Starts at a value the read cannot leave by accident: a zero afterwards shows that the call
    // wrote its count even though no bytes came.
    DWORD got = 99;
    uint64_t start = ms_now();
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &got), 0u);
    EXPECT_EQ(got, 0u) << "nothing was sent";
    EXPECT_LT(ms_now() - start, 500u) << "MAXDWORD,0,0 returns at once";

    // The length is given because the second byte is zero; built from the pointer alone, the
    // string would stop after one byte.
    const std::string status = std::string("\x12\x00\x34 status\n", 10);
    write_master(status);
    std::string back;
    // The time-outs set above make a read return at once with what is there, so the answer may
    // come in pieces or not yet. The loop joins them until the size is reached or 3000 ms have
    // passed.
    for (uint64_t end = ms_now() + deadline_ms; back.size() < status.size() && ms_now() < end;) {
        ASSERT_EQ(PMReadPort(h, buf, sizeof buf, &got), 0u);
        back.append(buf, got);
    }
    EXPECT_EQ(back, status);
    EXPECT_TRUE(PMClosePort(h));
}

// Checks both ways a plain read can end: by its total time on a silent line, and by the first
// bytes under the MAXDWORD, MAXDWORD setting.
TEST_F(PtyTest, PlainReadHonoursTotalTimeout) {
    HANDLE h = open_com5(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // No interval and no time per byte: the 8-byte read gets 0 * 8 + 150 = 150 ms in all.
    ASSERT_TRUE(PMSetReadPortTimeOuts(h, 0, 0, 150));
    char buf[8];
    DWORD got = 99;
    uint64_t start = ms_now();
    EXPECT_TRUE(os().ReadFile(h, buf, sizeof buf, &got, nullptr));
    uint64_t took = ms_now() - start;
    EXPECT_EQ(got, 0u);
    // The lower bound allows 10 ms for clock rounding; the upper one only has to tell a time-out
    // from a hang on a busy machine.
    EXPECT_GE(took, 140u);
    EXPECT_LT(took, 1500u);
    write_master("AB");
    ASSERT_TRUE(PMSetReadPortTimeOuts(h, MAXDWORD, MAXDWORD, 2000)); // returns with the first bytes
    // Two bytes do not fill the 8-byte buffer, so a read that waited for a full one would run its
    // whole 2000 ms and not end with "AB" early.
    EXPECT_TRUE(os().ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "AB");
    os().CloseHandle(h);
}

// One row of line settings in DCB terms, with what termios should then show. Parity counts none,
// odd, even, mark, space from 0; stop is 0 for one bit, 1 for one and a half, 2 for two.
struct LineCase {
    const char *what;
    DWORD baud;
    BYTE size, parity, stop;
    speed_t speed; // 0: a rate without a B constant
    // Whether CSTOPB is expected: termios has a single bit for more than one stop bit, so 1.5 and
    // 2 both set it.
    bool cstopb;
};

const LineCase line_cases[] = {
    {"9600 8N2", 9600, 8, 0, 2, B9600, true},        {"19200 7E1", 19200, 7, 2, 0, B19200, false},
    {"115200 8O1", 115200, 8, 1, 0, B115200, false}, {"38400 8M1", 38400, 8, 3, 0, B38400, false},
    {"2400 5S1.5", 2400, 5, 4, 1, B2400, true},      {"250000 8N1 (custom)", 250000, 8, 0, 0, 0, false},
};

TEST_F(PtyTest, LineSettingsReachTheTty) {
    HANDLE h = open_com5(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int other = open(pty_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); // the kernel's view
    ASSERT_GE(other, 0);
    for (const LineCase &c : line_cases) {
        SCOPED_TRACE(c.what);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(PMGetPortProperties(h, &dcb));
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        dcb.fOutxDsrFlow = 1; // no meaning on Linux: kept as set
        dcb.EvtChar = 0x42;
        ASSERT_TRUE(PMSetPortProperties(h, dcb)) << "last-error " << os().GetLastError();
        // A pty keeps speed and stop bits; it forces CS8 and no parity
        // (Linux), so size and parity are checked through GetCommState.
        termios t;
        ASSERT_EQ(tcgetattr(other, &t), 0);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
        if (c.speed) {
            EXPECT_EQ(cfgetospeed(&t), c.speed);
        }
        DCB back{};
        back.DCBlength = sizeof back;
        ASSERT_TRUE(PMGetPortProperties(h, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, c.size);
        EXPECT_EQ(back.Parity, c.parity);
        EXPECT_EQ(back.StopBits, c.stop);
        EXPECT_EQ(back.fOutxDsrFlow, 1u);
        EXPECT_EQ(back.EvtChar, 0x42);
    }
    // A change made by another program shows.
    termios t;
    ASSERT_EQ(tcgetattr(other, &t), 0);
    cfsetospeed(&t, B4800);
    cfsetispeed(&t, B4800);
    t.c_cflag &= ~tcflag_t(CSTOPB);
    ASSERT_EQ(tcsetattr(other, TCSANOW, &t), 0);
    DCB changed{};
    ASSERT_TRUE(PMGetPortProperties(h, &changed));
    EXPECT_EQ(changed.BaudRate, 4800u);
    EXPECT_EQ(changed.StopBits, 0);
    EXPECT_EQ(changed.fOutxDsrFlow, 1u) << "what termios does not hold stays as set";

    DCB bad{};
    bad.DCBlength = sizeof bad;
    ASSERT_TRUE(PMGetPortProperties(h, &bad));
    bad.ByteSize = 9;
    EXPECT_FALSE(PMSetPortProperties(h, bad));
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_PARAMETER);
    close(other);
    os().CloseHandle(h);
}

// The slots' side of a held port, a stale handle and unknown names is the
// slot-contract suite's (tests/platform/); here the port functions' side.
TEST_F(PtyTest, PortFunctionsReportAStaleHandleAndAnUnknownName) {
    HANDLE h = open_com5(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(os().CloseHandle(h));
    EXPECT_EQ(PMWritePort(h, "x", 1, nullptr), ERROR_INVALID_HANDLE);
    HANDLE none = nullptr;
    EXPECT_FALSE(PMOpenPort("COMX", &none));
    EXPECT_EQ(os().GetLastError(), ERROR_UNKNOWN_PORT);
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
}

TEST_F(PtyTest, APortReadOnAnOverlappedHandleAndTheStatusRequestOnATty) {
    HANDLE h = open_com5(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Through the port function: the read is given its 2000 ms.
    write_master("xyz");
    char buf[64];
    DWORD n = 0;
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &n), 0u);
    EXPECT_EQ(std::string(buf, n), "xyz");

    // The status request is the printer class's: a tty does not answer it.
    HANDLE ev = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    BYTE status = 0;
    DWORD returned = 7;
    OVERLAPPED sov{};
    sov.hEvent = ev;
    EXPECT_FALSE(os().DeviceIoControl(h, 0x220030, nullptr, 0, &status, 1, &returned, &sov));
    EXPECT_EQ(os().GetLastError(), ERROR_NOT_SUPPORTED);

    os().CloseHandle(ev);
    os().CloseHandle(h);
}

TEST_F(PtyTest, OverlappedWriteGoesPendingUntilTheMasterDrains) {
    HANDLE h = open_com5(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE ev = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    std::string big(1 << 20, '\0');
    // A repeating alphabet shows lost or doubled blocks: 4096 % 26 is 14, so dropping 4096 bytes
    // shifts the letters after the gap.
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    EXPECT_FALSE(os().WriteFile(h, big.data(), DWORD(big.size()), nullptr, &ov));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING) << "a pty holds far less than 1 MiB";
    std::string seen;
    // The master has to be emptied on another thread, because the main one blocks in
    // GetOverlappedResult until the whole write is through. The join comes before seen is read.
    std::thread printer([&] { seen = read_master(big.size()); });
    DWORD moved = 0;
    EXPECT_TRUE(os().GetOverlappedResult(h, &ov, &moved, TRUE));
    printer.join();
    EXPECT_EQ(moved, big.size());
    EXPECT_TRUE(seen == big) << "got " << seen.size() << " bytes";
    os().CloseHandle(ev);
    os().CloseHandle(h);
}

TEST_F(PtyTest, APlainWriteToAPortThatDoesNotDrainEndsWithTheBytesMoved) {
    std::string big(1 << 20, 'w');
    // The write time-out ends the call, TRUE with what went out (an
    // overlapped write's cancel: the slot-contract suite).
    HANDLE plain = open_com5(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(PMSetWritePortTimeOuts(plain, 0, 100));
    DWORD moved = 0;
    uint64_t start = ms_now();
    EXPECT_TRUE(os().WriteFile(plain, big.data(), DWORD(big.size()), &moved, nullptr));
    EXPECT_LT(ms_now() - start, 1500u);
    EXPECT_GT(moved, 0u);
    EXPECT_LT(moved, big.size());
    ASSERT_TRUE(os().PurgeComm(plain, PURGE_TXCLEAR | PURGE_RXCLEAR));
    os().CloseHandle(plain);
}

// A USB write the far end does not take, closed from another thread: it
// ends as a cancelled request, 995, counting what went out.
TEST_F(PtyTest, APendingUsbWriteEndedByACloseOnAnotherThreadReturns995) {
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(PMOpenPort("USB001", &h)) << "last-error " << os().GetLastError();
    std::string big(1 << 20, 'u');
    DWORD status = 0, count = 0;
    std::thread writer([&] { status = PMWritePort(h, big.data(), LONG(big.size()), &count); });
    // The pty's buffer fills and a request goes pending; then the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(PMClosePort(h));
    writer.join();
    EXPECT_EQ(status, ERROR_OPERATION_ABORTED);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, big.size());
}

// The caller owns the list: each name is freed by itself, then the array. Other ports may be
// listed too, so the test only looks for the two mapped names.
TEST_F(PtyTest, ListingNamesTheMappedPorts) {
    char **list = nullptr;
    DWORD n = 0;
    ASSERT_TRUE(PMEnumeratePorts(&list, &n));
    bool com5 = false, usb001 = false;
    for (DWORD i = 0; i < n; i++) {
        com5 |= std::strcmp(list[i], "COM5") == 0;
        usb001 |= std::strcmp(list[i], "USB001") == 0;
        std::free(list[i]);
    }
    std::free(list);
    EXPECT_TRUE(com5);
    EXPECT_TRUE(usb001);
}

TEST_F(PtyTest, UsbNameOpensTheMappedInterfaceOverlapped) {
    HANDLE h = INVALID_HANDLE_VALUE;
    // The map writes this name as "USB001:" with a colon, and it must be found without one.
    ASSERT_TRUE(PMOpenPort("USB001", &h)) << "last-error " << os().GetLastError();
    write_master("hi");
    char buf[8];
    DWORD n = 0;
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &n), 0u);
    EXPECT_EQ(std::string(buf, n), "hi");
    DCB dcb{};
    EXPECT_TRUE(PMGetPortProperties(h, &dcb)) << "the mapped interface is a tty";
    EXPECT_TRUE(PMClosePort(h));
}

} // namespace
