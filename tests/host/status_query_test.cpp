// queryPrinterStatus: the four answers told as a result, the array it
// fills, and a query and a status poll on two threads that never take each
// other's bytes.
#include "bridge_fixture.h"

#include "bridge/status_monitor.h"
#include "bridge/status_query.h"
#include "tests/support/print_job.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

namespace vorn::test {
namespace {

using sim::Step;
using namespace vorn::bridge;

// The answers stand in request order, so answers[0] belongs to DLE EOT 1 and answers[3] to DLE EOT
// 4.
struct AnswerCase {
    const char *what;
    BYTE answers[4];
    int result;
};

TEST(StatusQueryResult, TellsTheStateFromTheFourAnswers) {
    // The rows fix which state wins. Paper out shows as 0x20 in the second answer (0x32 against
    // 0x12) or 0x60 in the fourth (0x72 against 0x12), and it wins over a mere offline first
    // answer. An open cover, 0x04 in the second (0x16), wins over paper out, as 0x36 with 0x7E
    // shows, and so does an error in the third. Paper near its end, 0x1E, still counts as ready.
    const AnswerCase cases[] = {
        {"ready", {0x12, 0x12, 0x12, 0x12}, MONITOR_OK},
        {"paper near its end", {0x12, 0x12, 0x12, 0x1E}, MONITOR_OK},
        {"drawer pin high, feed button", {0x56, 0x1A, 0x12, 0x12}, MONITOR_OK},
        {"paper out (offline too)", {0x1A, 0x32, 0x12, 0x7E}, MONITOR_PAPER_OUT},
        {"paper sensor alone", {0x12, 0x12, 0x12, 0x72}, MONITOR_PAPER_OUT},
        {"stopped by the paper end alone", {0x12, 0x32, 0x12, 0x12}, MONITOR_PAPER_OUT},
        {"cover open (offline too)", {0x1A, 0x16, 0x12, 0x12}, MONITOR_DEVICE_ERROR},
        {"cover open and paper out", {0x1A, 0x36, 0x12, 0x7E}, MONITOR_DEVICE_ERROR},
        {"offline", {0x1A, 0x12, 0x12, 0x12}, MONITOR_DEVICE_ERROR},
        {"error reported", {0x1A, 0x52, 0x12, 0x12}, MONITOR_DEVICE_ERROR},
        {"autocutter error", {0x1A, 0x52, 0x1A, 0x12}, MONITOR_DEVICE_ERROR},
        {"auto-recoverable error with paper out", {0x1A, 0x32, 0x52, 0x7E}, MONITOR_DEVICE_ERROR},
    };
    for (const AnswerCase &c : cases) EXPECT_EQ(status_query_result(c.answers), c.result) << c.what;
}

const std::string ready("\x12\x12\x12\x12", 4);
// The length is given because the message holds zero bytes, and a plain literal would end at the
// first of them. None of its bytes is 0x12, which the two-thread test relies on to tell answers
// from messages.
const std::string status_message("\x10\x00\x00\x00", 4);

// A USB printer that answers DLE EOT n with a status message, then answers[n-1].
sim::Device &answering_printer(const std::string &answers) {
    sim::Device &d = sim::add_usb_interface({printer_path});
    // Shared ownership keeps the buffer alive after this function returns, and copies of the
    // responder go on using the same one.
    auto seen = std::make_shared<std::string>();
    d.respond = [seen, answers](const std::string &taken) {
        std::string out;
        *seen += taken;
        // A request is answered only when its third byte is there. If a write ends after 0x10
        // 0x04, the two bytes stay in the buffer and the next write completes them.
        for (size_t at; (at = seen->find("\x10\x04", 0, 2)) != std::string::npos && at + 2 < seen->size();) {
            size_t n = size_t(BYTE((*seen)[at + 2]));
            // A request number without an answer gets nothing back, not even the status message.
            if (n >= 1 && n <= answers.size()) out += status_message + answers[n - 1];
            // This drops the request and all that stood in front of it, so print data between
            // requests does not pile up or get matched twice.
            seen->erase(0, at + 3);
        }
        return out;
    };
    return d;
}

using StatusQueryTest = BridgeTest;

TEST_F(StatusQueryTest, FillsTheArrayAndSaysNotConnectedWithoutADevice) {
    // The array is two bytes longer than the four answers and filled with 0x55, so a write past
    // the fourth byte would show.
    jbyteArray status = jni->bytes(std::string(6, '\x55'));
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, status), MONITOR_NOT_CONNECTED)
        << "before any open";
    // Without a device the four answer bytes are cleared rather than left with old content, and
    // the two behind them keep 0x55.
    EXPECT_EQ(jni->contents(status), std::string(4, '\0') + "\x55\x55");

