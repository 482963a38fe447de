// Chunked timed writes, guarded timed reads, and the wait they share.
#include "sim_fixture.h"

#include "port/request.h"

#include <thread>

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;
using ::testing::ElementsAre;


// A USB printer (overlapped handle) and a serial port (plain handle).
class TransferTest : public SimTest {
  protected:
    // Both ports are opened first and the clock and the call count are noted last, so a test sees
    // only its own time and calls.
    void SetUp() override {
        SimTest::SetUp();
        usb = &sim::add_usb_interface({printer_path});
        ASSERT_TRUE(PMOpenPort("USB001", &usb_handle));
        com = &sim::add_serial("COM5");
        ASSERT_TRUE(PMOpenPort("COM5", &com_handle));
        start_ms = sim::now_ms();
        first_call = sim::calls().size();
    }
    // The ports are closed while the simulator still stands, before the base class takes it down.
    void TearDown() override {
        PMClosePort(usb_handle);
        PMClosePort(com_handle);
        SimTest::TearDown();
    }
    // This is time on the simulator's clock, which is why tests can compare exact milliseconds
    // across waits of many seconds.
    uint64_t elapsed() const { return sim::now_ms() - start_ms; }
    std::vector<DWORD> write_sizes(HANDLE h) const { return sim::sizes_of(Op::WriteFile, h); }

    sim::Device *usb = nullptr, *com = nullptr;
    HANDLE usb_handle = nullptr, com_handle = nullptr;
    uint64_t start_ms = 0;
    size_t first_call = 0;
};

// ---- the request routine ----

