// The status poll of the real DLL with its status request answered in this
// process (status_hook.h) on the pty COM5: the failure table, and the
// deliveries through the test JNI environment (sendArrayResults by
// CallVoidMethod, the lock object's monitor by MonitorEnter and
// MonitorExit), each call through the stdcall thunk on 32-bit.
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "natives.h"
#include "peer.h"
#include "status_hook.h"

#include <algorithm>
#include <string>
#include <vector>

namespace wt {
namespace {

const unsigned char kSetupBytes[] = {0x1B, 0x63, 0x34, 0x33,                               //
                                     0x1B, 0x40, 0x1D, 0x28, 0x45, 0x02, 0x00, 0xFF, 0xFF, //
                                     0x1D, 0x61, 0x0F};
const std::string kSetup(reinterpret_cast<const char *>(kSetupBytes), sizeof kSetupBytes);

// The device open on COM5 for a table of cases (a COM open pauses 1000 ms),
// closed at the end. Before each case: read time-outs at once on the
// device's handle, so that a poll which reads shows instead of blocking,
// and exactly `waiting` sent by the peer, unread.
struct Com5Session {
    Natives n;
    std::vector<HANDLE> before = serial_handle_list();
    bool opened = false;
    const std::string waiting = "waiting";

    bool open() { return opened = expect_eq("openUSBDevice(\"COM5\")", 1, n.open("COM5")); }
    // The handle new since the session began is the device's, also after a
    // reconnect.
    bool prepare() {
        if (!opened) return false;
        HANDLE device = INVALID_HANDLE_VALUE;
        for (HANDLE h : serial_handle_list())
            if (std::find(before.begin(), before.end(), h) == before.end()) device = h;
        COMMTIMEOUTS at_once = {MAXDWORD, 0, 0, 0, 0};
        return expect_true("the device's serial handle", device != INVALID_HANDLE_VALUE) &&
               expect_true("SetCommTimeouts on the device", SetCommTimeouts(device, &at_once)) &&
               expect_true("PurgeComm of its input", PurgeComm(device, PURGE_RXCLEAR)) &&
               peer_send("com5", waiting) &&
               expect_eq("bytes the peer sent, unread", long(waiting.size()), peer_queued("com5"));
    }
    ~Com5Session() {
        if (opened) expect_eq("closeUSBDevice", 1, n.close());
        expect_eq("serial handles after the close", before.size(), serial_handles());
    }
};

struct FailureRow {
    DWORD code;
    long result;
    bool reconnects; // closes COM5 and reopens it by the last port name (a COM open pauses 1000 ms)
    bool setup;      // then writes the set-up commands
};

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

void failure_tests() {
    Com5Session s;
    run_case("openUSBDevice(\"COM5\") for the failure table", [&] { s.open(); });
    for (const FailureRow &row : kFailures) {
        run_case("readUSBData, the status request failing with " + std::to_string(row.code) + ": result " +
                     std::to_string(row.result) + (row.reconnects ? ", reconnects" : ", no reconnect") +
                     (row.setup ? " with the set-up" : "") + ", no read, no callback",
                 [&] {
                     if (!s.prepare()) return;
                     script_status({StatusAnswer::fail(row.code)});
                     PeerLog com5("com5");
                     unsigned long asked = status_requests_answered();
                     Stopwatch watch;
                     expect_eq("readUSBData", row.result, s.n.poll());
                     unsigned long ms = watch.ms();
                     expect_eq("status requests answered", 1, status_requests_answered() - asked);
                     expect_eq("sendArrayResults calls", 0, s.n.deliveries());
                     if (row.reconnects) {
                         expect_at_least("poll time with a COM reopen (ms)", kOpenPauseBoundMs, ms);
                         expect_eq("serial handles: COM5 reopened as the device", s.before.size() + 1,
                                   serial_handles());
                     } else {
                         expect_true("the poll returned without a reopen's pause", ms < 900);
                         expect_eq("bytes the peer sent still unread: no read", long(s.waiting.size()),
                                   peer_queued("com5"));
                     }
                     expect_eq("writeUSBData of the marker", 6, s.n.write("marker"));
                     com5.expect("bytes at the peer", (row.setup ? kSetup : std::string()) + "marker");
                     expect_eq("status answers not asked for", 0, status_answers_left());
                 });
    }
}

struct DeliveryRow {
    const char *what;
    std::vector<StatusAnswer> answers;
    std::vector<std::string> delivered;
    bool reads; // the poll read the waiting bytes
};

const DeliveryRow kDeliveries[] = {
    {"status 0, unchanged: delivered as one byte, no read", {StatusAnswer::byte(0)}, {std::string(1, '\0')}, false},
    {"status 0x12, changed: the read's bytes delivered", {StatusAnswer::byte(0x12)}, {"waiting"}, true},
    {"pending, then ending with 0x12: the read's bytes delivered", {StatusAnswer::pending(30, 0x12)}, {"waiting"}, true},
    {"pending, then ending with 0: nothing delivered, no read", {StatusAnswer::pending(30, 0)}, {}, false},
    {"ERROR_MORE_DATA, then status 0: asked again, one byte delivered",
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
        fail("CreateThread for the poll: last-error %lu", GetLastError());
        return -1;
    }
    if (WaitForSingleObject(t, ms) != WAIT_OBJECT_0) {
        fail("readUSBData did not return within %lu ms: deadlocked", ms);
        ExitProcess(1); // the case cannot end: its poll thread holds what it holds
    }
    CloseHandle(t);
    return p.result;
}

void delivery_tests() {
    Com5Session s;
    run_case("openUSBDevice(\"COM5\") for the deliveries", [&] { s.open(); });
    for (const DeliveryRow &row : kDeliveries) {
        run_case(std::string("readUSBData, ") + row.what + "; the callback holds the lock's monitor", [&] {
            if (!s.prepare()) return;
            size_t before = s.n.deliveries(), releases = s.n.jni.release_modes().size();
            bool in_monitor = true;
            s.n.jni.on_callback = [&](const std::string &) {
                in_monitor = in_monitor && s.n.jni.holds_monitor(s.n.lock_object());
            };
            script_status(row.answers);
            unsigned long asked = status_requests_answered();
            expect_eq("readUSBData", 0, s.n.poll());
            expect_eq("status requests answered", row.answers.size(), status_requests_answered() - asked);
            expect_true("pending answers ended", pending_answers_ended(5000));
            std::vector<std::string> all = s.n.delivered();
            std::vector<std::string> got(all.begin() + long(before), all.end());
            expect_eq("sendArrayResults calls", row.delivered.size(), got.size());
            for (size_t i = 0; i < got.size() && i < row.delivered.size(); i++)
                expect_bytes("delivered", row.delivered[i], got[i]);
            expect_true("the callback ran inside the lock object's monitor", in_monitor);
            expect_true("the monitor is left after the poll", !s.n.jni.holds_monitor(s.n.lock_object()));
            std::vector<jint> modes = s.n.jni.release_modes();
            expect_eq("element releases", got.size(), modes.size() - releases);
            for (size_t i = releases; i < modes.size(); i++) expect_eq("release mode (0 frees the copy)", 0, modes[i]);
            expect_eq("status answers not asked for", 0, status_answers_left());
            expect_eq("bytes the peer sent still unread", row.reads ? 0 : long(s.waiting.size()),
                      peer_queued("com5"));
        });
    }

    run_case("readUSBData, the callback throws: described once the monitor is left, cleared, result 0", [&] {
        if (!s.prepare()) return;
        size_t before = s.n.deliveries();
        s.n.jni.callback_throws = true;
        script_status({StatusAnswer::byte(0)});
        expect_eq("readUSBData", 0, s.n.poll());
        expect_eq("sendArrayResults calls", before + 1, s.n.deliveries());
        expect_eq("exceptions described", 1, s.n.jni.exceptions_described());
        expect_eq("of them inside the monitor", 0, s.n.jni.exceptions_described_in_monitor());
        expect_true("no exception left pending", !s.n.jni.exception_pending());
        s.n.jni.callback_throws = false;
        script_status({StatusAnswer::byte(0)});
        expect_eq("the next readUSBData", 0, s.n.poll());
        expect_eq("sendArrayResults calls", before + 2, s.n.deliveries());
    });

    // Java code runs with no library lock held: were the device's lock held
    // around the callback, the close inside it would never return.
    run_case("readUSBData, a listener that closes and reopens COM5 and writes: each call returns", [&] {
        if (!s.prepare()) return;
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
        expect_eq("readUSBData", 0, poll_within(s.n, 10000));
        expect_true("the listener ran", called);
        expect_eq("closeUSBDevice in the listener", 1, closed.ret);
        expect_eq("openUSBDevice in the listener", 1, reopened.ret);
        expect_eq("writeUSBData in the listener", 6, written.ret);
        expect_eq("serial handles: COM5 open once", s.before.size() + 1, serial_handles());
        expect_eq("writeUSBData of the marker", 6, s.n.write("marker"));
        com5.expect("bytes at the peer", "insidemarker");
        s.n.jni.on_callback = nullptr;
    });
}

} // namespace

void status_tests() {
    std::string why;
    bool hooked = false;
    run_case("the status request can be answered in this process (a trampoline on DeviceIoControl)", [&] {
        hooked = install_status_hook(&why);
        if (!hooked) {
            fail("%s", why.c_str());
            return;
        }
        // Every other call still reaches Wine: a control code it does not know
        // on a handle that is none.
        DWORD returned = 0;
        SetLastError(0);
        expect_eq("DeviceIoControl on handle 0 passed on", FALSE,
                  DeviceIoControl(nullptr, 0x90000, nullptr, 0, nullptr, 0, &returned, nullptr));
        expect_eq("its last-error", ERROR_INVALID_HANDLE, GetLastError());
    });
    if (!hooked) return;
    failure_tests();
    delivery_tests();
}

} // namespace wt
