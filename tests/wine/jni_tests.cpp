// The Java natives in the real DLL, called with the test JNI environment
// (tests/jni/fake_jni.h) through the stdcall thunk: the device handle's
// states on pseudo-terminal COM ports, the status poll's outcomes that a
// pseudo-terminal can produce (its status request always fails with 50), and
// the write requests as a message pipe reached by a COM name shows them.
// The group starts in a fresh process: the device handle is 0 and the last
// port name empty until its first case opens a port. Its cases run in the
// order written, the session's on one device handle.
#include "tests.h"

#include "api.h"
#include "expect.h"
#include "natives.h"
#include "peer.h"

#include "fake_jni.h"
#include "tests/support/print_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wt {
namespace {

using vorn::testsupport::jobs_whole_among_requests;
using vorn::testsupport::raster_job;

// Status queries on a thread of their own, with a JNI environment of their
// own, until told to stop (and at least three).
struct Querier {
    Natives natives;
    volatile LONG stop = 0, queries = 0, wrong = 0;
};
DWORD WINAPI run_queries(void *arg) {
    Querier &q = *static_cast<Querier *>(arg);
    while (!q.stop || q.queries < 3) {
        if (q.natives.query() != kMonitorOk) InterlockedIncrement(&q.wrong);
        InterlockedIncrement(&q.queries);
    }
    return 0;
}

// The cases in the order written: the first relies on the fresh process,
// the session's cases on one device handle, opened by the first of them.
class Jni : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        n_ = new Natives;
        before_ = serial_handle_list();
    }
    static void TearDownTestSuite() {
        delete n_;
        n_ = nullptr;
    }
    // A session case runs on COM5, which the first of them opened.
    void need_com5() { ASSERT_TRUE(on_com5_) << "the session's device is open on COM5"; }
    unsigned long serial() const { return before_.size(); }

    static Natives *n_;
    static std::vector<HANDLE> before_;
    static bool on_com5_;
};

Natives *Jni::n_ = nullptr;
std::vector<HANDLE> Jni::before_;
bool Jni::on_com5_ = false;

TEST_F(Jni, BeforeAnyOpenCloseIs1WriteIs0AndThePollIs6WithNoReopenByTheEmptyName) {
    Natives n;
    EXPECT_EQ(n.close(), 1) << "closeUSBDevice (PMClosePort(0))";
    EXPECT_EQ(n.write("abc"), 0) << "writeUSBData (WriteFile on 0 fails)";
    Stopwatch watch;
    EXPECT_EQ(n.poll(), kMonitorDeviceError) << "readUSBData (status request on 0: 6)";
    // A COM reopen would pause 1000 ms; the empty name is refused at once.
    EXPECT_LT(watch.ms(), 900u) << "the poll returned without a port open's pause";
    EXPECT_EQ(n.deliveries(), 0u) << "sendArrayResults calls";
    EXPECT_EQ(serial_handles(), serial()) << "serial handles";
}

TEST_F(Jni, OpeningCom5WhileCom12IsOpenClosesCom12First) {
    Natives &n = *n_;
    PeerLog com12("com12");
    ASSERT_EQ(n.open("COM12"), 1) << "openUSBDevice(\"COM12\")";
    EXPECT_EQ(serial_handles(), serial() + 1) << "serial handles with COM12 open";
    EXPECT_EQ(n.write("to com12"), 8) << "writeUSBData to COM12";
    com12.expect("bytes at COM12's peer", "to com12");

    PeerLog com5("com5"), com12_after("com12");
    on_com5_ = n.open("COM5") == 1;
    EXPECT_TRUE(on_com5_) << "openUSBDevice(\"COM5\")";
    EXPECT_EQ(serial_handles(), serial() + 1) << "serial handles: COM12's was closed";
    EXPECT_EQ(n.write("to com5"), 7) << "writeUSBData to COM5";
    com5.expect("bytes at COM5's peer", "to com5");
    EXPECT_EQ(com12_after.received(), 0u) << "bytes at COM12's peer after the reopen";
}

TEST_F(Jni, A2500ByteWriteToCom5ArrivesByteExact) {
    ASSERT_NO_FATAL_FAILURE(need_com5());
    Natives &n = *n_;
    PeerLog com5("com5");
    std::string data = pattern(2500, 11);
    EXPECT_EQ(n.write(data), 2500) << "writeUSBData";
    EXPECT_EQ(n.write(""), 0) << "writeUSBData of an empty array";
    EXPECT_EQ(n.write("marker"), 6) << "writeUSBData of the marker";
    com5.expect("bytes at the peer", data + "marker");
}

