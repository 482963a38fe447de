// Faults of the posix backend seen from outside on real devices: a far end
// that hangs up, speeds, what an open inherits, writes to devices that are
// not ttys.
#include "pty_fixture.h"

#include "platform/posix/posix.h"

#include <atomic>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <vector>

namespace vorn::posix_test {
bool line_speeds(const char *path, unsigned *input, unsigned *output);
}

namespace {

using namespace vorn::posix_test;

struct HangUpCase {
    const char *name;
    DWORD flags; // how the port is opened
};

class HungUp : public PtyTest, public ::testing::WithParamInterface<HangUpCase> {};

// The far end closes while a read waits: the read and every read after it
// report the device gone, at once, as writes do; never success with nothing.
TEST_P(HungUp, ReadsReportTheDeviceGone) {
    HANDLE h = open_com5(GetParam().flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (!(GetParam().flags & FILE_FLAG_OVERLAPPED)) {
        ASSERT_TRUE(PMSetReadPortTimeOuts(h, 0, 0, 1500));
    }
    std::thread far_end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty_->hang_up();
    });
    char buf[16];
    DWORD count = 99;
    uint64_t start = ms_now();
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), ERROR_DEVICE_NOT_CONNECTED);
    far_end.join();
    EXPECT_LT(ms_now() - start, 1000u) << "ends when the far end hangs up";
    EXPECT_EQ(count, 0u);
    start = ms_now();
    EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), ERROR_DEVICE_NOT_CONNECTED) << "a later read";
    EXPECT_LT(ms_now() - start, 250u);
    DWORD written = 0;
    EXPECT_EQ(PMWritePort(h, "x", 1, &written), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(PMClosePort(h));
}

INSTANTIATE_TEST_SUITE_P(Handles, HungUp,
                         ::testing::Values(HangUpCase{"plain", FILE_ATTRIBUTE_NORMAL},
                                           HangUpCase{"overlapped", FILE_FLAG_OVERLAPPED}),
                         [](const auto &info) { return std::string(info.param.name); });

