// Platform answers that should never come, each made by replacing one slot
// of the table: they are clamped or refused, never trusted past a buffer.
#include "sim_fixture.h"

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;
using ::testing::ElementsAre;


// Each test starts with USB001 open on one simulated device. USB ports are opened overlapped, so
// their transfers can finish at once or stay pending, and the two ways report their count through
// different calls.
class OddAnswers : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        printer = &sim::add_usb_interface({printer_path});
        ASSERT_TRUE(PMOpenPort("USB001", &port));
    }
    void TearDown() override {
        PMClosePort(port);
        SimTest::TearDown();
    }
    sim::Device *printer = nullptr;
    HANDLE port = nullptr;
};

// Larger than any data or buffer used here, so a single believed count would already lead past the
// end.
constexpr DWORD overcount = 5000;

// sim::table() still gives the simulator's own function after the slot is replaced, so the call
// does not come back here. A pending write returns FALSE and keeps its count, which
// result_reporting_more falsifies instead.
BOOL WINAPI write_reporting_more(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    BOOL r = sim::table().WriteFile(h, buf, size, count, ov);
    if (r && count) *count = size + overcount;
    return r;
}

BOOL WINAPI result_reporting_more(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    BOOL r = sim::table().GetOverlappedResult(h, ov, count, wait);
    if (count) *count += overcount;
    return r;
}

BOOL WINAPI read_reporting_more(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    BOOL r = sim::table().ReadFile(h, buf, size, count, ov);
    if (r && count) *count = size + overcount;
    return r;
}

// The first chunk is reported as 1024 + 5000 = 6024 bytes, beyond the 2500 there are. Only if it
// is cut to 1024 do the second chunk and the last 452 bytes follow.
TEST_F(OddAnswers, AWriteThatReportsMoreThanItWasGivenCountsTheChunk) {
    std::string data = pattern(2500);
    DWORD count = 0;
    sim::set_op<Op::WriteFile>(write_reporting_more);
    EXPECT_EQ(PMWritePort(port, data.data(), LONG(data.size()), &count), 0u);
    EXPECT_EQ(count, data.size());
    EXPECT_THAT(sim::sizes_of(Op::WriteFile), ElementsAre(1024u, 1024u, 452u))
        << "no chunk skipped or run past the data";
    EXPECT_EQ(printer->received, data);
}

// 1500 bytes make chunks of 1024 and 476, one pending step for each, so both counts come from
// GetOverlappedResult.
TEST_F(OddAnswers, APendingWriteThatReportsMoreCountsTheChunk) {
    printer->writes = {Step::pending(5), Step::pending(5)};
    std::string data = pattern(1500);
    DWORD count = 0;
    sim::set_op<Op::GetOverlappedResult>(result_reporting_more);
    EXPECT_EQ(PMWritePort(port, data.data(), LONG(data.size()), &count), 0u);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(printer->received, data);
}

TEST_F(OddAnswers, AReadThatReportsMoreThanTheBufferCountsTheBuffer) {
    printer->input = "abcdef";
    char buf[4];
    DWORD count = 0;
    sim::set_op<Op::ReadFile>(read_reporting_more);
    EXPECT_EQ(PMReadPort(port, buf, sizeof buf, &count), 0u);
    EXPECT_EQ(count, sizeof buf);
    printer->reads = {Step::pending(5).with_data("xy")};
    // The plain ReadFile is put back so that only the completion of the pending read lies: 2 +
    // 5000 bytes, cut to the 4 of the buffer.
    sim::set_op<Op::ReadFile>(sim::table().ReadFile);
    sim::set_op<Op::GetOverlappedResult>(result_reporting_more);
    EXPECT_EQ(PMReadPort(port, buf, sizeof buf, &count), 0u);
    EXPECT_EQ(count, sizeof buf);
}

// A file opened by a port name gets every chunk at its own place.
TEST_F(OddAnswers, EachChunkIsOffsetByTheBytesWrittenBeforeIt) {
    std::string data = pattern(3000);
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(port, data.data(), LONG(data.size()), &count), 0u);
    std::vector<DWORD> offsets;
    // arg[2] of a recorded WriteFile is the offset from its OVERLAPPED; the third chunk, 952
    // bytes, starts at 2048.
    for (auto &c : sim::calls_of(Op::WriteFile)) offsets.push_back(c.arg[2]);
    EXPECT_THAT(offsets, ElementsAre(0u, 1024u, 2048u));
}

// Only a successful call is falsified, so a call that merely asks for the size keeps its true
// answer.
BOOL WINAPI spooler_overcounting(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned) {
    BOOL r = sim::table().EnumPortsA(server, level, buf, size, needed, returned);
    if (r && returned) *returned = 1000; // far more records than the block holds
    return r;
}

TEST(OddSpooler, ARecordCountBeyondTheFilledBlockIsCutToWhatFits) {
    // There is no fixture here, so the test resets the simulator and checks for violations itself.
    sim::reset();
    sim::set_spooler_ports({"COM1:", "LPT1:"});
    sim::set_op<Op::EnumPortsA>(spooler_overcounting);
    char **list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(PMEnumeratePorts(&list, &count));
    // Past the two records lie their strings: read as records, as far as
    // the block goes, they name nothing inside it.
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(list[0], "COM1:");
    EXPECT_STREQ(list[1], "LPT1:");
    // The caller owns each string and the list separately, so the strings go first, while the list
    // can still be read.
    for (DWORD i = 0; i < count; i++) free(list[i]);
    free(list);
    EXPECT_THAT(sim::violations(), ::testing::IsEmpty());
}

} // namespace
} // namespace vorn::test
