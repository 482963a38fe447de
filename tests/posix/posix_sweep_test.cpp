// The fault sweep over the posix backend on a pseudo-terminal: each call a
// port function makes is failed in turn (through the recording layer) and
// the function must still report consistently and leave nothing held. The
// scenarios are those the calls allow on a pty: opening by COM and by USB
// name, plain and overlapped writes and reads, settings.
#include "pty_fixture.h"

#include "platform/record/record.h"
#include "tests/support/fault_sweep.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using namespace vorn::posix_test;
using vorn::PlatformOps;
using vorn::record::Op;
namespace record = vorn::record;

using vorn::testsupport::FaultPoint;

// The codes a failing call reports: those of its contract; a call the
// contract gives none (a close, a free) is refused with a general failure.
std::vector<DWORD> codes_of(const std::string &call, int) {
    Op op = vorn::testsupport::op_named(call);
    if (!record::can_fail(op)) return {};
    std::vector<DWORD> codes = vorn::testsupport::contract_codes(op);
    return codes.empty() ? std::vector<DWORD>{ERROR_GEN_FAILURE} : codes;
}

// Handles the backend handed out and has not closed: a close that fault
// injection refused leaves its handle open, and the sweep gives it back.
std::vector<HANDLE> g_open;

HANDLE WINAPI tracked_CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                  DWORD flags, HANDLE tmpl);
HANDLE WINAPI tracked_CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial, LPCSTR name);
BOOL WINAPI tracked_CloseHandle(HANDLE h);

class PosixSweep : public PtyTest {
  protected:
    void SetUp() override {
        PtyTest::SetUp();
        record::install(own());
    }
    void TearDown() override {
        vorn::os() = own();
        PtyTest::TearDown();
    }
  public:
    static const PlatformOps &own_table() { return own(); }

  protected:
    // The backend's own table, taken before the layer first went over it.
    static const PlatformOps &own() {
        static const PlatformOps table = vorn::os();
        return table;
    }
    // Reads what the master has now (the device's output), without waiting
    // for more than a short moment.
    std::string drain_master() {
        std::string got;
        for (;;) {
            pty_->wait(POLLIN, 20);
            std::string now = pty_->read_now();
            if (now.empty()) return got;
            got += now;
        }
    }

    static void install_tracked() {
        record::install(own());
        record::set_op<Op::CreateFileA>(tracked_CreateFileA);
        record::set_op<Op::CreateEventA>(tracked_CreateEventA);
        record::set_op<Op::CloseHandle>(tracked_CloseHandle);
        record::set_op<Op::Sleep>([](DWORD) {}); // the second after each open would only slow the sweep
        g_open.clear();
    }
    // After a run: nothing held, unless a refused close kept its handle
    // (then it is given back).
    static void expect_nothing_held(size_t fds, bool close_refused) {
        if (close_refused)
            for (HANDLE h : g_open) own().CloseHandle(h);
        else EXPECT_EQ(g_open.size(), 0u) << "handles left open";
        g_open.clear();
        EXPECT_EQ(open_descriptors(), fds) << "descriptors left open";
    }

    // Runs the scenario once as it is, then once per recorded call and code
    // with that call failing; after each run nothing may be held. Returns
    // the points.
    size_t sweep(const std::function<void()> &scenario) {
        size_t fds = open_descriptors();
        size_t points = vorn::testsupport::sweep_faults(
            [&](const FaultPoint *p) {
                drain_master();
                install_tracked();
                if (p) p->inject();
                scenario();
                expect_nothing_held(fds, p && p->call == "CloseHandle");
                return vorn::testsupport::recorded_names();
            },
            codes_of);
        drain_master();
        return points;
    }
};

HANDLE WINAPI tracked_CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                  DWORD flags, HANDLE tmpl) {
    HANDLE h = PosixSweep::own_table().CreateFileA(path, access, share, sa, disposition, flags, tmpl);
    if (h != INVALID_HANDLE_VALUE) g_open.push_back(h);
    return h;
}