// Both speeds follow every rate set, a custom one and a standard one after it.
TEST_F(PtyTest, BothSpeedsFollowEveryRate) {
    HANDLE h = open_com5(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (DWORD rate : {250000u, 9600u, 31250u, 115200u}) {
        DCB d{};
        d.DCBlength = sizeof d;
        ASSERT_TRUE(os().GetCommState(h, &d));
        d.BaudRate = rate;
        ASSERT_TRUE(os().SetCommState(h, &d)) << rate;
        unsigned in = 0, out = 0;
        ASSERT_TRUE(line_speeds(pty_->path().c_str(), &in, &out));
        EXPECT_EQ(out, rate) << "output speed after " << rate;
        EXPECT_EQ(in, rate) << "input speed after " << rate;
    }
    os().CloseHandle(h);
}

// A new device at a reused path, or a re-plugged adapter, inherits nothing
// of an earlier open: time-outs and the settings' record start as defaults.
TEST_F(PtyTest, EveryOpenStartsFromTheDefaults) {
    HANDLE h = open_com5(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS set = {1, 2, 3, 4, 5};
    ASSERT_TRUE(os().SetCommTimeouts(h, &set));
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(os().GetCommState(h, &d));
    d.fAbortOnError = 1;
    d.fOutX = 1;
    ASSERT_TRUE(os().SetCommState(h, &d));
    os().CloseHandle(h);

    h = open_com5(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS got = {9, 9, 9, 9, 9};
    ASSERT_TRUE(os().GetCommTimeouts(h, &got));
    EXPECT_EQ(got.ReadIntervalTimeout + got.ReadTotalTimeoutMultiplier + got.ReadTotalTimeoutConstant +
                  got.WriteTotalTimeoutMultiplier + got.WriteTotalTimeoutConstant,
              0u);
    ASSERT_TRUE(os().GetCommState(h, &d));
    EXPECT_EQ(d.fAbortOnError, 0u);
    EXPECT_EQ(d.fOutX, 0u) << "software flow control off at every open";
    os().CloseHandle(h);
}

// A FIFO stands for a device that is no tty and that nobody reads (a
// parallel port or a printer that takes nothing).
class NotATty : public PtyTest {
  protected:
    void SetUp() override {
        PtyTest::SetUp();
        char dir[] = "/tmp/vorn-fifo-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dir_ = dir;
        fifo_ = dir_ + "/lp";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        add_mapping("COM6", fifo_);
    }
    void TearDown() override {
        unlink(fifo_.c_str());
        rmdir(dir_.c_str());
        PtyTest::TearDown();
    }
    // Everything the FIFO holds.
    std::string drain(int fd) {
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        return got;
    }
    std::string dir_, fifo_;
};

TEST_F(NotATty, AWriteEndsWithinItsTimeOutsWithAnExactCount) {
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(PMOpenPort("COM6", &h)) << os().GetLastError();
    int reader = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(PMSetWritePortTimeOuts(h, 0, 200));
    std::string job(256 * 1024, '\0');
    for (size_t i = 0; i < job.size(); i++) job[i] = char(i * 13 + i / 256);
    DWORD count = 0;
    uint64_t start = ms_now();
    DWORD status = PMWritePort(h, job.data(), LONG(job.size()), &count);
    EXPECT_LT(ms_now() - start, 2000u) << "bounded by the write time-outs";
    EXPECT_EQ(status, ERROR_TIMEOUT);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, job.size());
    std::string got = drain(reader);
    EXPECT_EQ(got.size(), count) << "the count is what the device took";
    EXPECT_TRUE(got == job.substr(0, got.size())) << "in order, each byte once";
    EXPECT_TRUE(PMClosePort(h));
    close(reader);
}

TEST_F(NotATty, AWriteWithNoLimitEndsWhenTheHandleCloses) {
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(PMOpenPort("COM6", &h)) << os().GetLastError();
    std::string job(256 * 1024, 'j');
    DWORD status = 0, count = 0;
    std::thread writer([&] { status = PMWritePort(h, job.data(), LONG(job.size()), &count); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t start = ms_now();
    EXPECT_TRUE(PMClosePort(h));
    writer.join();
    EXPECT_LT(ms_now() - start, 1000u);
    EXPECT_EQ(status, ERROR_OPERATION_ABORTED);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, job.size());
}

} // namespace

namespace {

struct MapCase {
    const char *name;
    const char *kind; // what VORNUSBCOMM_PORTS names
    const char *problem;
};

// Writes a map of exactly `size` bytes: one comment line, then `last` with
// no newline after it.
bool write_map(const std::string &path, size_t size, const std::string &last) {
    std::string text = "#" + std::string(size - last.size() - 2, '.') + "\n" + last;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

class UnreadableMap : public ::testing::TestWithParam<MapCase> {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/vorn-map-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dir_ = dir;
        path_ = dir_ + "/ports";
        std::string kind = GetParam().kind;
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        }
        if (kind == "directory") {
            ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
        }
        if (kind == "oversized") { // the limit falls inside its last line's path
            std::string last = "COM77 /dev/null0";
            ASSERT_TRUE(write_map(path_, vorn::posix::max_map_bytes + 1, last));
        }
        setenv("VORNUSBCOMM_PORTS", path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VORNUSBCOMM_PORTS");
        unlink(path_.c_str());
        rmdir(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, path_;
};

// The open and the listing go on with the defaults, promptly; why the map
// was not read is reported. A FIFO with no writer must not block them.
TEST_P(UnreadableMap, IsReportedAndTheDefaultsApply) {
    std::atomic<bool> done{false};
    HANDLE h = nullptr;
    DWORD needed = 0, returned = 0;
    std::thread caller([&] {
        h = os().CreateFileA("COM77", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        os().EnumPortsA(nullptr, 2, nullptr, 0, &needed, &returned);
        done = true;
    });
    for (uint64_t end = ms_now() + 2000; !done && ms_now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) { // let a blocked reader go, so that the test ends
        int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    caller.join();
    ASSERT_TRUE(done.load()) << "the open blocked on the map";
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "COM77: /dev/ttyS76 by default, not there";
    EXPECT_GT(needed, 0u) << "the listing still reports its size";
    vorn::posix::PortMap map = vorn::posix::load_port_map();
    EXPECT_EQ(map.file, path_);
    EXPECT_FALSE(map.read);
    EXPECT_EQ(map.problem, GetParam().problem);
    EXPECT_TRUE(map.mappings.empty());
    char text[512];
    PMDescribePortMap(text, sizeof text);
    EXPECT_NE(std::string(text).find(": not read (" + std::string(GetParam().problem) + ")"), std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(Maps, UnreadableMap,
                         ::testing::Values(MapCase{"fifo_with_no_writer", "fifo", "not a regular file"},
                                           MapCase{"directory", "directory", "not a regular file"},
                                           MapCase{"named_but_missing", "missing", "No such file or directory"},
                                           MapCase{"over_1_MiB", "oversized", "larger than 1 MiB"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A map of exactly the limit is read whole, its last line without a newline
// taken as it is.
TEST(PortMapSize, AMapOfTheLimitIsReadToItsLastByte) {
    char dir[] = "/tmp/vorn-map-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/ports";
    ASSERT_TRUE(write_map(path, vorn::posix::max_map_bytes, "COM77 /dev/pts/01"));
    setenv("VORNUSBCOMM_PORTS", path.c_str(), 1);
    vorn::posix::PortMap map = vorn::posix::load_port_map();
    unsetenv("VORNUSBCOMM_PORTS");
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_TRUE(map.read) << map.problem;
    ASSERT_EQ(map.mappings.size(), 1u);
    EXPECT_EQ(map.mappings[0].path, "/dev/pts/01");
}

} // namespace

namespace {

// The listing reads the port map once per PMEnumeratePorts, its size query
// and its fill together (the map's opens seen through inotify).
TEST_F(PtyTest, AListingReadsTheMapOnce) {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Each close between two opens keeps inotify from merging them.
    ASSERT_GE(inotify_add_watch(watch, map_.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    char **list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(PMEnumeratePorts(&list, &count));
    bool com5 = false;
    for (DWORD i = 0; i < count; i++) {
        com5 |= std::string(list[i]) == "COM5";
        std::free(list[i]);
    }
    std::free(list);
    EXPECT_TRUE(com5) << "the map's COM5 is listed";
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;)
        for (char *p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
            opens += (reinterpret_cast<inotify_event *>(p)->mask & IN_OPEN) != 0;
    EXPECT_EQ(opens, 1);
    close(watch);
}

} // namespace