    answering_printer("\x1a\x32\x12\x7e");
    ASSERT_EQ(open("USB001"), 1);
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, status), MONITOR_PAPER_OUT);
    EXPECT_EQ(jni->contents(status), std::string("\x1a\x32\x12\x7e\x55\x55", 6));
    // An array of three bytes is not filled in part. The query still runs and its result is still
    // told, as it is for a null array below.
    jbyteArray short_array = jni->bytes("\x55\x55\x55");
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, short_array), MONITOR_PAPER_OUT);
    EXPECT_EQ(jni->contents(short_array), "\x55\x55\x55") << "too short to fill";
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, nullptr), MONITOR_PAPER_OUT);

    ASSERT_EQ(close(), 1);
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, status), MONITOR_NOT_CONNECTED)
        << "after close";
    // The count also shows that opening the port wrote nothing, and that the queries before the
    // open and after the close sent no request.
    EXPECT_EQ(sim::count(sim::Op::WriteFile), 12u) << "three queries of four requests, none once closed";
}

TEST_F(StatusQueryTest, AQueryAndAPollOnTwoThreadsNeverTakeEachOthersBytes) {
    sim::Device &printer = answering_printer(ready);
    printer.ioctl_always = Step::bytes("\x10"); // a changed port status: every poll reads
    ASSERT_EQ(open("USB001"), 1);
    std::atomic<bool> stop{false};
    std::atomic<long> queries{0}, polls{0}, wrong{0};
    std::thread querier([&] {
        // A JNI environment belongs to one thread, so the querier needs its own along with its own
        // receiver and array.
        fakejni::Env own;
        jobject me = own.receiver();
        jbyteArray status = own.bytes(std::string(4, '\0'));
        while (!stop) {
            jint r = Java_jpos_PortComm_USBWinComm_queryPrinterStatus(own.env(), me, status);
            // With every answer 0x12, a byte taken by the poll or a message byte taken for an
            // answer would change the result or the array.
            if (r != MONITOR_OK || own.contents(status) != ready) wrong++;
            queries++;
        }
    });
    std::thread poller([&] {
        while (!stop) {
            poll();
            polls++;
        }
    });
    // The two threads race for this long in real time, and the number of rounds they make is left
    // open.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    // Both threads must have ended before the counters and the deliveries are looked at, and
    // before the locals they hold by reference go.
    querier.join();
    poller.join();
    // Without these two checks the test would pass if one of the threads had never got a turn.
    EXPECT_GT(queries.load(), 0);
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "queries that lost an answer to a poll";
    // The poll may deliver status messages, but 0x12 occurs only in answers, so a single one here
    // means the poll took a byte that belonged to a query.
    for (const std::string &d : delivered())
        EXPECT_EQ(d.find('\x12'), std::string::npos) << "a poll delivered an answer: " << ::testing::PrintToString(d);
}

// ---- the query at the port: late answers, stale input, time-outs ----

const std::string paper_out("\x1a\x32\x12\x7e", 4); // four different answers: a shift shows

