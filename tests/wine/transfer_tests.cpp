// Reads on named pipes beyond the contract suite: message boundaries and a
// buffer the system refuses (the bad lengths, sizes and handles are the
// contract suite's).
#include "api.h"
#include "peer.h"
#include "tests.h"

#include <gtest/gtest.h>

#include <string>

namespace wt {
namespace {

// Writes `bytes` to a pipe's server end after `delay_ms`, once `go` is set:
// data that arrives while a read is pending.
struct LateWrite {
    HANDLE server;
    // A manual-reset event: once set it stays set, so setting it a second time for the same writer
    // changes nothing.
    HANDLE go;
    DWORD delay_ms;
    std::string bytes;
    // Set on the writer's thread; the case reads it after waiting for that thread.
    bool written = false;
};

DWORD WINAPI late_writer(void *arg) {
    LateWrite &w = *static_cast<LateWrite *>(arg);
    if (WaitForSingleObject(w.go, 10000) != WAIT_OBJECT_0) return 1;
    Sleep(w.delay_ms);
    w.written = server_write(w.server, w.bytes);
    return 0;
}

struct LongMessageRow {
    const char *name;
    DWORD delay_ms; // 0: written before the read starts
};

void PrintTo(const LongMessageRow &row, std::ostream *out) { *out << row.name; }

// ReadFile on an overlapped handle reports no count when it fails at once
// with ERROR_MORE_DATA; the part read must still be counted.
class LongMessage : public ::testing::TestWithParam<LongMessageRow> {};

TEST_P(LongMessage, Gives234WithThePartReadThenTheRest) {
    const LongMessageRow &row = GetParam();
    Pipe pipe;
    ASSERT_TRUE(pipe.open(true));
    std::string message = pattern(100, 6);
    LateWrite late = {pipe.server, CreateEventA(nullptr, TRUE, FALSE, nullptr), row.delay_ms, message};
    HANDLE thread = CreateThread(nullptr, 0, late_writer, &late, 0, nullptr);
    ASSERT_NE(thread, nullptr) << "CreateThread";
    if (!row.delay_ms) { // the message is there before the read starts
        SetEvent(late.go);
        WaitForSingleObject(thread, 10000);
        EXPECT_EQ(bytes_waiting(pipe.client), 100u) << "message waiting";
    }
    char buffer[100];
    DWORD count = kCountSentinel;
    SetEvent(late.go);
    Call r = pm_read(pipe.client, buffer, 40, &count);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(late.go);
    EXPECT_TRUE(late.written) << "the writer wrote";
    EXPECT_EQ(r.ret, DWORD(ERROR_MORE_DATA)) << "PMReadPort status";
    ASSERT_EQ(count, 40u);
    EXPECT_EQ(std::string(buffer, count), message.substr(0, count)) << "part read";
    count = kCountSentinel;
    r = pm_read(pipe.client, buffer, sizeof buffer, &count);
    EXPECT_EQ(r.ret, 0u) << "second PMReadPort status";
    ASSERT_EQ(count, 60u) << "second count";
    EXPECT_EQ(std::string(buffer, count), message.substr(40)) << "rest read";
}

INSTANTIATE_TEST_SUITE_P(Transfer, LongMessage,
                         ::testing::Values(LongMessageRow{"already_waiting", 0},
                                           LongMessageRow{"arriving_while_the_read_waits", 300}),
                         [](const auto &info) { return std::string(info.param.name); });

// The system refuses the buffer (ERROR_NOACCESS) rather than faulting, so the
// code is passed on and no error box is involved.
TEST(Transfer, AReadIntoAnUnwritableBufferReturnsTheSystems998) {
    Pipe pipe;
    ASSERT_TRUE(pipe.open(false));
    ASSERT_TRUE(server_write(pipe.server, "unread"));
    DWORD count = kCountSentinel;
    Call r = pm_read(pipe.client, reinterpret_cast<void *>(8), 16, &count);
    EXPECT_EQ(r.ret, DWORD(ERROR_NOACCESS)) << "PMReadPort status";
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bytes_waiting(pipe.client), 6u) << "bytes still waiting";
}

} // namespace
} // namespace wt
