// Opening and closing beyond the contract suite: names only the device
// namespace resolves, names that open files, last-error left alone, null
// pointers, USB and handle 0.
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
    {"COM12", "com12"},  // only in the device namespace
    {"com12:", "com12"}, // the spooler's spelling
};

// Serial names that reach no device: refused after the pause. (COMX would
// be a file in the working directory, which is empty.)
const char *const kNoDevice[] = {"COMX", "LPT9"};

struct QuietRow {
    const char *label;
    const char *name;
};

// Names of no known kind: refused at once, last-error left alone.
const QuietRow kUnknownNames[] = {
    {"NULL name", nullptr},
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

    run_case("PMClosePort(0) reports success", [] { expect_eq("PMClosePort result", TRUE, pm_close(nullptr).ret); });
}

} // namespace wt