// A printer on COM5 or USB001 that answers DLE EOT n with answers[n-1],
// `times` times, the answer to the k-th request (from 0) after late_ms(k)
// (never_ms: none).
struct LatePrinter {
    // The simulator owns the device, while the port is the test's to close with PMClosePort.
    sim::Device *device;
    HANDLE port;
};
LatePrinter late_printer(bool usb, const std::string &answers, std::function<uint64_t(int)> late_ms, int times = 1) {
    sim::Device &d = usb ? sim::add_usb_interface({printer_path}) : sim::add_serial("COM5");
    auto seen = std::make_shared<std::string>();
    // The count runs on from one query to the next, so a rule such as k == 0 delays one answer of
    // the first query and none of the later ones.
    auto requests = std::make_shared<int>(0);
    // Everything is captured by value, because the responder is called long after this function
    // has returned.
    d.respond_late = [=](const std::string &taken) {
        std::vector<sim::Device::Late> out;
        *seen += taken;
        for (size_t at; (at = seen->find("\x10\x04", 0, 2)) != std::string::npos && at + 2 < seen->size();) {
            size_t n = size_t(BYTE((*seen)[at + 2]));
            // The number moves on for an unanswered request too, which keeps k the number of the
            // request and not of the answer.
            uint64_t after = late_ms((*requests)++);
            // With times = 2 both copies come with the same delay, so the second is still on the
            // line when the next request goes out.
            for (int i = 0; i < times && after != sim::never_ms; i++) out.push_back({after, answers.substr(n - 1, 1)});
            seen->erase(0, at + 3);
        }
        return out;
    };
    HANDLE h = INVALID_HANDLE_VALUE;
    // A fatal assertion cannot be used in a function that returns a value. If the open fails, the
    // test goes on with whatever handle is in h, which starts as INVALID_HANDLE_VALUE.
    EXPECT_TRUE(PMOpenPort(usb ? "USB001" : "COM5", &h));
    return {&d, h};
}

struct LateCase {
    const char *what;
    std::function<uint64_t(int)> late_ms;
    int times;
    DWORD first_result, first_answered; // the first query's; the two after it get all four
};

TEST(StatusQueryAnswers, AnAnswerThatComesLateIsNeverTakenForAnothers) {
    // first_answered is the number of answers in hand before the missing one. A late first answer
    // gives 0 and a late fourth gives 3, both with ERROR_TIMEOUT. Doubled answers cost the first
    // query nothing, so it gets 4 and result 0.
    const LateCase cases[] = {
        {"first answer late by 1080 ms", [](int k) { return k == 0 ? 1080u : 0u; }, 1, ERROR_TIMEOUT, 0},
        {"last answer late by 1080 ms", [](int k) { return k == 3 ? 1080u : 0u; }, 1, ERROR_TIMEOUT, 3},
        {"first answer late by 1.5 s", [](int k) { return k == 0 ? 1500u : 0u; }, 1, ERROR_TIMEOUT, 0},
        {"first answer late by 5 s", [](int k) { return k == 0 ? 5000u : 0u; }, 1, ERROR_TIMEOUT, 0},
        {"every answer sent twice", [](int) { return 0u; }, 2, 0, 4},
    };
    for (bool usb : {true, false})
        for (const LateCase &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (usb ? " (USB)" : " (COM)"));
            // Each case starts with a fresh simulator, so bytes still on their way from the last
            // case cannot reach this one.
            sim::reset();
            LatePrinter printer = late_printer(usb, paper_out, c.late_ms, c.times);
            // The first query meets the delay. The next two are where a late byte would be taken
            // for the wrong answer if the query did not pass it over.
            for (int query = 0; query < 3; query++) {
                BYTE status[4];
                // No query can answer 99, so a count that was never written shows.
                DWORD answered = 99;
                uint64_t start = sim::now_ms();
                DWORD result = PMQueryPrinterStatus(printer.port, status, &answered);
                DWORD want = query == 0 ? c.first_answered : 4;
                EXPECT_EQ(result, query == 0 ? c.first_result : 0u) << "query " << query;
                EXPECT_EQ(answered, want) << "query " << query;
                // Places without an answer read zero. With the fourth answer late, the first query
                // gives 1A 32 12 00.
                EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4),
                          paper_out.substr(0, want) + std::string(4 - want, '\0'))
                    << "query " << query;
                // A query may spend one STATUS_LATE_ANSWER_MS on what an earlier one is still owed
                // and one STATUS_ANSWER_WAIT_MS on each of its four requests.
                EXPECT_LE(sim::now_ms() - start, uint64_t(STATUS_LATE_ANSWER_MS + 4 * STATUS_ANSWER_WAIT_MS))
                    << "query " << query;
            }
            EXPECT_TRUE(PMClosePort(printer.port));
        }
}

