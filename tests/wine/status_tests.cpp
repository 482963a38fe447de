// The status poll of the real DLL with its status request answered in this
// process (status_hook.h) on the pty COM5: the failure table, and the
// deliveries through the test JNI environment (sendArrayResults by
// CallVoidMethod, the lock object's monitor by MonitorEnter and
// MonitorExit), each call through the stdcall thunk on 32-bit.
#include "tests.h"

#include "api.h"
#include "expect.h"
#include "natives.h"
#include "peer.h"
#include "status_hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wt {
namespace {

// The device open on COM5 for a suite of cases (a COM open pauses 1000 ms),
// closed at the end. Before each case: read time-outs at once on the
// device's handle, so that a poll which reads shows instead of blocking,
// and exactly `waiting` sent by the peer, unread.
struct Com5Session {
    Natives n;
    std::vector<HANDLE> before = serial_handle_list();
    bool opened = false;
    const std::string waiting = "waiting";

    void open() {
        opened = n.open("COM5") == 1;
        EXPECT_TRUE(opened) << "openUSBDevice(\"COM5\")";
    }
    // The handle new since the session began is the device's, also after a
    // reconnect.
    void prepare() {
        ASSERT_TRUE(opened) << "the device is open";
        HANDLE device = new_serial_handle(before);
        COMMTIMEOUTS at_once = {MAXDWORD, 0, 0, 0, 0};
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << "the device's serial handle";
        ASSERT_TRUE(SetCommTimeouts(device, &at_once)) << "SetCommTimeouts on the device";
        ASSERT_TRUE(PurgeComm(device, PURGE_RXCLEAR)) << "PurgeComm of its input";
        ASSERT_TRUE(peer_send("com5", waiting));
        ASSERT_EQ(peer_queued("com5"), long(waiting.size())) << "bytes the peer sent, unread";
    }
    ~Com5Session() {
        if (opened) {
            EXPECT_EQ(n.close(), 1) << "closeUSBDevice";
        }
        EXPECT_EQ(serial_handles(), before.size()) << "serial handles after the close";
    }
};

// A suite of cases on one session, with the status request answered in this
// process; each case prepared as the session says.
class OnCom5 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!install_status_hook(&why)) {
            ADD_FAILURE() << why;
            return;
        }
        session_ = new Com5Session;
        session_->open();
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(session_, nullptr) << "the status request cannot be answered in this process";
        ASSERT_NO_FATAL_FAILURE(session_->prepare());
    }

    static Com5Session *session_;
};

Com5Session *OnCom5::session_ = nullptr;

// The cases outside the tables, on a session of their own.
class Status : public OnCom5 {};

TEST_F(Status, TheRequestCanBeAnsweredInThisProcessByATrampolineOnDeviceIoControl) {
    std::string why;
    ASSERT_TRUE(install_status_hook(&why)) << why;
    // Every other call still reaches Wine: a control code it does not know
    // on a handle that is none.
    DWORD returned = 0;
    SetLastError(0);
    BOOL passed_on = DeviceIoControl(nullptr, 0x90000, nullptr, 0, nullptr, 0, &returned, nullptr);
    DWORD err = GetLastError();
    EXPECT_EQ(passed_on, FALSE) << "DeviceIoControl on handle 0 passed on";
    EXPECT_EQ(err, DWORD(ERROR_INVALID_HANDLE)) << "its last-error";
}

struct FailureRow {
    DWORD code;
    long result;
    bool reconnects; // closes COM5 and reopens it by the last port name (a COM open pauses 1000 ms)
    bool setup;      // then writes the set-up commands
};

void PrintTo(const FailureRow &row, std::ostream *out) {
    *out << "the status request failing with " << row.code << ": result " << row.result
         << (row.reconnects ? ", reconnects" : ", no reconnect") << (row.setup ? " with the set-up" : "")
         << ", no read, no callback";
}

const FailureRow kFailures[] = {
    {ERROR_OUT_OF_PAPER, 2, false, false},
    {ERROR_BUSY, 8, false, false},
    {ERROR_DEVICE_NOT_CONNECTED, 7, false, false},
    {ERROR_NOT_READY, 6, false, false},
    {ERROR_ACCESS_DENIED, 6, true, true},
    {ERROR_INVALID_HANDLE, 6, true, true},
    {ERROR_CRC, 6, true, false},
    {ERROR_INVALID_FUNCTION, 0, false, false},
    {ERROR_NOT_SUPPORTED, 0, false, false},
};

