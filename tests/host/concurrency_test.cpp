// Writes, polls that reconnect, and opens and closes on three threads at
// once. Run under ThreadSanitizer in the host-tsan build.
#include "bridge_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;

TEST_F(BridgeTest, ConcurrentWritesPollsAndOpensUseNoClosedHandleAndLoseNoByte) {
    sim::Device &printer = sim::add_usb_interface({printer_path});
    printer.ioctl_always = Step::fail(ERROR_INVALID_HANDLE); // every poll reconnects
    ASSERT_EQ(open("USB001"), 1);
    const std::string job = pattern(100);
    std::atomic<bool> stop{false};
    std::atomic<long> written{0}, polls{0}, cycles{0};

    std::thread writer([&] {
        while (!stop) written += write(job);
    });
    std::thread poller([&] {
        while (!stop) {
            jint r = poll();
            EXPECT_TRUE(r == 6 || r == 7) << r;
            polls++;
        }
    });
    std::thread opener([&] {
        while (!stop) {
            open("USB001");
            close();
            cycles++;
        }
    });
    // A bounded run in real time: half a second by default, longer as a soak
    // (VORN_SOAK_MS).
    const char *soak = std::getenv("VORN_SOAK_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(soak ? std::atol(soak) : 500));
    stop = true;
    writer.join();
    poller.join();
    opener.join();
    std::printf("%ld bytes written, %ld polls, %ld open/close cycles\n", written.load(), polls.load(), cycles.load());

    EXPECT_EQ(sim::stale_handle_calls(), 0u);
    EXPECT_GT(polls.load(), 0);
    EXPECT_GT(cycles.load(), 0);
    // The device took whole jobs and whole set-up sequences, nothing torn,
    // lost or twice: a set-up runs under the exclusive lock.
    const std::string &got = printer.received;
    long jobs = 0;
    for (size_t at = 0; at < got.size();) {
        if (got.compare(at, setup_bytes.size(), setup_bytes) == 0) {
            at += setup_bytes.size();
        } else if (got.compare(at, job.size(), job) == 0) {
            at += job.size();
            jobs++;
        } else {
            ADD_FAILURE() << "unexpected bytes at offset " << at;
            break;
        }
    }
    EXPECT_EQ(jobs * long(job.size()), written.load());
}

} // namespace
} // namespace vorn::test