TEST(StatusQueryAnswers, AnAnswerThatNeverComesHoldsUpOnlyTheNextQueryAndOnlyForAWhile) {
    sim::reset();
    bool silent = true;
    // The flag is captured by reference, so the printer starts to answer as soon as the test
    // clears it.
    LatePrinter printer = late_printer(true, paper_out, [&](int) { return silent ? sim::never_ms : 0u; });
    BYTE status[4];
    // The count of answers is optional, so null is passed for it here.
    EXPECT_EQ(PMQueryPrinterStatus(printer.port, status, nullptr), ERROR_TIMEOUT);
    silent = false;
    uint64_t start = sim::now_ms();
    EXPECT_EQ(PMQueryPrinterStatus(printer.port, status, nullptr), 0u) << "the printer answers again";
    // The query waits for the answer still owed, but gives up on it within this limit and then
    // gets its own four answers.
    EXPECT_LE(sim::now_ms() - start, uint64_t(STATUS_LATE_ANSWER_MS));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4), paper_out);
    start = sim::now_ms();
    EXPECT_EQ(PMQueryPrinterStatus(printer.port, status, nullptr), 0u);
    // The query before gave up on the missing answer for good. If it were still owed, this one
    // would have to wait for it again.
    EXPECT_LT(sim::now_ms() - start, uint64_t(STATUS_ANSWER_WAIT_MS)) << "nothing owed any more";
    EXPECT_TRUE(PMClosePort(printer.port));
}

// Every record the query sets gives the writes STATUS_ANSWER_WAIT_MS, the
// caller's record comes back whatever ended the query, what came behind the
// fourth answer stays for the caller, and all that came before is passed
// over, however much it is.
COMMTIMEOUTS *g_records_seen = nullptr;
// This counts every record set, also beyond 64, while the index wraps so that the writes stay
// inside the 64 places.
size_t g_records = 0;
// The record is noted and then handed on to the simulator, so the device really works with the
// time-outs the query sets.
BOOL WINAPI seen_timeouts(HANDLE h, LPCOMMTIMEOUTS t) {
    if (g_records_seen) g_records_seen[g_records++ % 64] = *t;
    return sim::table().SetCommTimeouts(h, t);
}

TEST(StatusQuerySerial, EveryRecordItSetsLimitsTheWritesAndTheCallersComesBack) {
    const COMMTIMEOUTS callers = {5, 6, 7, 0, 0}; // no write time-outs: a stalled line holds a write for good
    struct Case {
        const char *what;
        // GetTickCount marks the case in which nothing is made to fail. The check further down
        // skips fail_nth for it.
        sim::Op failing;
        DWORD result;
    } cases[] = {{"all four answered", sim::Op::GetTickCount, 0},
                 {"a write fails", sim::Op::WriteFile, ERROR_GEN_FAILURE},
                 {"a read fails", sim::Op::ReadFile, 1167}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        LatePrinter printer = late_printer(false, paper_out, [](int) { return 0u; });
        COMMTIMEOUTS t = callers;
        // The caller's record goes in before the hook is set, so it is not among the records seen.
        ASSERT_TRUE(sim::table().SetCommTimeouts(printer.port, &t));
        COMMTIMEOUTS seen[64];
        g_records_seen = seen, g_records = 0;
        sim::set_op<sim::Op::SetCommTimeouts>(seen_timeouts);
        // It is the second write or read that fails, so the query is already under way with its
        // own time-outs when it has to stop and restore the caller's.
        if (c.failing != sim::Op::GetTickCount) sim::fail_nth(c.failing, 2, c.result);
        BYTE status[4];
        EXPECT_EQ(PMQueryPrinterStatus(printer.port, status, nullptr), c.result);
        g_records_seen = nullptr;
        // There are at least two: one the query sets for itself and the last, which puts the
        // caller's back.
        ASSERT_GE(g_records, 2u);
        // The last record is left out because it is the caller's own, with a write constant of 0.
        // All before it must limit the writes.
        for (size_t i = 0; i + 1 < g_records && i < 64; i++) {
            EXPECT_EQ(seen[i].WriteTotalTimeoutMultiplier, 0u) << "record " << i;
            EXPECT_EQ(seen[i].WriteTotalTimeoutConstant, DWORD(STATUS_ANSWER_WAIT_MS)) << "record " << i;
        }
        EXPECT_EQ(printer.device->timeouts.ReadIntervalTimeout, 5u) << "the caller's record is back";
        EXPECT_EQ(printer.device->timeouts.ReadTotalTimeoutMultiplier, 6u);
        EXPECT_EQ(printer.device->timeouts.ReadTotalTimeoutConstant, 7u);
        EXPECT_EQ(printer.device->timeouts.WriteTotalTimeoutConstant, 0u);
        sim::reset_ops();
        PMClosePort(printer.port);
    }
}