constexpr DWORD kOpenPauseBoundMs = 990; // lower bound only: the open pauses 1000 ms

class PollFailure : public OnCom5, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(PollFailure, GivesTheResultReconnectsAsTheRowSaysAndNeitherReadsNorCallsBack) {
    const FailureRow &row = GetParam();
    Com5Session &s = *session_;
    script_status({StatusAnswer::fail(row.code)});
    PeerLog com5("com5");
    unsigned long asked = status_requests_answered();
    Stopwatch watch;
    EXPECT_EQ(s.n.poll(), row.result) << "readUSBData";
    unsigned long ms = watch.ms();
    EXPECT_EQ(status_requests_answered() - asked, 1u) << "status requests answered";
    EXPECT_EQ(s.n.deliveries(), 0u) << "sendArrayResults calls";
    if (row.reconnects) {
        EXPECT_GE(ms, kOpenPauseBoundMs) << "poll time with a COM reopen (ms)";
        EXPECT_EQ(serial_handles(), s.before.size() + 1) << "serial handles: COM5 reopened as the device";
    } else {
        EXPECT_LT(ms, 900u) << "the poll returned without a reopen's pause";
        EXPECT_EQ(peer_queued("com5"), long(s.waiting.size())) << "bytes the peer sent still unread: no read";
    }
    EXPECT_EQ(s.n.write("marker"), 6) << "writeUSBData of the marker";
    com5.expect("bytes at the peer", (row.setup ? kSetup : std::string()) + "marker");
    EXPECT_EQ(status_answers_left(), 0u) << "status answers not asked for";
}

INSTANTIATE_TEST_SUITE_P(Status, PollFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return "error_" + std::to_string(info.param.code); });

struct DeliveryRow {
    const char *id;
    const char *what;
    std::vector<StatusAnswer> answers;
    std::vector<std::string> delivered;
    bool reads; // the poll read the waiting bytes
};

void PrintTo(const DeliveryRow &row, std::ostream *out) { *out << row.what; }

const DeliveryRow kDeliveries[] = {
    {"status_0",
     "status 0, unchanged: delivered as one byte, no read",
     {StatusAnswer::byte(0)},
     {std::string(1, '\0')},
     false},
    {"status_0x12", "status 0x12, changed: the read's bytes delivered", {StatusAnswer::byte(0x12)}, {"waiting"}, true},
    {"pending_then_0x12",
     "pending, then ending with 0x12: the read's bytes delivered",
     {StatusAnswer::pending(30, 0x12)},
     {"waiting"},
     true},
    {"pending_then_0",
     "pending, then ending with 0: nothing delivered, no read",
     {StatusAnswer::pending(30, 0)},
     {},
     false},
    {"more_data_then_0",
     "ERROR_MORE_DATA, then status 0: asked again, one byte delivered",
     {StatusAnswer::fail(ERROR_MORE_DATA), StatusAnswer::byte(0)},
     {std::string(1, '\0')},
     false},
};

// A poll on a thread of its own, given ms to return; one that does not is
// deadlocked, and the group ends failed at once instead of at the runner's
// limit.
struct PollThread {
    Natives *n;
    long result;
};

DWORD WINAPI run_poll(LPVOID arg) {
    auto *p = static_cast<PollThread *>(arg);
    p->result = p->n->poll();
    return 0;
}

long poll_within(Natives &n, DWORD ms) {
    PollThread p{&n, -1};
    HANDLE t = CreateThread(nullptr, 0, run_poll, &p, 0, nullptr);
    if (!t) {
        ADD_FAILURE() << "CreateThread for the poll: last-error " << GetLastError();
        return -1;
    }
    if (WaitForSingleObject(t, ms) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "readUSBData did not return within " << ms << " ms: deadlocked";
        ExitProcess(1); // the case cannot end: its poll thread holds what it holds
    }
    CloseHandle(t);
    return p.result;
}

class PollDelivery : public OnCom5, public ::testing::WithParamInterface<DeliveryRow> {};