TEST_F(Jni, ARasterJobAndQueriesFromAnotherThreadTheJobArrivesWholeTheRequestsAroundIt) {
    ASSERT_NO_FATAL_FAILURE(need_com5());
    Natives &n = *n_;
    LineSettings line;
    ASSERT_TRUE(peer_line_settings("com5", &line));
    const std::string job = raster_job(64, 1024); // 64 KiB: about 300 ms at the peer's rate
    PeerLog com5("com5");
    ASSERT_TRUE(peer_answer_status("com5", "\x12\x12\x12\x12", ""));
    ASSERT_TRUE(peer_read_slowly("com5", 200000));
    Querier q;
    HANDLE thread = CreateThread(nullptr, 0, run_queries, &q, 0, nullptr);
    ASSERT_NE(thread, nullptr) << "CreateThread";
    for (int run = 0; run < 2; run++) EXPECT_EQ(n.write(job), long(job.size())) << "writeUSBData";
    q.stop = 1;
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0) << "query thread finished";
    CloseHandle(thread);
    EXPECT_EQ(long(q.wrong), 0) << "queries that lost an answer";
    std::string got = peer_received_from("com5", com5.start(), 2 * job.size());
    EXPECT_EQ(jobs_whole_among_requests(got, job, 2), "") << "the jobs among the requests";
    EXPECT_GE(peer_reset("com5", setup_of(line)), 0) << "peer reset";
}

TEST_F(Jni, NullOrUnavailableArgumentsGive0SendNothingAndKeepCom5Open) {
    ASSERT_NO_FATAL_FAILURE(need_com5());
    Natives &n = *n_;
    PeerLog com5("com5");
    EXPECT_EQ(n.open_string(nullptr), 0) << "openUSBDevice(null)";
    n.jni.fail_string_chars = 1;
    EXPECT_EQ(n.open("COM12"), 0) << "openUSBDevice with no string characters";
    EXPECT_EQ(n.jni.pending_exception(), "java/lang/OutOfMemoryError") << "exception left pending";
    n.env()->ExceptionClear();
    EXPECT_EQ(n.write_array(nullptr), 0) << "writeUSBData(null)";
    n.jni.fail_array_elements = 1;
    EXPECT_EQ(n.write("lost"), 0) << "writeUSBData with no array elements";
    EXPECT_EQ(n.jni.pending_exception(), "java/lang/OutOfMemoryError") << "exception left pending";
    n.env()->ExceptionClear();
    EXPECT_EQ(serial_handles(), serial() + 1) << "serial handles: COM5 still open";
    EXPECT_EQ(n.write("marker"), 6) << "writeUSBData of the marker";
    com5.expect("bytes at the peer", "marker");
}

TEST_F(Jni, APollOnCom5WhoseStatusRequestFailsGives0WithNoReadNoCallbackNothingSent) {
    ASSERT_NO_FATAL_FAILURE(need_com5());
    Natives &n = *n_;
    // The status request fails with 50 on a pty. Reads on the device return
    // at once with what is there, so that a poll which wrongly reads shows
    // here instead of blocking.
    ASSERT_EQ(serial_handles(), serial() + 1) << "serial handles";
    HANDLE device = new_serial_handle(before_);
    COMMTIMEOUTS at_once = {MAXDWORD, 0, 0, 0, 0};
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << "the device's serial handle";
    ASSERT_TRUE(SetCommTimeouts(device, &at_once)) << "SetCommTimeouts on the device";
    const std::string waiting = "waiting";
    ASSERT_TRUE(peer_send("com5", waiting));
    PeerLog com5("com5");
    size_t delivered = n.deliveries();
    EXPECT_EQ(n.poll(), kMonitorOk) << "readUSBData";
    EXPECT_EQ(n.deliveries(), delivered) << "sendArrayResults calls";
    EXPECT_EQ(peer_queued("com5"), long(waiting.size())) << "bytes the peer sent still unread";
    EXPECT_EQ(serial_handles(), serial() + 1) << "serial handles: no reconnect";
    EXPECT_EQ(n.write("marker"), 6) << "writeUSBData of the marker";
    com5.expect("bytes at the peer", "marker");
}

TEST_F(Jni, CloseUSBDevicePurgesAndClosesCom5) {
    ASSERT_NO_FATAL_FAILURE(need_com5());
    EXPECT_EQ(n_->close(), 1) << "closeUSBDevice";
    EXPECT_EQ(serial_handles(), serial()) << "serial handles";
    EXPECT_EQ(peer_queued("com5"), 0) << "unread bytes left at the peer (purged)";
}