TEST(StatusQuerySerial, PassesOverAllThatCameBeforeAndLeavesWhatCameBehind) {
    sim::reset();
    LatePrinter printer = late_printer(false, paper_out, [](int) { return 0u; });
    // At 64 bytes a read, 200 bytes take four reads (64, 64, 64 and 8), so a query that passed
    // over a single read's worth would take 0x16 for an answer.
    printer.device->input = std::string(200, '\x16'); // answers an earlier query left, more than a read's 64
    auto respond = printer.device->respond_late;
    int requests = 0;
    // This wraps the printer's own responder and holds the test's locals by reference, so the port
    // is used only while they live.
    printer.device->respond_late = [&](const std::string &taken) {
        auto out = respond(taken);
        // A query sends each request as one write, so the fourth call carries the fourth request.
        // The tail is queued behind that answer with no delay.
        if (++requests == 4) out.push_back({0, "tail"});
        return out;
    };
    BYTE status[4];
    EXPECT_EQ(PMQueryPrinterStatus(printer.port, status, nullptr), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4), paper_out);
    char rest[16];
    DWORD got = 0;
    // Had the query read on after its fourth answer, or cleared the line at its end, this read
    // would find less than "tail".
    EXPECT_EQ(PMReadPort(printer.port, rest, sizeof rest, &got), 0u);
    EXPECT_EQ(std::string(rest, got), "tail") << "behind the fourth answer, for the caller";
    PMClosePort(printer.port);
}

TEST(StatusQueryUsb, TakesAnAnswerFromAReadThatTimedOutAfterBringingIt) {
    sim::reset();
    LatePrinter printer = late_printer(true, paper_out, [](int) { return 0u; });
    // With the responder off, the query gets only what the scripted reads bring.
    printer.device->respond_late = nullptr;
    printer.device->reads.push_back(Step::bytes("")); // nothing before
    for (int n = 0; n < 4; n++) {
        // The read never ends by itself but has moved one byte when it is cancelled. The query
        // must look at the count and not only at the time-out, or it would lose the answer.
        printer.device->reads.push_back(Step::never(1).with_data(paper_out.substr(n, 1)));
        // The empty reads stand for the look for leftovers between two answers. None follows the
        // fourth, because the query leaves alone what comes behind it.
        if (n < 3) printer.device->reads.push_back(Step::bytes("")); // nothing behind it
    }
    BYTE status[4];
    DWORD answered = 0;
    EXPECT_EQ(PMQueryPrinterStatus(printer.port, status, &answered), 0u);
    EXPECT_EQ(answered, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 4), paper_out);
    PMClosePort(printer.port);
}

TEST_F(StatusQueryTest, QueriesOnAnotherThreadNeverLandInsideAJob) {
    sim::Device &printer = answering_printer(ready);
    ASSERT_EQ(open("USB001"), 1);
    const std::string job = testsupport::raster_job();
    std::atomic<bool> writing{true};
    std::atomic<long> queries{0};
    std::thread querier([&] {
        fakejni::Env own;
        jobject me = own.receiver();
        // The second condition makes sure that at least three queries are made, even if all three
        // jobs are written before this thread gets going.
        while (writing || queries < 3) {
            EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(own.env(), me, nullptr), MONITOR_OK);
            queries++;
        }
    });
    // Each write must report the whole job, whatever queries run in between.
    for (int run = 0; run < 3; run++) EXPECT_EQ(write(job), jint(job.size()));
    // This has to come before the join, or the querier would never leave its loop.
    writing = false;
    querier.join();
    // The device keeps jobs and requests in the order they came. The helper gives an empty text
    // when each of the three jobs is in one piece, and otherwise the text says what is wrong.
    EXPECT_EQ(testsupport::jobs_whole_among_requests(printer.received, job, 3), "");
}

} // namespace
} // namespace vorn::test