TEST_P(PollDelivery, DeliversTheRowsArraysWithTheCallbackInsideTheLocksMonitor) {
    const DeliveryRow &row = GetParam();
    Com5Session &s = *session_;
    size_t before = s.n.deliveries(), releases = s.n.jni.release_modes().size();
    bool in_monitor = true;
    s.n.jni.on_callback = [&](const std::string &) {
        in_monitor = in_monitor && s.n.jni.holds_monitor(s.n.lock_object());
    };
    script_status(row.answers);
    unsigned long asked = status_requests_answered();
    EXPECT_EQ(s.n.poll(), 0) << "readUSBData";
    EXPECT_EQ(status_requests_answered() - asked, row.answers.size()) << "status requests answered";
    EXPECT_TRUE(pending_answers_ended(5000)) << "pending answers ended";
    std::vector<std::string> all = s.n.delivered();
    std::vector<std::string> got(all.begin() + long(before), all.end());
    EXPECT_EQ(got.size(), row.delivered.size()) << "sendArrayResults calls";
    for (size_t i = 0; i < got.size() && i < row.delivered.size(); i++)
        expect_bytes("delivered", row.delivered[i], got[i]);
    EXPECT_TRUE(in_monitor) << "the callback ran inside the lock object's monitor";
    EXPECT_FALSE(s.n.jni.holds_monitor(s.n.lock_object())) << "the monitor is left after the poll";
    std::vector<jint> modes = s.n.jni.release_modes();
    EXPECT_EQ(modes.size() - releases, got.size()) << "element releases";
    for (size_t i = releases; i < modes.size(); i++) EXPECT_EQ(modes[i], 0) << "release mode (0 frees the copy)";
    EXPECT_EQ(status_answers_left(), 0u) << "status answers not asked for";
    EXPECT_EQ(peer_queued("com5"), row.reads ? 0 : long(s.waiting.size())) << "bytes the peer sent still unread";
}

INSTANTIATE_TEST_SUITE_P(Status, PollDelivery, ::testing::ValuesIn(kDeliveries),
                         [](const auto &info) { return std::string(info.param.id); });

TEST_F(Status, ACallbackThatThrowsIsDescribedOnceTheMonitorIsLeftAndCleared) {
    Com5Session &s = *session_;
    size_t before = s.n.deliveries();
    s.n.jni.callback_throws = true;
    script_status({StatusAnswer::byte(0)});
    EXPECT_EQ(s.n.poll(), 0) << "readUSBData";
    EXPECT_EQ(s.n.deliveries(), before + 1) << "sendArrayResults calls";
    EXPECT_EQ(s.n.jni.exceptions_described(), 1) << "exceptions described";
    EXPECT_EQ(s.n.jni.exceptions_described_in_monitor(), 0) << "of them inside the monitor";
    EXPECT_FALSE(s.n.jni.exception_pending()) << "no exception left pending";
    s.n.jni.callback_throws = false;
    script_status({StatusAnswer::byte(0)});
    EXPECT_EQ(s.n.poll(), 0) << "the next readUSBData";
    EXPECT_EQ(s.n.deliveries(), before + 2) << "sendArrayResults calls";
}

// Java code runs with no library lock held: were the device's lock held
// around the callback, the close inside it would never return.
TEST_F(Status, ACallbackThatClosesAndReopensCom5AndWritesSeesEachCallReturn) {
    Com5Session &s = *session_;
    Call closed{}, reopened{}, written{};
    bool called = false;
    s.n.jni.on_callback = [&](const std::string &) {
        if (called) return;
        called = true;
        JNIEnv *env = s.n.env();
        jobject self = s.n.jni.receiver();
        closed = jni_close_device(env, self);
        reopened = jni_open_device(env, self, s.n.jni.string("COM5"));
        written = jni_write_data(env, self, s.n.jni.bytes("inside"));
    };
    PeerLog com5("com5");
    script_status({StatusAnswer::byte(0)});
    EXPECT_EQ(poll_within(s.n, 10000), 0) << "readUSBData";
    EXPECT_TRUE(called) << "the listener ran";
    EXPECT_EQ(closed.ret, 1u) << "closeUSBDevice in the listener";
    EXPECT_EQ(reopened.ret, 1u) << "openUSBDevice in the listener";
    EXPECT_EQ(written.ret, 6u) << "writeUSBData in the listener";
    EXPECT_EQ(serial_handles(), s.before.size() + 1) << "serial handles: COM5 open once";
    EXPECT_EQ(s.n.write("marker"), 6) << "writeUSBData of the marker";
    com5.expect("bytes at the peer", "insidemarker");
    s.n.jni.on_callback = nullptr;
}

} // namespace
} // namespace wt
