// The poll core without the virtual machine: what one poll gathers and the
// result it gives, on a device set up as the natives set it.
#include "sim_fixture.h"

#include "bridge/device_handle.h"
#include "bridge/status_poll.h"

#include <functional>

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;

// The device behind ExclusiveDevice belongs to the bridge and not to the test object, so whatever
// a test leaves in it would be there for the next one. SetUp therefore puts in an open handle and
// TearDown leaves the device marked closed.
class PollCoreTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // The interface has to exist before PMOpenPort can find a printer behind "USB001".
        printer = &sim::add_usb_interface({printer_path});
        bridge::ExclusiveDevice device;
        ASSERT_TRUE(PMOpenPort("USB001", &device->handle));
        device->closed = false;
        // The generation moves on with each change of the handle, here for the open and in
        // TearDown for the close.
        device->generation++;
    }
    void TearDown() override {
        {
            // The inner block ends the exclusive hold before SimTest::TearDown runs.
            bridge::ExclusiveDevice device;
            // A test may have closed the port itself, and then the handle must not be closed a
            // second time.
            if (!device->closed) PMClosePort(device->handle);
            device->closed = true;
            device->generation++;
        }
        SimTest::TearDown();
    }
    // An outcome holds its bytes in two pieces, the gathered block and then the tail, and only
    // both in that order are what the poll read. The lengths are passed along, so zero bytes
    // survive.
    static std::string bytes_of(const bridge::PollOutcome &out) {
        std::string s(reinterpret_cast<const char *>(out.gathered.bytes()), out.gathered.length());
        return s + std::string(reinterpret_cast<const char *>(out.tail), out.tail_length);
    }
    sim::Device *printer = nullptr;
};

struct PollCase {
    const char *what;
    std::function<void(sim::Device &)> script;
    int result;
    std::string bytes;
};
// GoogleTest finds this by its name and prints the case's label instead of a dump of the struct.
void PrintTo(const PollCase &c, std::ostream *out) { *out << c.what; }

class PollCore : public PollCoreTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollCore, GathersTheBytesAndGivesTheResult) {
    const PollCase &c = GetParam();
    c.script(*printer);
    bridge::PollOutcome out;
    bridge::poll_status(out);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(bytes_of(out), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PollCore,
    ::testing::Values(PollCase{"unchanged_status_is_gathered_as_it_is",
                               [](sim::Device &d) { d.ioctls = {Step::bytes(std::string(1, '\0'))}; }, 0,
                               std::string(1, '\0')},
                      PollCase{"changed_status_reads",
                               [](sim::Device &d) {
                                   d.ioctls = {Step::bytes("\x12")};
                                   d.input = "abc";
                               },
                               0, "abc"},
                      PollCase{"more_data_polls_on_until_the_status_is_unchanged",
                               [](sim::Device &d) {
                                   // The first read fails with ERROR_MORE_DATA but still brings
                                   // "ab", so the poll asks for the status again. 0x13 differs
                                   // from 0x12, so it reads once more and adds "cd", which makes
                                   // "abcd".
                                   d.ioctls = {Step::bytes("\x12"), Step::bytes("\x13"), Step::bytes("\x13")};
                                   d.reads = {Step::fail(ERROR_MORE_DATA, 2).with_data("ab"), Step::bytes("cd")};
                               },
                               0, std::string("abcd", 4)},
                      PollCase{"paper_out_gives_2_and_nothing",
                               [](sim::Device &d) { d.ioctls = {Step::fail(ERROR_OUT_OF_PAPER)}; },
                               bridge::MONITOR_PAPER_OUT, ""},
                      PollCase{"a_pending_request_that_never_ends_gives_nothing",
                               [](sim::Device &d) { d.ioctls = {Step::never()}; }, 0, ""}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(PollCoreTest, AClosedDeviceGivesNotConnectedAndMakesNoCall) {
    {
        // The hold ends with this block, so the test does not keep the device while poll_status
        // runs.
        bridge::ExclusiveDevice device;
        PMClosePort(device->handle);
        device->closed = true;
    }
    // Taken after the close, so that the calls PMClosePort made are not counted against the poll.
    size_t from = sim::calls().size();
    bridge::PollOutcome out;
    bridge::poll_status(out);
    EXPECT_EQ(out.result, bridge::MONITOR_NOT_CONNECTED);
    EXPECT_EQ(out.length(), 0u);
    EXPECT_EQ(sim::calls().size(), from);
}

// Many full reads in one poll: every byte in order, and the block grows by
// doubling rather than once per read.
TEST_F(PollCoreTest, TheGatheredBlockGrowsGeometrically) {
    const size_t reads = 40;
    std::string data = pattern(reads * bridge::STATUS_READ_BYTES);
    printer->ioctl_always = Step::bytes("\x01");
    for (size_t i = 0; i < reads; i++) {
        std::string part = data.substr(i * bridge::STATUS_READ_BYTES, bridge::STATUS_READ_BYTES);
        // Every part but the last ends with ERROR_MORE_DATA, which keeps the one poll going. The
        // last ends with plain success.
        printer->reads.push_back(i + 1 < reads ? Step::fail(ERROR_MORE_DATA, DWORD(part.size())).with_data(part)
                                               : Step::bytes(part));
        // Each iteration's status byte differs from the last, so each reads.
        printer->ioctls.push_back(Step::bytes(std::string(1, char(i + 1))));
    }
    // Blocks taken before the poll are left out by counting from here.
    size_t allocations = sim::count(Op::mem_alloc);
    bridge::PollOutcome out;
    bridge::poll_status(out);
    EXPECT_EQ(bytes_of(out), data);
    // 2560 bytes from a 256-byte block: 256, 512, 1024, 2048, 4096.
    EXPECT_EQ(sim::count(Op::mem_alloc) - allocations, 5u);
}

} // namespace
} // namespace vorn::test