TEST_F(Jni, AfterCloseWriteIs0ASecondCloseIs0With6AndThePollIs7WithNoReopen) {
    ASSERT_NO_FATAL_FAILURE(need_com5());
    Natives &n = *n_;
    PeerLog com5("com5");
    size_t delivered = n.deliveries();
    EXPECT_EQ(n.write("after close"), 0) << "writeUSBData";
    EXPECT_EQ(n.close(), 0) << "closeUSBDevice again";
    EXPECT_EQ(n.last_error(), DWORD(ERROR_INVALID_HANDLE)) << "closeUSBDevice last-error";
    // The last port name is COM5: a reconnect would reopen it and send the set-up bytes.
    EXPECT_EQ(n.poll(), kMonitorNotConnected) << "readUSBData";
    EXPECT_EQ(n.deliveries(), delivered) << "sendArrayResults calls";
    EXPECT_EQ(serial_handles(), serial()) << "serial handles";
    EXPECT_EQ(com5.received(), 0u) << "bytes at the peer";
}

TEST_F(Jni, APollAfterAFailedOpenReconnectsByTheLastPortNameCom5AndSendsTheSetUp) {
    Natives n;
    ASSERT_EQ(n.open("COM77"), 0) << "openUSBDevice(\"COM77\")";
    // A native caller in the same process opens another port: its name is
    // the last port name now.
    HANDLE native = INVALID_HANDLE_VALUE;
    ASSERT_EQ(pm_open("COM5", &native).ret, DWORD(TRUE)) << "PMOpenPort(\"COM5\")";
    EXPECT_EQ(pm_close(native).ret, DWORD(TRUE)) << "PMClosePort";

    PeerLog com5("com5");
    // The status request on INVALID_HANDLE_VALUE fails with 6.
    EXPECT_EQ(n.poll(), kMonitorDeviceError) << "readUSBData";
    EXPECT_EQ(n.deliveries(), 0u) << "sendArrayResults calls";
    EXPECT_EQ(serial_handles(), serial() + 1) << "serial handles: COM5 reopened as the device";
    EXPECT_EQ(n.write("after reconnect"), 15) << "writeUSBData to the reopened port";
    com5.expect("bytes at the peer: set-up, then the write", kSetup + "after reconnect");
    EXPECT_EQ(n.close(), 1) << "closeUSBDevice";
    EXPECT_EQ(serial_handles(), serial()) << "serial handles after close";
}

TEST_F(Jni, AWriteGoesOutAsRequestsOf1024And1024And452AndAnEmptyArrayAsNone) {
    PipeAsDevice pipe; // a message pipe as COM6: each request a message
    ASSERT_TRUE(pipe.open("COM6"));
    Natives n;
    ASSERT_EQ(n.open("COM6"), 1) << "openUSBDevice(\"COM6\")";
    std::string data = pattern(2500, 12);
    EXPECT_EQ(n.write(data), 2500) << "writeUSBData";
    EXPECT_EQ(n.write(""), 0) << "writeUSBData of an empty array";
    EXPECT_EQ(n.write("marker"), 6) << "writeUSBData of the marker";
    std::string all;
    for (DWORD size : {1024u, 1024u, 452u, 6u}) { // a zero-length request would be a message of its own
        std::string message;
        EXPECT_EQ(server_read(pipe.server, &message, 4096), 0u) << "server read status";
        EXPECT_EQ(message.size(), size) << "message size";
        all += message;
    }
    expect_bytes("messages joined", data + "marker", all);
    EXPECT_EQ(bytes_waiting(pipe.server), 0u) << "bytes left at the server";
    EXPECT_EQ(n.close(), 1) << "closeUSBDevice";
}

struct FailedOpenRow {
    const char *name;
    const char *why;
};

void PrintTo(const FailedOpenRow &row, std::ostream *out) { *out << row.name << " (" << row.why << ")"; }

const FailedOpenRow kFailedOpens[] = {
    {"COM77", "no such device"},
    {"XYZ1", "no known prefix"},
};

class FailedOpen : public ::testing::TestWithParam<FailedOpenRow> {};

TEST_P(FailedOpen, ThenWriteIs0AndCloseIs0With6) {
    const FailedOpenRow &row = GetParam();
    Natives n;
    unsigned long serial = serial_handles();
    EXPECT_EQ(n.open(row.name), 0) << "openUSBDevice";
    EXPECT_EQ(n.write("abc"), 0) << "writeUSBData";
    EXPECT_EQ(n.close(), 0) << "closeUSBDevice";
    EXPECT_EQ(n.last_error(), DWORD(ERROR_INVALID_HANDLE)) << "closeUSBDevice last-error";
    EXPECT_EQ(serial_handles(), serial) << "serial handles";
}

INSTANTIATE_TEST_SUITE_P(Jni, FailedOpen, ::testing::ValuesIn(kFailedOpens),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace wt