// A read of 2 bytes that ends after 10 ms: the wait's results, and that a
// request is left only once it has ended.
TEST_F(TransferTest, RequestWaitMapsTheWaitsResultsAndEndsOnlyAnEndedRequest) {
    // The clock tells the story: the first wait stops at 5 ms, the failed one takes no time, and
    // the third is allowed 50 ms but returns at 10 ms, when the read ends.
    usb->reads = {Step::pending(10).with_data("ab")};
    char buf[2];
    DWORD count = 0;
    Request r(usb_handle);
    // open makes the event the request is waited on with, and it must succeed before block is
    // handed to ReadFile.
    ASSERT_TRUE(r.open());
    // start turns the outcome of the platform call into a status. ERROR_IO_PENDING means that the
    // request runs on and that buf and the block must stay in place.
    EXPECT_EQ(r.start(os().ReadFile(usb_handle, buf, sizeof buf, &count, r.block())), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(r.running());
    EXPECT_EQ(r.wait(5), DWORD(ERROR_TIMEOUT));
    EXPECT_EQ(elapsed(), 5u);
    sim::fail_next(Op::WaitForSingleObject, ERROR_INVALID_HANDLE);
    EXPECT_EQ(r.wait(5), WAIT_FAILED);
    EXPECT_TRUE(r.running()) << "neither a time-out nor a failed wait ends it";
    // 0 is given for a request that has ended well, and only then does running become false.
    EXPECT_EQ(r.wait(50), 0u);
    EXPECT_FALSE(r.running());
    EXPECT_EQ(elapsed(), 10u);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

// A request still running at the end of its time is cancelled and waited
// out; the bytes it moved are counted.
TEST_F(TransferTest, RequestFinishCancelsAndCollectsOneStillRunning) {
    // The request never ends by itself, and 3 bytes have moved by the time it is cancelled.
    usb->reads = {Step::never(3).with_data("xyz")};
    char buf[8];
    DWORD count = 0;
    {
        // The inner block destroys the request before the checks, so that closing its event is
        // part of the call list below.
        Request r(usb_handle);
        ASSERT_TRUE(r.open());
        r.start(os().ReadFile(usb_handle, buf, sizeof buf, &count, r.block()));
        // The caller is told of the time-out, not of the abort that the cancelling brings about.
        EXPECT_EQ(r.finish(20, &count), DWORD(ERROR_TIMEOUT));
        EXPECT_FALSE(r.running());
    }
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(sim::unfinished_requests(), 0u);
    EXPECT_TRUE(sim::violations().empty());
    // The order matters. The result is first asked for without waiting, in case the request has
    // just ended, then the request is cancelled, then waited out. Only after that may the event
    // and the block go, since the system writes to them until the end.
    EXPECT_THAT(op_names(first_call),
                ElementsAre("CreateEventA", "ReadFile", "WaitForSingleObject", "GetOverlappedResult", "CancelIo",
                            "GetOverlappedResult", "CloseHandle"));
}

// ---- writes ----

struct ChunkCase {
    // The script is what the device does with each write in turn, and requests is the size asked
    // for in each. A short write therefore shows in the size of the requests after it.
    const char *what;
    bool overlapped;
    std::vector<Step> script;
    std::vector<DWORD> requests;
    uint64_t ms;
};
void PrintTo(const ChunkCase &c, std::ostream *out) { *out << c.what; }

class WriteChunks : public TransferTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(WriteChunks, EveryByteGoesOutInOrder) {
    const ChunkCase &c = GetParam();
    sim::Device *dev = c.overlapped ? usb : com;
    HANDLE h = c.overlapped ? usb_handle : com_handle;
    for (const Step &s : c.script) dev->writes.push_back(s);
    // 2500 bytes make two full chunks of 1024 and a rest of 452.
    std::string data = pattern(2 * 1024 + 452);
    // An odd start value shows that the count is set and not added to.
    DWORD count = 12345;
    EXPECT_EQ(PMWritePort(h, data.data(), LONG(data.size()), &count), 0u);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(write_sizes(h), c.requests);
    EXPECT_TRUE(dev->received == data) << "bytes lost, repeated or out of order";
    EXPECT_EQ(elapsed(), c.ms);
}

// After a short write the next chunk starts at the first byte not taken. In short_pending the
// device takes 1000 and then 3, which leaves 1497 bytes, sent as 1024 and 473. In pending the last
// chunk ends at exactly 9000 ms and is still in time, so the total is 100 + 8999 + 9000 = 18099
// ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteChunks,
    ::testing::Values(
        ChunkCase{"immediate", true, {}, {1024, 1024, 452}, 0},
        ChunkCase{
            "pending", true, {Step::pending(100), Step::pending(8999), Step::pending(9000)}, {1024, 1024, 452}, 18099},
        ChunkCase{"plain", false, {}, {1024, 1024, 452}, 0},
        ChunkCase{"short_first", true, {Step::done(1000)}, {1024, 1024, 476}, 0},
        ChunkCase{"short_pending", true, {Step::pending(10, 1000), Step::pending(10, 3)}, {1024, 1024, 1024, 473}, 20},
        ChunkCase{"short_plain", false, {Step::done(1), Step::done(1023)}, {1024, 1024, 1024, 452}, 0}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(TransferTest, WriteRefusalsLeaveTheCountAsItWas) {
    const char data[] = "x";
    struct Case {
        HANDLE h;
        const void *data;
        // Null data is refused even with length 0, while a valid pointer with length 0 is a
        // success, as the next test shows.
        LONG length;
    } cases[] = {{INVALID_HANDLE_VALUE, data, 1}, {usb_handle, nullptr, 0}, {usb_handle, nullptr, 10}};
    for (const Case &c : cases) {
        DWORD count = 777;
        EXPECT_EQ(PMWritePort(c.h, c.data, c.length, &count), ERROR_GEN_FAILURE);
        // A refused call does not touch the count, unlike a call that gets past these checks and
        // sets it to 0 first.
        EXPECT_EQ(count, 777u);
    }
    EXPECT_EQ(sim::calls().size(), first_call) << "refused before any platform call";
}

TEST_F(TransferTest, WriteOfNothingMakesNoRequest) {
    const char data[] = "x";
    struct Case {
        LONG length;
        // Zero bytes count as written, a negative length is an error, and LONG(0x80000000) is the
        // most negative length there is. None of them may reach the chunk loop.
        DWORD status;
    } cases[] = {{0, 0}, {-5, ERROR_GEN_FAILURE}, {LONG(0x80000000), ERROR_GEN_FAILURE}};
    for (const Case &c : cases) {
        DWORD count = 777;
        EXPECT_EQ(PMWritePort(usb_handle, data, c.length, &count), c.status) << c.length;
        EXPECT_EQ(count, 0u) << c.length;
    }
    EXPECT_EQ(sim::calls().size(), first_call);
    EXPECT_EQ(PMWritePort(usb_handle, data, 0, nullptr), 0u) << "the count is optional";
}

TEST_F(TransferTest, WriteFailuresStopAndReportWhatWentOut) {
    // The count is the full chunks plus what the last request moved: 1024 + 200 = 1224 for the
    // failed one and 1024 + 300 = 1324 for the timed-out one. A write that succeeds but takes
    // nothing ends with ERROR_TIMEOUT, since a loop that tried again might never get on.
    struct Case {
        const char *what;
        std::vector<Step> script;
        DWORD status;
        DWORD count;
        std::vector<DWORD> requests;
    } cases[] = {
        {"refused at once", {Step::done(), Step::fail(ERROR_ACCESS_DENIED)}, ERROR_ACCESS_DENIED, 1024, {1024, 1024}},
        {"pending then failed",
         {Step::done(), Step::pending(10, 200, ERROR_DEVICE_NOT_CONNECTED)},
         ERROR_DEVICE_NOT_CONNECTED,
         1224,
         {1024, 1024}},
        {"timed out", {Step::done(), Step::never()}, ERROR_TIMEOUT, 1024, {1024, 1024}},
        {"timed out after moving some", {Step::done(), Step::never(300)}, ERROR_TIMEOUT, 1324, {1024, 1024}},
        {"took nothing", {Step::done(), Step::done(0)}, ERROR_TIMEOUT, 1024, {1024, 1024}},
        {"took nothing, pending", {Step::pending(5, 0)}, ERROR_TIMEOUT, 0, {1024}},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh simulator with its own printer and handle, so sizes_of sees this
        // case's writes alone.
        sim::reset();
        sim::Device &dev = sim::add_usb_interface({printer_path});
        HANDLE h = nullptr;
        ASSERT_TRUE(PMOpenPort("USB", &h));
        for (const Step &s : c.script) dev.writes.push_back(s);
        std::string data = pattern(2500);
        DWORD count = 0;
        EXPECT_EQ(PMWritePort(h, data.data(), LONG(data.size()), &count), c.status) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(sim::sizes_of(Op::WriteFile), c.requests) << c.what;
        // The caller may go on from the count, so it has to match the device's bytes exactly, with
        // nothing sent beyond it.
        EXPECT_TRUE(dev.received == data.substr(0, c.count)) << c.what << ": the count is what the device took";
        EXPECT_THAT(sim::held(false), ::testing::IsEmpty()) << c.what;
        EXPECT_THAT(sim::violations(), ::testing::IsEmpty()) << c.what;
        PMClosePort(h);
    }
}

TEST_F(TransferTest, TimedOutChunkIsCancelledAndWaitedForBeforeReturning) {
    // The first chunk goes out at once and takes no time, so the whole 9000 ms belong to the
    // second.
    usb->writes = {Step::done(), Step::never()};
    std::string data = pattern(2500);
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(usb_handle, data.data(), LONG(data.size()), &count), ERROR_TIMEOUT);
    EXPECT_EQ(elapsed(), 9000u) << "one chunk's time";
    // Each chunk has an event of its own, made before the write and closed after it. The first
    // chunk needs no wait. The second is closed only when the cancelled request has ended.
    ASSERT_THAT(op_names(first_call), ElementsAre("CreateEventA", "WriteFile", "CloseHandle", "CreateEventA",
                                                  "WriteFile", "WaitForSingleObject", "GetOverlappedResult", "CancelIo",
                                                  "GetOverlappedResult", "CloseHandle"));
    // The argument is the call's wait flag. Waiting in the first call would hang on a request that
    // never ends, and not waiting in the second would let the block go while the request still
    // uses it.
    auto results = sim::calls_of(Op::GetOverlappedResult);
    EXPECT_EQ(results[0].arg[0], 0u) << "first asked without waiting";
    EXPECT_EQ(results[1].arg[0], 1u) << "then waited for the cancelled request";
    EXPECT_EQ(sim::sizes_of(Op::WaitForSingleObject), std::vector<DWORD>{9000});
}

TEST_F(TransferTest, WaitRanOutButTheRequestHadFinished) {
    // The wait reports a time-out although the request ended in time: its
    // bytes count, and the write succeeds if they completed it.
    sim::set_op<Op::WaitForSingleObject>([](HANDLE h, DWORD ms) -> DWORD {
        // The real wait still runs, so the clock moves on and the request ends. Only the answer is
        // changed, as if the time had run out at the same moment.
        DWORD r = sim::table().WaitForSingleObject(h, ms);
        return r == WAIT_OBJECT_0 ? WAIT_TIMEOUT : r;
    });
    // The second chunk carries the last 476 of the 1500 bytes. Once they are counted nothing is
    // left to send, so the reported time-out does not matter.
    usb->writes = {Step::done(), Step::pending(10)};
    std::string data = pattern(1500);
    DWORD count = 0;
    EXPECT_EQ(PMWritePort(usb_handle, data.data(), LONG(data.size()), &count), 0u);
    EXPECT_EQ(count, 1500u);

    // Now it is the first chunk that meets the time-out. Its 1024 bytes are counted, but 476 are
    // still to go, so the write ends with ERROR_TIMEOUT and leaves the second step unused.
    usb->writes = {Step::pending(10), Step::done()};
    sim::advance(10);
    EXPECT_EQ(PMWritePort(usb_handle, data.data(), LONG(data.size()), &count), ERROR_TIMEOUT);
    EXPECT_EQ(count, 1024u) << "counted, but the loop stops";
}

TEST_F(TransferTest, NoEventForAChunk) {
    std::string data = pattern(2500);
    struct Case {
        // Counted from 1 within the write. Each chunk takes one event, so a failure at event n
        // lets n - 1 chunks out, and for n = 3 that is 2048 bytes.
        int failing_event;
        DWORD count;
    } cases[] = {{1, 0}, {2, 1024}, {3, 2048}};
    for (const Case &c : cases) {
        size_t events = sim::count(Op::CreateEventA);
        // fail_nth counts calls from the start of the simulation, so the events already made by
        // earlier cases are added.
        sim::fail_nth(Op::CreateEventA, int(events) + c.failing_event, ERROR_NOT_ENOUGH_MEMORY);
        DWORD count = 777;
        size_t writes = sim::count(Op::WriteFile);
        EXPECT_EQ(PMWritePort(usb_handle, data.data(), LONG(data.size()), &count), ERROR_GEN_FAILURE)
            << "a short write is not a success";
        EXPECT_EQ(count, c.count);
        // The chunk without an event is never handed to WriteFile.
        EXPECT_EQ(sim::count(Op::WriteFile) - writes, size_t(c.failing_event - 1));
    }
}

TEST_F(TransferTest, WriteToHandleZeroReturnsThePlatformsRefusal) {
    DWORD count = 777;
    // Unlike INVALID_HANDLE_VALUE, a null handle is not turned away up front. It goes to the
    // platform, whose error comes back, and by then the count has been set to 0.
    EXPECT_EQ(PMWritePort(nullptr, "abc", 3, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
}

// ---- reads ----

struct ReadCase {
    // The step is the device's side of one read, and the rest is what the caller of PMReadPort
    // finds.
    const char *what;
    Step step;
    DWORD status;
    std::string bytes; // what the caller finds, count = its size
    uint64_t ms;
};
void PrintTo(const ReadCase &c, std::ostream *out) { *out << c.what; }

class ReadOutcomes : public TransferTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadOutcomes, StatusCountAndBytes) {
    const ReadCase &c = GetParam();
    usb->reads.push_back(c.step);
    char buf[64] = {};
    // 777 would stay if the count were not written, so the cases that expect no bytes prove that
    // it is set to 0.
    DWORD count = 777;
    EXPECT_EQ(PMReadPort(usb_handle, buf, sizeof buf, &count), c.status);
    EXPECT_EQ(count, c.bytes.size());
    EXPECT_EQ(std::string(buf, count), c.bytes);
    EXPECT_EQ(elapsed(), c.ms);
    // One call makes one request for the whole buffer. Neither a short read nor ERROR_MORE_DATA
    // makes it read again, which is left to the caller.
    EXPECT_THAT(sim::sizes_of(Op::ReadFile), ElementsAre(64u));
}

// A read waits 2000 ms, so one that ends at 1999 is in time. Bytes that moved are handed over with
// an error too: "abc" of six after a time-out, "zz" with ERROR_CRC. Of 80 bytes waiting, the 64
// that fit come with ERROR_MORE_DATA.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOutcomes,
    ::testing::Values(ReadCase{"at_once", Step::bytes("abc"), 0, "abc", 0},
                      ReadCase{"pending_in_time", Step::pending(1999).with_data("status"), 0, "status", 1999},
                      ReadCase{"timed_out", Step::never(), ERROR_TIMEOUT, "", 2000},
                      ReadCase{"timed_out_after_some", Step::never(3).with_data("abcdef"), ERROR_TIMEOUT, "abc", 2000},
                      ReadCase{"more_data_pending",
                               Step::pending(5, 64, ERROR_MORE_DATA).with_data(std::string(80, 'm')), ERROR_MORE_DATA,
                               std::string(64, 'm'), 5},
                      ReadCase{"more_data_at_once", Step::fail(ERROR_MORE_DATA, 10).with_data(std::string(10, 'q')),
                               ERROR_MORE_DATA, std::string(10, 'q'), 0},
                      ReadCase{"refused", Step::fail(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED, "", 0},
                      ReadCase{"pending_failed", Step::pending(7, 2, ERROR_CRC).with_data("zz"), ERROR_CRC, "zz", 7}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(TransferTest, TimedOutReadIsCancelledAndTheHandleStaysUsable) {
    // If the first read were left running, it could take the bytes meant for the second, or write
    // into a buffer no longer in use.
    usb->reads = {Step::never(), Step::bytes("ok")};
    char buf[64];
    DWORD count = 0;
    EXPECT_EQ(PMReadPort(usb_handle, buf, sizeof buf, &count), ERROR_TIMEOUT);
    EXPECT_EQ(sim::count(Op::CancelIo), 1u);
    EXPECT_EQ(sim::calls_of(Op::GetOverlappedResult).back().arg[0], 1u) << "waited for the cancelled read";
    EXPECT_EQ(PMReadPort(usb_handle, buf, sizeof buf, &count), 0u);
    EXPECT_EQ(std::string(buf, count), "ok");
}

TEST_F(TransferTest, ReadRefusals) {
    char buf[8];
    DWORD count = 777;
    // The three refusals differ in how far the call gets: here nothing is touched, without an
    // event the count is already 0, and a null handle gets as far as the platform.
    EXPECT_EQ(PMReadPort(INVALID_HANDLE_VALUE, buf, sizeof buf, &count), ERROR_GEN_FAILURE);
    EXPECT_EQ(count, 777u) << "untouched";
    EXPECT_EQ(sim::calls().size(), first_call);

    sim::fail_next(Op::CreateEventA, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(PMReadPort(usb_handle, buf, sizeof buf, &count), ERROR_GEN_FAILURE);
    EXPECT_EQ(count, 0u) << "zeroed although no event";
    // With no event to wait on, the read is not started at all.
    EXPECT_EQ(sim::count(Op::ReadFile), 0u);

    EXPECT_EQ(PMReadPort(nullptr, buf, sizeof buf, &count), ERROR_INVALID_HANDLE) << "0 goes to the platform";
}

TEST_F(TransferTest, ReadWithoutCountPointer) {
    // The three steps go through the three ways a read can end: at once, after a wait and by
    // time-out. Each of them has to do without a place for the count.
    usb->reads = {Step::bytes("ab"), Step::pending(100).with_data("cd"), Step::never(1).with_data("e")};
    char buf[8] = {};
    EXPECT_EQ(PMReadPort(usb_handle, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(PMReadPort(usb_handle, buf + 2, 6, nullptr), 0u);
    // The byte that came before the time-out is in the buffer, though without a count the caller
    // is not told of it.
    EXPECT_EQ(PMReadPort(usb_handle, buf + 4, 4, nullptr), ERROR_TIMEOUT);
    // The buffer starts as zeros, which ends the string behind the five bytes read.
    EXPECT_STREQ(buf, "abcde");
}

TEST_F(TransferTest, PlainReadsNeverWait) {
    com->input = "hello";
    char buf[64];
    DWORD count = 0;
    EXPECT_EQ(PMReadPort(com_handle, buf, sizeof buf, &count), 0u);
    EXPECT_EQ(std::string(buf, count), "hello");
    // An empty serial line gives success with a count of 0, not a time-out, so a caller has to
    // look at the count.
    EXPECT_EQ(PMReadPort(com_handle, buf, sizeof buf, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sim::count(Op::WaitForSingleObject), 0u);
    EXPECT_EQ(sim::count(Op::GetOverlappedResult), 0u);
}

// ---- the fault guard ----

TEST_F(TransferTest, FaultWhileReadingShowsTheBoxAndReturnsZero) {
    // The fault strikes inside ReadFile itself, before any request is running, so there is nothing
    // to cancel.
    usb->reads = {Step::fault()};
    char buf[8];
    DWORD count = 777;
    // The status is 0 although the read failed, so the box and the count of 0 are the only signs
    // of it.
    EXPECT_EQ(PMReadPort(usb_handle, buf, sizeof buf, &count), 0u);
    auto boxes = sim::boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Very Big Problem, Status Thread giving EXCEPTION..");
    EXPECT_EQ(boxes[0].caption, "Critical Error");
    EXPECT_EQ(boxes[0].style, 0x10u);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(count, 0u) << "as it was when the fault came";
    // ReadFile is called inside the guard, while the event is made before it and closed after the
    // box, so a fault does not leak the event.
    EXPECT_THAT(op_names(first_call),
                ElementsAre("CreateEventA", "run_guarded", "ReadFile", "MessageBoxA", "CloseHandle"));
}

TEST_F(TransferTest, FaultWhileARequestRunsEndsTheRequestBeforeItsBlockGoes) {
    // The fault now strikes in the wait, when the read has been started and still uses the block
    // and the buffer.
    sim::set_op<Op::WaitForSingleObject>([](HANDLE, DWORD) -> DWORD { throw sim::Fault(); });
    usb->reads = {Step::never(2).with_data("xy")};
    char buf[8];
    DWORD count = 0;
    EXPECT_EQ(PMReadPort(usb_handle, buf, sizeof buf, &count), 0u);
    EXPECT_EQ(sim::boxes().size(), 1u);
    // The request is cancelled and its 2 bytes are collected even on this way out. Otherwise the
    // system could still write to a block that has gone.
    EXPECT_EQ(sim::count(Op::CancelIo), 1u);
    EXPECT_EQ(count, 2u);
}

TEST_F(TransferTest, NoBoxWithoutAFault) {
    char buf[8];
    DWORD count;
    // A time-out is an ordinary outcome and must not be shown to the user as a fault.
    usb->reads = {Step::never()};
    PMReadPort(usb_handle, buf, sizeof buf, &count);
    PMReadPort(usb_handle, buf, sizeof buf, &count);
    EXPECT_TRUE(sim::boxes().empty());
}

// ---- threads ----

TEST_F(TransferTest, TimedOutReadLeavesAnotherThreadsWriteRunning) {
    OVERLAPPED ov = {};
    // The event is manual-reset, so it stays signalled once the request ends, however often it is
    // waited on.
    ov.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    usb->writes = {Step::never(4)};
    const char data[] = "print data";
    // The main thread's last error is cleared first, so that the writer's ERROR_IO_PENDING would
    // show if it leaked across.
    os().SetLastError(0);
    std::thread writer([&] {
        DWORD n;
        EXPECT_FALSE(os().WriteFile(usb_handle, data, sizeof data, &n, &ov));
        EXPECT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    });
    writer.join();
    EXPECT_EQ(os().GetLastError(), 0u) << "last-error is per thread";

    usb->reads = {Step::never()};
    char buf[8];
    DWORD count;
    // The read times out and calls CancelIo on the same handle. CancelIo ends only requests of the
    // thread that calls it, which is what spares the write.
    EXPECT_EQ(PMReadPort(usb_handle, buf, sizeof buf, &count), ERROR_TIMEOUT);
    EXPECT_EQ(sim::unfinished_requests(), 1u) << "the other thread's write runs on";

    std::thread canceller([&] {
        os().CancelIo(usb_handle);
        DWORD n = 0;
        EXPECT_FALSE(os().GetOverlappedResult(usb_handle, &ov, &n, TRUE));
        EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(n, 4u);
    });
    canceller.join();
    // The event may go only now that the write has ended, since a running request still signals
    // it.
    os().CloseHandle(ov.hEvent);
}

} // namespace
} // namespace vorn::test
