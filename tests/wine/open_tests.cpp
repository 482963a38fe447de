// Opening and closing: names, the pause after a serial open, error codes and
// what reaches the peer through an opened handle.
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "peer.h"

#include <string>

namespace wt {
namespace {

const void *hv(HANDLE h) { return h; }

// Writes a tag through the handle and checks that the peer of `port` gets it,
// which shows that the name reached that device.
void expect_handle_reaches(HANDLE h, const char *port, const std::string &tag) {
    unsigned long before = peer_received_size(port);
    DWORD count = kCountSentinel;
    Call w = pm_write(h, tag.data(), LONG(tag.size()), &count);
    expect_eq("PMWritePort status", 0, w.ret);
    expect_eq("PMWritePort count", tag.size(), count);
    expect_bytes("bytes at the peer", tag, peer_received(port, before, tag.size()));
}

struct ServiceOpenRow {
    const char *name;
    const char *port; // dosdevices link the name must reach
};

const ServiceOpenRow kOpens[] = {
    {"COM5", "com5"},
    {"com5", "com5"},
    {"COM5:", "com5"},
    {"COM12", "com12"},  // only in the device namespace
    {"com12:", "com12"}, // the spooler's spelling
};

// Serial names that reach no device: refused after the pause.
const char *const kNoDevice[] = {"COMX", "COM9", "LPT9"};

struct QuietRow {
    const char *label;
    const char *name;
};

// Names of no known kind: refused at once, last-error left alone.
const QuietRow kUnknownNames[] = {
    {"\"IRD\"", "IRD"},
    {"empty name", ""},
    {"NULL name", nullptr},
    {"\"XYZ1\"", "XYZ1"},
    {"device-namespace spelling \\\\.\\COM5", "\\\\.\\COM5"},
};

} // namespace

void open_tests() {
    for (const ServiceOpenRow &row : kOpens) {
        run_case(std::string("PMOpenPort(\"") + row.name + "\") opens " + row.port + " after the pause", [&] {
            HANDLE h = UNSET_HANDLE;
            Stopwatch watch;
            Call r = pm_open(row.name, &h);
            unsigned long took = watch.ms();
            expect_eq("PMOpenPort result", TRUE, r.ret);
            expect_at_least("ms the open took", kOpenPauseBoundMs, took);
            if (!expect_ne("handle", hv(INVALID_HANDLE_VALUE), hv(h)) || !expect_ne("handle set", hv(UNSET_HANDLE), hv(h)))
                return;
            expect_handle_reaches(h, row.port, std::string("opened as ") + row.name);
            expect_eq("PMClosePort result", TRUE, pm_close(h).ret);
        });
    }

    for (const char *name : kNoDevice) {
        run_case(std::string("PMOpenPort(\"") + name + "\") fails with 1796 after the pause", [&] {
            HANDLE h = UNSET_HANDLE;
            Stopwatch watch;
            Call r = pm_open(name, &h);
            unsigned long took = watch.ms();
            expect_eq("PMOpenPort result", FALSE, r.ret);
            expect_eq("last-error", ERROR_UNKNOWN_PORT, r.err);
            expect_eq("handle", hv(INVALID_HANDLE_VALUE), hv(h));
            expect_at_least("ms the open took", kOpenPauseBoundMs, took);
        });
    }

    for (const QuietRow &row : kUnknownNames) {
        run_case(std::string("PMOpenPort(") + row.label + ") fails, last-error untouched", [&] {
            HANDLE h = UNSET_HANDLE;
            Call r = pm_open(row.name, &h);
            expect_eq("PMOpenPort result", FALSE, r.ret);
            expect_eq("last-error", kErrorSentinel, r.err);
            expect_eq("handle", hv(INVALID_HANDLE_VALUE), hv(h));
        });
    }

    run_case("PMOpenPort of a 300-character name fails with 1796", [] {
        std::string name = "COM5" + std::string(296, '5');
        HANDLE h = UNSET_HANDLE;
        Call r = pm_open(name.c_str(), &h);
        expect_eq("PMOpenPort result", FALSE, r.ret);
        expect_eq("last-error", ERROR_UNKNOWN_PORT, r.err);
        expect_eq("handle", hv(INVALID_HANDLE_VALUE), hv(h));
    });

    for (const char *name : {"COM5", "IRDA", "USB001"}) {
        run_case(std::string("PMOpenPort(\"") + name + "\", NULL) fails with 87", [&] {
            Call r = pm_open(name, nullptr);
            expect_eq("PMOpenPort result", FALSE, r.ret);
            expect_eq("last-error", ERROR_INVALID_PARAMETER, r.err);
        });
    }

    for (const char *name : {"USB001", "usb"}) {
        run_case(std::string("PMOpenPort(\"") + name + "\") finds no USB interface in a prefix: 1796", [&] {
            HANDLE h = UNSET_HANDLE;
            Call r = pm_open(name, &h);
            expect_eq("PMOpenPort result", FALSE, r.ret);
            expect_eq("last-error", ERROR_UNKNOWN_PORT, r.err);
            expect_eq("handle", hv(INVALID_HANDLE_VALUE), hv(h));
        });
    }

    run_case("PMOpenPort(\"IRDA\") opens COM4 at 9600 8N1 without flow control", [] {
        // The peer started COM4 at 115200 baud, 2 stop bits, RTS/CTS and
        // XON/XOFF, so those settings seen here were made by the open. (A
        // pseudo-terminal always reads as 8 data bits without parity.)
        HANDLE h = UNSET_HANDLE;
        Stopwatch watch;
        Call r = pm_open("IRDA", &h);
        unsigned long took = watch.ms();
        expect_eq("PMOpenPort result", TRUE, r.ret);
        expect_at_least("ms the open took", kOpenPauseBoundMs, took);
        if (!expect_ne("handle", hv(INVALID_HANDLE_VALUE), hv(h)) || !expect_ne("handle set", hv(UNSET_HANDLE), hv(h)))
            return;
        LineSettings line;
        if (peer_line_settings("com4", &line)) {
            expect_eq("baud at the peer", 9600, line.baud);
            expect_eq("data bits at the peer", 8, line.bits);
            expect_str("parity at the peer", "N", line.parity);
            expect_eq("stop bits at the peer", 1, line.stop);
            expect_eq("RTS/CTS flow control at the peer", 0, line.crtscts);
            expect_eq("XON/XOFF output flow control at the peer", 0, line.ixon);
            expect_eq("XON/XOFF input flow control at the peer", 0, line.ixoff);
        }
        COMMTIMEOUTS t = {};
        if (expect_true("GetCommTimeouts", GetCommTimeouts(h, &t))) {
            expect_eq("ReadIntervalTimeout (reads return at once)", MAXDWORD, t.ReadIntervalTimeout);
            expect_eq("ReadTotalTimeoutMultiplier", 0, t.ReadTotalTimeoutMultiplier);
            expect_eq("ReadTotalTimeoutConstant", 0, t.ReadTotalTimeoutConstant);
        }
        expect_handle_reaches(h, "com4", "infrared");
        expect_eq("PMClosePort result", TRUE, pm_close(h).ret);
    });

    run_case("PMClosePort(INVALID_HANDLE_VALUE) fails with 6", [] {
        Call r = pm_close(INVALID_HANDLE_VALUE);
        expect_eq("PMClosePort result", FALSE, r.ret);
        expect_eq("last-error", ERROR_INVALID_HANDLE, r.err);
    });

    run_case("PMClosePort(0) reports success", [] { expect_eq("PMClosePort result", TRUE, pm_close(nullptr).ret); });
}

HANDLE open_com5_for_tests() {
    HANDLE h = INVALID_HANDLE_VALUE;
    run_case("PMOpenPort(\"COM5\") for the transfer and settings cases", [&] {
        Call r = pm_open("COM5", &h);
        expect_eq("PMOpenPort result", TRUE, r.ret);
        expect_ne("handle", hv(INVALID_HANDLE_VALUE), hv(h));
    });
    return h;
}

void close_com5_after_tests(HANDLE com5) {
    run_case("PMClosePort of COM5 after the transfer and settings cases",
             [&] { expect_eq("PMClosePort result", TRUE, pm_close(com5).ret); });
}

} // namespace wt
