// The settings functions on handles that are no serial port: the invalid
// handle and a pipe (where the system's serial calls fail without setting
// last-error).
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "peer.h"

#include <string>

namespace wt {
namespace {

struct RejectRow {
    const char *name;
    Call (*call)(HANDLE h);
};

// Line settings a serial port would take.
DCB plain_dcb() {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.ByteSize = 8;
    return dcb;
}

const RejectRow kRejects[] = {
    {"PMGetPortProperties", [](HANDLE h) {
         DCB dcb = plain_dcb();
         return pm_get_properties(h, &dcb);
     }},
    {"PMSetPortProperties", [](HANDLE h) { return pm_set_properties(h, plain_dcb()); }},
    {"PMSetPortTimeOuts", [](HANDLE h) { return pm_set_timeouts(h, 1, 2, 3, 4, 5); }},
    {"PMSetReadPortTimeOuts", [](HANDLE h) { return pm_set_read_timeouts(h, 1, 2, 3); }},
    {"PMSetWritePortTimeOuts", [](HANDLE h) { return pm_set_write_timeouts(h, 4, 5); }},
};

} // namespace

void settings_tests() {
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
