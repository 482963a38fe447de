// queryPrinterStatus: the four answers told as a result, the array it
// fills, and a query and a status poll on two threads that never take each
// other's bytes.
#include "bridge_fixture.h"

#include "bridge/status_monitor.h"
#include "bridge/status_query.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace vorn::test {
namespace {

using sim::Step;
using namespace vorn::bridge;

struct AnswerCase {
    const char *what;
    BYTE answers[4];
    int result;
};

TEST(StatusQueryResult, TellsTheStateFromTheFourAnswers) {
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
const std::string status_message("\x10\x00\x00\x00", 4);

// A USB printer that answers DLE EOT n with a status message, then answers[n-1].
sim::Device &answering_printer(const std::string &answers) {
    sim::Device &d = sim::add_usb_interface({printer_path});
    auto seen = std::make_shared<std::string>();
    d.respond = [seen, answers](const std::string &taken) {
        std::string out;
        *seen += taken;
        for (size_t at; (at = seen->find("\x10\x04", 0, 2)) != std::string::npos && at + 2 < seen->size();) {
            size_t n = size_t(BYTE((*seen)[at + 2]));
            if (n >= 1 && n <= answers.size()) out += status_message + answers[n - 1];
            seen->erase(0, at + 3);
        }
        return out;
    };
    return d;
}

using StatusQueryTest = BridgeTest;

TEST_F(StatusQueryTest, FillsTheArrayAndSaysNotConnectedWithoutADevice) {
    jbyteArray status = jni->bytes(std::string(6, '\x55'));
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, status), MONITOR_NOT_CONNECTED)
        << "before any open";
    EXPECT_EQ(jni->contents(status), std::string(4, '\0') + "\x55\x55");

    answering_printer("\x1a\x32\x12\x7e");
    ASSERT_EQ(open("USB001"), 1);
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, status), MONITOR_PAPER_OUT);
    EXPECT_EQ(jni->contents(status), std::string("\x1a\x32\x12\x7e\x55\x55", 6));
    jbyteArray short_array = jni->bytes("\x55\x55\x55");
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, short_array), MONITOR_PAPER_OUT);
    EXPECT_EQ(jni->contents(short_array), "\x55\x55\x55") << "too short to fill";
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, nullptr), MONITOR_PAPER_OUT);

    ASSERT_EQ(close(), 1);
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(env(), self, status), MONITOR_NOT_CONNECTED)
        << "after close";
    EXPECT_EQ(sim::count(sim::Op::WriteFile), 12u) << "three queries of four requests, none once closed";
}

TEST_F(StatusQueryTest, AQueryAndAPollOnTwoThreadsNeverTakeEachOthersBytes) {
    sim::Device &printer = answering_printer(ready);
    printer.ioctl_always = Step::bytes("\x10"); // a changed port status: every poll reads
    ASSERT_EQ(open("USB001"), 1);
    std::atomic<bool> stop{false};
    std::atomic<long> queries{0}, polls{0}, wrong{0};
    std::thread querier([&] {
        fakejni::Env own;
        jobject me = own.receiver();
        jbyteArray status = own.bytes(std::string(4, '\0'));
        while (!stop) {
            jint r = Java_jpos_PortComm_USBWinComm_queryPrinterStatus(own.env(), me, status);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    querier.join();
    poller.join();
    EXPECT_GT(queries.load(), 0);
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "queries that lost an answer to a poll";
    for (const std::string &d : delivered())
        EXPECT_EQ(d.find('\x12'), std::string::npos) << "a poll delivered an answer: " << ::testing::PrintToString(d);
}

// A raster image of 256 KiB (GS v 0), whose bytes hold no DLE: a printer
// would take any query request inside it as image data.
std::string raster_job() {
    const unsigned width_bytes = 64, rows = 4096;
    std::string job("\x1d\x76\x30\x00", 4);
    job += char(width_bytes), job += '\0', job += char(rows & 0xFF), job += char(rows >> 8);
    for (unsigned i = 0; i < width_bytes * rows; i++) job += char(i % 3 ? 0xAA : 0x55);
    return job;
}

// What the printer took, the jobs' bytes told apart: true when `jobs` copies
// of the job came, each whole, and everything else is whole query requests.
::testing::AssertionResult jobs_whole_among_requests(std::string received, const std::string &job, int jobs) {
    for (int n = 0; n < jobs; n++) {
        size_t at = received.find(job);
        if (at == std::string::npos) {
            size_t request = received.find("\x10\x04", 0, 2);
            return ::testing::AssertionFailure() << "job " << n << " is not whole; a request at offset " << request
                                                 << " of the " << received.size() << " bytes left";
        }
        received.erase(at, job.size());
    }
    for (size_t i = 0; i < received.size(); i += 3)
        if (received.compare(i, 2, "\x10\x04", 2) != 0 || i + 2 >= received.size())
            return ::testing::AssertionFailure() << "a stray byte at " << i << " of the requests";
    return ::testing::AssertionSuccess() << received.size() / 3 << " requests around the jobs";
}

TEST_F(StatusQueryTest, QueriesOnAnotherThreadNeverLandInsideAJob) {
    sim::Device &printer = answering_printer(ready);
    ASSERT_EQ(open("USB001"), 1);
    const std::string job = raster_job();
    std::atomic<bool> writing{true};
    std::atomic<long> queries{0};
    std::thread querier([&] {
        fakejni::Env own;
        jobject me = own.receiver();
        while (writing || queries < 3) {
            EXPECT_EQ(Java_jpos_PortComm_USBWinComm_queryPrinterStatus(own.env(), me, nullptr), MONITOR_OK);
            queries++;
        }
    });
    for (int run = 0; run < 3; run++) EXPECT_EQ(write(job), jint(job.size()));
    writing = false;
    querier.join();
    EXPECT_TRUE(jobs_whole_among_requests(printer.received, job, 3));
}

} // namespace
} // namespace vorn::test
