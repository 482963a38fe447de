// The Java natives in the real DLL, called with the test JNI environment
// (tests/jni/fake_jni.h) through the stdcall thunk: the device handle's
// states on pseudo-terminal COM ports, the status poll's outcomes that a
// pseudo-terminal can produce (its status request always fails with 50), and
// the write requests as a message pipe reached by a COM name shows them.
// The group starts in a fresh process: the device handle is 0 and the last
// port name empty until its first case opens a port.
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "natives.h"
#include "peer.h"

#include "fake_jni.h"
#include "tests/support/print_job.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wt {
namespace {

using vorn::testsupport::jobs_whole_among_requests;
using vorn::testsupport::raster_job;

// Results of readUSBData.
constexpr long kMonitorOk = 0, kMonitorDeviceError = 6, kMonitorNotConnected = 7;

// What a poll writes after reopening the device: paper sensors, initialise,
// automatic status back.
const unsigned char kSetupBytes[] = {0x1B, 0x63, 0x34, 0x33,                               //
                                     0x1B, 0x40, 0x1D, 0x28, 0x45, 0x02, 0x00, 0xFF, 0xFF, //
                                     0x1D, 0x61, 0x0F};
const std::string kSetup(reinterpret_cast<const char *>(kSetupBytes), sizeof kSetupBytes);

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

void before_any_open_tests() {
    run_case("before any open (device handle 0): close 1, write 0, poll 6 with no reopen by the empty name", [] {
        Natives n;
        unsigned long serial = serial_handles();
        expect_eq("closeUSBDevice (PMClosePort(0))", 1, n.close());
        expect_eq("writeUSBData (WriteFile on 0 fails)", 0, n.write("abc"));
        Stopwatch watch;
        expect_eq("readUSBData (status request on 0: 6)", kMonitorDeviceError, n.poll());
        // A COM reopen would pause 1000 ms; the empty name is refused at once.
        expect_true("the poll returned without a port open's pause", watch.ms() < 900);
        expect_eq("sendArrayResults calls", 0, n.deliveries());
        expect_eq("serial handles", serial, serial_handles());
    });
}

struct FailedOpenRow {
    const char *name;
    const char *why;
};

const FailedOpenRow kFailedOpens[] = {
    {"COM77", "no such device"},
    {"XYZ1", "no known prefix"},
};

void failed_open_tests() {
    for (const FailedOpenRow &row : kFailedOpens) {
        run_case(std::string("openUSBDevice(\"") + row.name + "\") fails (" + row.why + "): write 0, close 0 with 6",
                 [&] {
                     Natives n;
                     unsigned long serial = serial_handles();
                     expect_eq("openUSBDevice", 0, n.open(row.name));
                     expect_eq("writeUSBData", 0, n.write("abc"));
                     expect_eq("closeUSBDevice", 0, n.close());
                     expect_eq("closeUSBDevice last-error", ERROR_INVALID_HANDLE, n.last_error());
                     expect_eq("serial handles", serial, serial_handles());
                 });
    }
}

// One device session: opened on COM12, reopened on COM5 without a close,
// used, closed, then called on once closed.
void session_tests() {
    Natives n;
    const std::vector<HANDLE> before = serial_handle_list();
    const unsigned long serial = before.size();
    bool on_com5 = false;

    run_case("openUSBDevice(\"COM5\") while COM12 is open closes COM12 first", [&] {
        PeerLog com12("com12");
        if (!expect_eq("openUSBDevice(\"COM12\")", 1, n.open("COM12"))) return;
        expect_eq("serial handles with COM12 open", serial + 1, serial_handles());
        expect_eq("writeUSBData to COM12", 8, n.write("to com12"));
        com12.expect("bytes at COM12's peer", "to com12");

        PeerLog com5("com5"), com12_after("com12");
        on_com5 = expect_eq("openUSBDevice(\"COM5\")", 1, n.open("COM5"));
        expect_eq("serial handles: COM12's was closed", serial + 1, serial_handles());
        expect_eq("writeUSBData to COM5", 7, n.write("to com5"));
        com5.expect("bytes at COM5's peer", "to com5");
        expect_eq("bytes at COM12's peer after the reopen", 0, com12_after.received());
    });
    if (!on_com5) return;

    run_case("writeUSBData of 2500 bytes to COM5 arrives byte-exact", [&] {
        PeerLog com5("com5");
        std::string data = pattern(2500, 11);
        expect_eq("writeUSBData", 2500, n.write(data));
        expect_eq("writeUSBData of an empty array", 0, n.write(""));
        expect_eq("writeUSBData of the marker", 6, n.write("marker"));
        com5.expect("bytes at the peer", data + "marker");
    });

    run_case("a raster job and queries from another thread on COM5: the job arrives whole, the requests around it",
             [&] {
                 LineSettings line;
                 if (!peer_line_settings("com5", &line)) return;
                 const std::string job = raster_job(64, 1024); // 64 KiB: about 300 ms at the peer's rate
                 PeerLog com5("com5");
                 if (!peer_answer_status("com5", "\x12\x12\x12\x12", "") || !peer_read_slowly("com5", 200000)) return;
                 Querier q;
                 HANDLE thread = CreateThread(nullptr, 0, run_queries, &q, 0, nullptr);
                 if (!expect_true("CreateThread", thread != nullptr)) return;
                 for (int run = 0; run < 2; run++) expect_eq("writeUSBData", long(job.size()), n.write(job));
                 q.stop = 1;
                 expect_eq("query thread finished", WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
                 CloseHandle(thread);
                 expect_eq("queries that lost an answer", 0, long(q.wrong));
                 std::string got = peer_received_from("com5", com5.start(), 2 * job.size());
                 expect_str("the jobs among the requests", "", jobs_whole_among_requests(got, job, 2));
                 char setup[96];
                 std::snprintf(setup, sizeof setup, "%lu,%lu,%s,%lu,%s", line.baud, line.bits, line.parity.c_str(),
                               line.stop, line.crtscts ? "crtscts" : "none");
                 expect_true("peer reset", peer_reset("com5", setup) >= 0);
             });

    run_case("null or unavailable arguments: 0, nothing sent, COM5 kept open", [&] {
        PeerLog com5("com5");
        expect_eq("openUSBDevice(null)", 0, n.open_string(nullptr));
        n.jni.fail_string_chars = 1;
        expect_eq("openUSBDevice with no string characters", 0, n.open("COM12"));
        expect_str("exception left pending", "java/lang/OutOfMemoryError", n.jni.pending_exception());
        n.env()->ExceptionClear();
        expect_eq("writeUSBData(null)", 0, n.write_array(nullptr));
        n.jni.fail_array_elements = 1;
        expect_eq("writeUSBData with no array elements", 0, n.write("lost"));
        expect_str("exception left pending", "java/lang/OutOfMemoryError", n.jni.pending_exception());
        n.env()->ExceptionClear();
        expect_eq("serial handles: COM5 still open", serial + 1, serial_handles());
        expect_eq("writeUSBData of the marker", 6, n.write("marker"));
        com5.expect("bytes at the peer", "marker");
    });

    run_case("readUSBData on COM5: the status request fails (50 on a pty): 0, no read, no callback, nothing sent", [&] {
        // Reads on the device return at once with what is there, so that a
        // poll which wrongly reads shows here instead of blocking.
        std::vector<HANDLE> now = serial_handle_list();
        HANDLE device = INVALID_HANDLE_VALUE;
        for (HANDLE h : now)
            if (std::find(before.begin(), before.end(), h) == before.end()) device = h;
        COMMTIMEOUTS at_once = {MAXDWORD, 0, 0, 0, 0};
        if (!expect_eq("serial handles", serial + 1, now.size()) ||
            !expect_true("SetCommTimeouts on the device", SetCommTimeouts(device, &at_once)))
            return;
        const std::string waiting = "waiting";
        if (!peer_send("com5", waiting)) return;
        PeerLog com5("com5");
        size_t delivered = n.deliveries();
        expect_eq("readUSBData", kMonitorOk, n.poll());
        expect_eq("sendArrayResults calls", delivered, n.deliveries());
        expect_eq("bytes the peer sent still unread", long(waiting.size()), peer_queued("com5"));
        expect_eq("serial handles: no reconnect", serial + 1, serial_handles());
        expect_eq("writeUSBData of the marker", 6, n.write("marker"));
        com5.expect("bytes at the peer", "marker");
    });

    run_case("closeUSBDevice purges and closes COM5: 1", [&] {
        expect_eq("closeUSBDevice", 1, n.close());
        expect_eq("serial handles", serial, serial_handles());
        expect_eq("unread bytes left at the peer (purged)", 0, peer_queued("com5"));
    });

    run_case("after close: write 0 and nothing sent, a second close 0 with 6, poll 7 with no reopen", [&] {
        PeerLog com5("com5");
        size_t delivered = n.deliveries();
        expect_eq("writeUSBData", 0, n.write("after close"));
        expect_eq("closeUSBDevice again", 0, n.close());
        expect_eq("closeUSBDevice last-error", ERROR_INVALID_HANDLE, n.last_error());
        // The last port name is COM5: a reconnect would reopen it and send the set-up bytes.
        expect_eq("readUSBData", kMonitorNotConnected, n.poll());
        expect_eq("sendArrayResults calls", delivered, n.deliveries());
        expect_eq("serial handles", serial, serial_handles());
        expect_eq("bytes at the peer", 0, com5.received());
    });
}

void request_tests() {
    run_case("writeUSBData goes out as requests of 1024, 1024 and 452; an empty array as none (pipe as COM6)", [] {
        PipeAsDevice pipe;
        if (!pipe.open("COM6")) return;
        Natives n;
        if (!expect_eq("openUSBDevice(\"COM6\")", 1, n.open("COM6"))) return;
        std::string data = pattern(2500, 12);
        expect_eq("writeUSBData", 2500, n.write(data));
        expect_eq("writeUSBData of an empty array", 0, n.write(""));
        expect_eq("writeUSBData of the marker", 6, n.write("marker"));
        std::string all;
        for (DWORD size : {1024u, 1024u, 452u, 6u}) { // a zero-length request would be a message of its own
            std::string message;
            expect_eq("server read status", 0, server_read(pipe.server, &message, 4096));
            expect_eq("message size", size, message.size());
            all += message;
        }
        expect_bytes("messages joined", data + "marker", all);
        expect_eq("bytes left at the server", 0, bytes_waiting(pipe.server));
        expect_eq("closeUSBDevice", 1, n.close());
    });
}

void reconnect_tests() {
    run_case("readUSBData after a failed open reconnects by the last port name, COM5, and sends the set-up", [] {
        Natives n;
        unsigned long serial = serial_handles();
        if (!expect_eq("openUSBDevice(\"COM77\")", 0, n.open("COM77"))) return;
        // A native caller in the same process opens another port: its name is
        // the last port name now.
        HANDLE native = INVALID_HANDLE_VALUE;
        if (!expect_eq("PMOpenPort(\"COM5\")", TRUE, pm_open("COM5", &native).ret)) return;
        expect_eq("PMClosePort", TRUE, pm_close(native).ret);

        PeerLog com5("com5");
        // The status request on INVALID_HANDLE_VALUE fails with 6.
        expect_eq("readUSBData", kMonitorDeviceError, n.poll());
        expect_eq("sendArrayResults calls", 0, n.deliveries());
        expect_eq("serial handles: COM5 reopened as the device", serial + 1, serial_handles());
        expect_eq("writeUSBData to the reopened port", 15, n.write("after reconnect"));
        com5.expect("bytes at the peer: set-up, then the write", kSetup + "after reconnect");
        expect_eq("closeUSBDevice", 1, n.close());
        expect_eq("serial handles after close", serial, serial_handles());
    });
}

} // namespace

void jni_tests() {
    before_any_open_tests();
    failed_open_tests();
    session_tests();
    reconnect_tests();
    request_tests();
}

} // namespace wt