HANDLE WINAPI tracked_CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial, LPCSTR name) {
    HANDLE h = PosixSweep::own_table().CreateEventA(sa, manual_reset, initial, name);
    if (h) g_open.push_back(h);
    return h;
}

BOOL WINAPI tracked_CloseHandle(HANDLE h) {
    BOOL ok = PosixSweep::own_table().CloseHandle(h);
    if (ok) g_open.erase(std::remove(g_open.begin(), g_open.end(), h), g_open.end());
    return ok;
}

TEST_F(PosixSweep, OpenAndCloseByComName) {
    size_t points = sweep([&] {
        HANDLE h = nullptr;
        if (PMOpenPort("COM5", &h)) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(PMClosePort(h));
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(os().GetLastError(), DWORD(ERROR_UNKNOWN_PORT));
        }
    });
    EXPECT_GT(points, 0u);
}

// A write reports all its bytes only when all went out, and what it counts
// is what the far end got, in order.
TEST_F(PosixSweep, WritesCountWhatWentOut) {
    const std::string data = "receipt line\n\x1b@";
    size_t points = sweep([&] {
        HANDLE h = nullptr;
        if (!PMOpenPort("COM5", &h)) return;
        DWORD count = 777;
        DWORD status = PMWritePort(h, data.data(), LONG(data.size()), &count);
        EXPECT_EQ(status == 0, count == data.size()) << "status " << status << ", count " << count;
        ASSERT_LE(count, data.size());
        std::string got = read_master(count);
        EXPECT_EQ(got, data.substr(0, count));
        PMClosePort(h);
    });
    EXPECT_GT(points, 0u);
}

// A read returns only bytes the far end sent, in order; settings either
// apply or report failure.
TEST_F(PosixSweep, ReadsAndSettingsOnAPlainHandle) {
    const std::string answer = "\x12status";
    size_t points = sweep([&] {
        HANDLE h = nullptr;
        if (!PMOpenPort("COM5", &h)) return;
        DCB dcb{};
        if (PMGetPortProperties(h, &dcb)) {
            dcb.BaudRate = 19200;
            PMSetPortProperties(h, dcb);
        }
        if (!PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0)) { // no time-outs: a read could wait for good
            PMClosePort(h);
            return;
        }
        write_master(answer);
        char buf[32];
        DWORD count = 777;
        if (PMReadPort(h, buf, sizeof buf, &count) == 0) {
            ASSERT_LE(count, answer.size());
            EXPECT_EQ(std::string(buf, count), answer.substr(0, count));
        }
        PMClosePort(h);
        tcflush(pty_->master(), TCIOFLUSH);
    });
    EXPECT_GT(points, 0u);
}

// The same pty as a USB interface: the interface search, overlapped writes
// in two chunks, an overlapped read whose bytes come while it waits.
TEST_F(PosixSweep, OverlappedRequestsByUsbName) {
    const std::string data(1500, 'u');
    size_t points = sweep([&] {
        HANDLE h = nullptr;
        if (!PMOpenPort("USB001", &h)) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            return;
        }
        DWORD count = 777;
        DWORD status = PMWritePort(h, data.data(), LONG(data.size()), &count);
        EXPECT_EQ(status == 0, count == data.size()) << "status " << status << ", count " << count;
        ASSERT_LE(count, data.size());
        EXPECT_EQ(read_master(count), data.substr(0, count));
        std::thread far_end([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            write_master("ok");
        });
        char buf[8];
        count = 777;
        if (PMReadPort(h, buf, sizeof buf, &count) == 0) {
            ASSERT_LE(count, 2u);
            EXPECT_EQ(std::string(buf, count), std::string("ok").substr(0, count));
        }
        far_end.join();
        PMClosePort(h);
        tcflush(pty_->master(), TCIOFLUSH);
    });
    EXPECT_GT(points, 0u);
}

} // namespace
