// The settings functions on a handle that is no serial port: a pipe, where
// the system's serial calls fail without setting last-error. (The handles
// that are no port at all are the contract suite's NoPortHandles.)
#include "api.h"
#include "peer.h"

#include <gtest/gtest.h>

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
    {"PMGetPortProperties",
     [](HANDLE h) {
         DCB dcb = plain_dcb();
         return pm_get_properties(h, &dcb);
     }},
    {"PMSetPortProperties", [](HANDLE h) { return pm_set_properties(h, plain_dcb()); }},
    {"PMSetPortTimeOuts", [](HANDLE h) { return pm_set_timeouts(h, 1, 2, 3, 4, 5); }},
    {"PMSetReadPortTimeOuts", [](HANDLE h) { return pm_set_read_timeouts(h, 1, 2, 3); }},
    {"PMSetWritePortTimeOuts", [](HANDLE h) { return pm_set_write_timeouts(h, 4, 5); }},
};

TEST(Settings, FunctionsReturn0ForAPipe) {
    for (const RejectRow &row : kRejects) {
        SCOPED_TRACE(row.name);
        Pipe pipe;
        ASSERT_TRUE(pipe.open(false));
        EXPECT_EQ(row.call(pipe.client).ret, DWORD(FALSE));
    }
}

} // namespace
} // namespace wt
