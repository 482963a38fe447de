// Line settings and time-outs on COM5, checked at the peer's terminal and
// with the port's own records.
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "peer.h"

#include <cstdio>
#include <string>

namespace wt {
namespace {

// Puts distinct values into every time-out field, so that a field a setter
// must leave alone shows whether it did.
const COMMTIMEOUTS kBaseline = {11, 12, 13, 14, 15};

void expect_timeouts(HANDLE h, const COMMTIMEOUTS &want) {
    COMMTIMEOUTS t = {};
    if (!expect_true("GetCommTimeouts", GetCommTimeouts(h, &t))) return;
    expect_eq("ReadIntervalTimeout", want.ReadIntervalTimeout, t.ReadIntervalTimeout);
    expect_eq("ReadTotalTimeoutMultiplier", want.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutMultiplier);
    expect_eq("ReadTotalTimeoutConstant", want.ReadTotalTimeoutConstant, t.ReadTotalTimeoutConstant);
    expect_eq("WriteTotalTimeoutMultiplier", want.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutMultiplier);
    expect_eq("WriteTotalTimeoutConstant", want.WriteTotalTimeoutConstant, t.WriteTotalTimeoutConstant);
}

bool set_baseline(HANDLE h) {
    COMMTIMEOUTS t = kBaseline;
    return expect_true("SetCommTimeouts baseline", SetCommTimeouts(h, &t));
}

const COMMTIMEOUTS kWholeRecords[] = {
    {0, 0, 0, 0, 0},
    {MAXDWORD, MAXDWORD, MAXDWORD, MAXDWORD, MAXDWORD},
    {1, 2, 3, 4, 5},
    {MAXDWORD, 0, 0, 0, MAXDWORD},
};

struct RejectRow {
    const char *name;
    Call (*call)(HANDLE h);
};

DCB g_dcb_for_rejects;

const RejectRow kRejects[] = {
    {"PMGetPortProperties", [](HANDLE h) { return pm_get_properties(h, &g_dcb_for_rejects); }},
    {"PMSetPortProperties", [](HANDLE h) { return pm_set_properties(h, g_dcb_for_rejects); }},
    {"PMSetPortTimeOuts", [](HANDLE h) { return pm_set_timeouts(h, 1, 2, 3, 4, 5); }},
    {"PMSetReadPortTimeOuts", [](HANDLE h) { return pm_set_read_timeouts(h, 1, 2, 3); }},
    {"PMSetWritePortTimeOuts", [](HANDLE h) { return pm_set_write_timeouts(h, 4, 5); }},
};

void expect_line(const char *port, unsigned long baud, unsigned long stop, unsigned long crtscts) {
    LineSettings line;
    if (!peer_line_settings(port, &line)) return;
    expect_eq("baud at the peer", baud, line.baud);
    expect_eq("stop bits at the peer", stop, line.stop);
    expect_eq("RTS/CTS flow control at the peer", crtscts, line.crtscts);
}

} // namespace

void settings_tests(HANDLE com5) {
    DCB original = {};
    run_case("PMGetPortProperties on COM5 reports the peer's line settings", [&] {
        LineSettings line;
        if (!peer_line_settings("com5", &line)) return;
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        expect_eq("PMGetPortProperties result", TRUE, pm_get_properties(com5, &dcb).ret);
        expect_eq("BaudRate", line.baud, dcb.BaudRate);
        expect_eq("ByteSize", line.bits, dcb.ByteSize);
        expect_eq("StopBits", line.stop == 2 ? TWOSTOPBITS : ONESTOPBIT, dcb.StopBits);
        original = dcb;
    });

    run_case("PMGetPortProperties with a NULL DCB pointer returns 0", [&] {
        expect_eq("PMGetPortProperties result", FALSE, pm_get_properties(com5, nullptr).ret);
    });

    run_case("PMSetPortProperties passes the whole DCB by value", [&] {
        if (original.BaudRate == 0) {
            fail("no DCB read from COM5 to start from");
            return;
        }
        // Fields at three places in the record: BaudRate (offset 4), the
        // flag word (8) and StopBits (20). Data bits and parity cannot show:
        // a pseudo-terminal keeps 8 bits without parity.
        DCB dcb = original;
        dcb.BaudRate = 19200;
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.StopBits = TWOSTOPBITS;
        expect_eq("PMSetPortProperties result", TRUE, pm_set_properties(com5, dcb).ret);
        expect_line("com5", 19200, 2, 1);
        DCB back = {};
        back.DCBlength = sizeof back;
        expect_eq("PMGetPortProperties result", TRUE, pm_get_properties(com5, &back).ret);
        expect_eq("BaudRate read back", 19200, back.BaudRate);
        expect_eq("StopBits read back", TWOSTOPBITS, back.StopBits);

        expect_eq("PMSetPortProperties result (restoring)", TRUE, pm_set_properties(com5, original).ret);
        expect_line("com5", original.BaudRate, 1, 0);
    });

    run_case("PMSetReadPortTimeOuts after PMSetWritePortTimeOuts keeps the write fields", [&] {
        if (!set_baseline(com5)) return;
        expect_eq("PMSetWritePortTimeOuts result", TRUE, pm_set_write_timeouts(com5, 20, 500).ret);
        expect_eq("PMSetReadPortTimeOuts result", TRUE, pm_set_read_timeouts(com5, 50, 10, 1000).ret);
        expect_timeouts(com5, {50, 10, 1000, 20, 500});
    });

    run_case("PMSetWritePortTimeOuts after PMSetReadPortTimeOuts keeps the read fields", [&] {
        if (!set_baseline(com5)) return;
        expect_eq("PMSetReadPortTimeOuts result", TRUE, pm_set_read_timeouts(com5, 7, 8, 9).ret);
        expect_eq("PMSetWritePortTimeOuts result", TRUE, pm_set_write_timeouts(com5, 1, 2).ret);
        expect_timeouts(com5, {7, 8, 9, 1, 2});
    });

    for (const COMMTIMEOUTS &row : kWholeRecords) {
        char name[160];
        std::snprintf(name, sizeof name, "PMSetPortTimeOuts(%lu, %lu, %lu, %lu, %lu) round-trips", row.ReadIntervalTimeout,
                      row.ReadTotalTimeoutMultiplier, row.ReadTotalTimeoutConstant, row.WriteTotalTimeoutMultiplier,
                      row.WriteTotalTimeoutConstant);
        run_case(name, [&] {
            if (!set_baseline(com5)) return;
            Call r = pm_set_timeouts(com5, row.ReadIntervalTimeout, row.ReadTotalTimeoutMultiplier,
                                     row.ReadTotalTimeoutConstant, row.WriteTotalTimeoutMultiplier,
                                     row.WriteTotalTimeoutConstant);
            expect_eq("PMSetPortTimeOuts result", TRUE, r.ret);
            expect_timeouts(com5, row);
        });
    }

    g_dcb_for_rejects = original;
    for (const RejectRow &row : kRejects) {
        run_case(std::string(row.name) + " returns 0 for INVALID_HANDLE_VALUE and for a pipe", [&] {
            expect_eq("result for INVALID_HANDLE_VALUE", FALSE, row.call(INVALID_HANDLE_VALUE).ret);
            Pipe pipe;
            if (!pipe.open(false)) return;
            expect_eq("result for a pipe (no serial port)", FALSE, row.call(pipe.client).ret);
        });
    }
}

} // namespace wt
