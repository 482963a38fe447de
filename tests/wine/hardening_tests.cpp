// Hardening of the real DLL: the last port name a too-long name empties, as
// the natives' reconnect shows (group Hardening; the bad names, handles,
// lengths and sizes are the contract suite's);
// long runs of normal use (a write burst, open/write/close cycles, port
// listings, status polls through the natives) after which the process holds
// the handles and heap it held before, and a file reached by a port name
// filled in order (group Soak).
#include "tests.h"

#include "api.h"
#include "expect.h"
#include "natives.h"
#include "peer.h"

#include "fake_jni.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wt {
namespace {

// ---------------------------------------------------------------------------
// What the process holds: valid handle values and busy heap blocks.

// GetProcessHandleCount reads 0 under Wine; Wine hands out handle values in
// steps of 4 from the bottom of its table, so a scan of the low values sees
// every handle.
unsigned long valid_handles() {
    unsigned long n = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) n++;
    }
    return n;
}

struct Figures {
    unsigned long handles = 0, heap_blocks = 0, heap_bytes = 0;
};

// Sums the busy blocks of every heap of the process. Allocates nothing.
Figures measure() {
    Figures f;
    f.handles = valid_handles();
    HANDLE heaps[256];
    DWORD n = GetProcessHeaps(256, heaps);
    if (n > 256) n = 256;
    for (DWORD i = 0; i < n; i++) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry = {};
        entry.lpData = nullptr;
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                f.heap_blocks++;
                f.heap_bytes += entry.cbData;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return f;
}

// Growth a loop may show without being called a leak: GoogleTest and the C
// runtime may keep a few small blocks of their own. Handles get no slack.
constexpr unsigned long kHeapSlackBytes = 4095; // under 4 KiB
constexpr unsigned long kHeapSlackBlocks = 16;

struct Measured {
    std::string what;
    Figures before, after;
};
std::vector<Measured> g_measured;

// Prints the figures of a loop and fails the test when the handles changed or
// the heap grew beyond the slack.
void expect_unchanged(const char *what, const Figures &before, const Figures &after) {
    std::printf("     %s: handles %lu -> %lu, heap blocks %lu -> %lu, heap bytes %lu -> %lu\n", what, before.handles,
                after.handles, before.heap_blocks, after.heap_blocks, before.heap_bytes, after.heap_bytes);
    g_measured.push_back({what, before, after});
    EXPECT_EQ(after.handles, before.handles) << "handles after the loop";
    if (after.heap_bytes > before.heap_bytes + kHeapSlackBytes)
        ADD_FAILURE() << "heap grew by " << after.heap_bytes - before.heap_bytes << " bytes across the loop (slack "
                      << kHeapSlackBytes << ")";
    if (after.heap_blocks > before.heap_blocks + kHeapSlackBlocks)
        ADD_FAILURE() << "heap grew by " << after.heap_blocks - before.heap_blocks << " blocks across the loop (slack "
                      << kHeapSlackBlocks << ")";
}

// ---------------------------------------------------------------------------
// The natives.

Natives &natives() {
    static Natives n;
    return n;
}

// ---------------------------------------------------------------------------
// Bad inputs are the contract suite's (OpenNames, WriteArguments,
// ReadArguments, NoPortHandles); here only what it cannot see on the DLL:
// that a name too long to keep empties the last port name, as the natives'
// reconnect shows.

std::string name_of(const char *head, size_t length, char fill) {
    std::string s(head);
    if (s.size() < length) s.append(length - s.size(), fill);
    return s.substr(0, length);
}

struct NameRow {
    const char *id;
    const char *label;
    std::string name;
};

void PrintTo(const NameRow &row, std::ostream *out) { *out << row.label; }

std::vector<NameRow> name_rows() {
    return {
        {"COM5_dot_260", "260 characters \"COM5.xxx...\"", name_of("COM5.", 260, 'x')},
        {"no_known_prefix_260", "260 characters of no known prefix", name_of("XYZ", 260, 'x')},
        {"COM5555_10000", "10,000 characters \"COM5555...\"", name_of("COM5", 10000, '5')},
    };
}

// Makes the last port name "COM5" (an open and a close) and puts the natives'
// device into the failed-open state, in which a poll reconnects by the last
// port name.
void make_last_name_com5() {
    static bool device_failed = false;
    if (!device_failed) {
        ASSERT_EQ(natives().open_string(natives().jni.string("XYZ1")), 0)
            << "openUSBDevice(\"XYZ1\") leaves the device failed";
        device_failed = true;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(pm_open("COM5", &h).ret, DWORD(TRUE)) << "PMOpenPort(\"COM5\") to record the last port name";
    ASSERT_EQ(pm_close(h).ret, DWORD(TRUE)) << "PMClosePort";
}

// A poll on the failed device reconnects by the last port name: an empty name
// opens nothing; "COM5" would be reopened and sent the set-up bytes.
void expect_last_name_empty() {
    PeerLog com5("com5");
    unsigned long serial = serial_handles();
    EXPECT_EQ(natives().poll(), kMonitorDeviceError) << "readUSBData (status request on INVALID_HANDLE_VALUE: 6)";
    EXPECT_EQ(serial_handles(), serial) << "serial handles: the reconnect opened nothing";
    EXPECT_EQ(com5.received(), 0u) << "bytes at COM5's peer: no set-up sent";
}

class TooLongName : public ::testing::TestWithParam<NameRow> {};

TEST_P(TooLongName, PMOpenPortGives0With1796AndEmptiesTheLastPortName) {
    ASSERT_NO_FATAL_FAILURE(make_last_name_com5());
    HANDLE h = UNSET_HANDLE;
    Call r = pm_open(GetParam().name.c_str(), &h);
    EXPECT_EQ(r.ret, DWORD(FALSE)) << "PMOpenPort result";
    EXPECT_EQ(r.err, DWORD(ERROR_UNKNOWN_PORT)) << "last-error";
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "handle";
    expect_last_name_empty();
}

INSTANTIATE_TEST_SUITE_P(Hardening, TooLongName, ::testing::ValuesIn(name_rows()),
                         [](const auto &info) { return std::string(info.param.id); });

TEST(Hardening, OpenUSBDeviceOfA10000CharacterNameGives0AndEmptiesTheLastPortName) {
    ASSERT_NO_FATAL_FAILURE(make_last_name_com5());
    jstring name = natives().jni.string(name_of("COM5", 10000, '5'));
    EXPECT_EQ(natives().open_string(name), 0) << "openUSBDevice";
    expect_last_name_empty();
}

// ---------------------------------------------------------------------------
// Long runs.

unsigned long fnv1a(const std::string &s) {
    unsigned long h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

constexpr int kBurstWrites = 10000, kBurstWriteBytes = 16, kWarmUp = 3;
constexpr int kCycles = 30, kListings = 1000, kPolls = 10000, kNativeCycles = 3;

struct Summary {
    unsigned long burst_bytes = 0, burst_checksum = 0, cycles = 0, listings = 0, polls = 0;
} g_summary;

// The group's figures: the cost of one measurement first, a summary of every
// loop last.
class Soak : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        group_ = Stopwatch();
        Stopwatch watch;
        Figures f = measure();
        std::printf("     one measurement: %lu ms (%lu handles, %lu heap blocks)\n", watch.ms(), f.handles,
                    f.heap_blocks);
    }

    static void TearDownTestSuite() {
        std::printf("soak: %lu burst bytes (FNV-1a 0x%08lx, %d warm-up writes included), %lu measured "
                    "open/write/close cycles, %lu listings, %lu polls;",
                    g_summary.burst_bytes, g_summary.burst_checksum, kWarmUp, g_summary.cycles, g_summary.listings,
                    g_summary.polls);
        for (const Measured &m : g_measured)
            std::printf(" [%s: handles %lu->%lu, heap %lu->%lu blocks, %lu->%lu bytes]", m.what.c_str(),
                        m.before.handles, m.after.handles, m.before.heap_blocks, m.after.heap_blocks,
                        m.before.heap_bytes, m.after.heap_bytes);
        std::printf(" [%lu ms]\n", group_.ms());
    }

  private:
    static Stopwatch group_;
};

Stopwatch Soak::group_;

TEST_F(Soak, TenThousandWritesOf16BytesToCom5ArriveByteExactAndInOrder) {
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(pm_open("COM5", &h).ret, DWORD(TRUE)) << "PMOpenPort(\"COM5\")";
    // Each record carries its number, so a lost, doubled or swapped one shows.
    std::string all;
    for (int i = 0; i < kWarmUp + kBurstWrites; i++) {
        char record[kBurstWriteBytes + 1];
        std::snprintf(record, sizeof record, "#%05d:", i);
        std::string r(record);
        r += pattern(kBurstWriteBytes - r.size(), unsigned(i));
        all += r;
    }
    PeerLog log("com5");
    int failures = 0;
    auto write_record = [&](int i) {
        DWORD count = kCountSentinel;
        Call c = pm_write(h, all.data() + size_t(i) * kBurstWriteBytes, kBurstWriteBytes, &count);
        if ((c.ret != 0 || count != DWORD(kBurstWriteBytes)) && failures++ < 3)
            ADD_FAILURE() << "write " << i << ": status " << c.ret << ", count " << count;
    };
    for (int i = 0; i < kWarmUp; i++) write_record(i);
    Figures before = measure();
    Stopwatch watch;
    for (int i = kWarmUp; i < kWarmUp + kBurstWrites; i++) write_record(i);
    unsigned long took = watch.ms();
    Figures after = measure();
    EXPECT_EQ(failures, 0) << "writes that failed";
    expect_unchanged("burst of 10,000 writes", before, after);
    std::string seen = peer_received("com5", log.start(), all.size());
    const unsigned long seen_checksum = fnv1a(seen);
    EXPECT_EQ(seen.size(), all.size()) << "bytes at the peer";
    EXPECT_EQ(seen_checksum, fnv1a(all)) << "checksum (FNV-1a) of the bytes at the peer";
    expect_bytes("bytes at the peer", all, seen);
    EXPECT_EQ(log.received(), all.size()) << "bytes at the peer in all";
    EXPECT_EQ(pm_close(h).ret, DWORD(TRUE)) << "PMClosePort";
    g_summary.burst_bytes = seen.size();
    g_summary.burst_checksum = seen_checksum;
    std::printf("     burst: %lu bytes (FNV-1a 0x%08lx) in %lu ms\n", static_cast<unsigned long>(seen.size()),
                seen_checksum, took);
}

TEST_F(Soak, ThirtyOpenWriteCloseCyclesOnCom5EachReachThePeer) {
    const std::string body = pattern(100, 31);
    // One cycle; false at its first failed step, each step a failure of the test.
    auto cycle = [&](int i) {
        char head[32];
        std::snprintf(head, sizeof head, "cycle %02d:", i);
        std::string bytes = head + body;
        PeerLog log("com5");
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD opened = pm_open("COM5", &h).ret;
        EXPECT_EQ(opened, DWORD(TRUE)) << "PMOpenPort(\"COM5\")";
        if (opened != TRUE) return false;
        DWORD count = kCountSentinel;
        DWORD status = pm_write(h, bytes.data(), LONG(bytes.size()), &count).ret;
        EXPECT_EQ(status, 0u) << "PMWritePort status";
        bool ok = status == 0;
        if (ok) {
            EXPECT_EQ(count, bytes.size()) << "count";
            ok = count == bytes.size();
        }
        // The cycle's bytes must be at the peer before the close, which
        // does not wait for the output it keeps to arrive.
        std::string seen = peer_received("com5", log.start(), bytes.size());
        ok = expect_bytes("bytes of the cycle at the peer", bytes, seen) && ok;
        DWORD closed = pm_close(h).ret;
        EXPECT_EQ(closed, DWORD(TRUE)) << "PMClosePort";
        return closed == TRUE && ok;
    };
    for (int i = 0; i < 2; i++)
        if (!cycle(-1 - i)) return;
    Figures before = measure();
    int done = 0;
    for (int i = 0; i < kCycles; i++, done++)
        if (!cycle(i)) break;
    Figures after = measure();
    EXPECT_EQ(done, kCycles) << "cycles completed";
    expect_unchanged("30 open/write/close cycles", before, after);
    g_summary.cycles = done;
}

TEST_F(Soak, AThousandPortListingsEachFreedWithMsvcrtsFree) {
    FreeFn crt_free = msvcrt_free();
    ASSERT_NE(crt_free, nullptr) << "msvcrt.dll free found";
    DWORD first_count = 0;
    int failures = 0;
    auto list_once = [&](int i) {
        char **list = nullptr;
        DWORD count = kCountSentinel;
        Call r = pm_enumerate(&list, &count);
        if (r.ret != TRUE) {
            if (failures++ < 3) ADD_FAILURE() << "listing " << i << ": result " << r.ret << ", last-error " << r.err;
            return;
        }
        if (i == 0) first_count = count;
        if (count != first_count && failures++ < 3)
            ADD_FAILURE() << "listing " << i << ": " << count << " ports, the first had " << first_count;
        for (DWORD k = 0; k < count; k++) crt_free(list[k]);
        crt_free(list);
    };
    for (int i = 0; i < kWarmUp; i++) list_once(i);
    Figures before = measure();
    for (int i = 0; i < kListings; i++) list_once(i);
    Figures after = measure();
    EXPECT_EQ(failures, 0) << "listings that failed";
    EXPECT_GE(first_count, 1u) << "ports per listing";
    expect_unchanged("1,000 port listings", before, after);
    g_summary.listings = kListings - failures;
    std::printf("     listings: %lu ports each\n", first_count);
}

TEST_F(Soak, TenThousandPollsThroughReadUSBDataOnCom5EachGive0AndNoCallback) {
    Natives &n = natives();
    jstring com5 = n.jni.string("COM5");
    unsigned long serial = serial_handles();
    ASSERT_EQ(n.open_string(com5), 1) << "openUSBDevice(\"COM5\")";
    PeerLog log("com5");
    size_t delivered = n.deliveries();
    int wrong = 0;
    auto poll_once = [&](int i) {
        long r = n.poll(); // the status request fails with 50 on a pty: nothing to report
        if (r != kMonitorOk && wrong++ < 3) ADD_FAILURE() << "poll " << i << ": " << r;
    };
    for (int i = 0; i < kWarmUp; i++) poll_once(i);
    Figures before = measure();
    Stopwatch watch;
    for (int i = 0; i < kPolls; i++) poll_once(i);
    unsigned long took = watch.ms();
    Figures after = measure();
    EXPECT_EQ(wrong, 0) << "polls that did not return 0";
    EXPECT_EQ(n.deliveries(), delivered) << "sendArrayResults calls";
    EXPECT_EQ(serial_handles(), serial + 1) << "serial handles: no reconnect";
    EXPECT_EQ(log.received(), 0u) << "bytes at the peer: no set-up sent";
    expect_unchanged("10,000 polls", before, after);
    EXPECT_EQ(n.close(), 1) << "closeUSBDevice";
    EXPECT_EQ(serial_handles(), serial) << "serial handles after close";
    g_summary.polls = kPolls - wrong;
    std::printf("     polls: %d in %lu ms\n", kPolls, took);
}

TEST_F(Soak, OpenWriteCloseThroughTheNativesOnCom5ThreeTimes) {
    Natives &n = natives();
    jstring com5 = n.jni.string("COM5");
    jbyteArray data = n.jni.bytes("through the natives");
    unsigned long serial = serial_handles();
    // One cycle; false when a native gave the wrong result, each a failure of the test.
    auto cycle = [&] {
        PeerLog log("com5");
        long opened = n.open_string(com5);
        EXPECT_EQ(opened, 1) << "openUSBDevice(\"COM5\")";
        long written = n.write_array(data);
        EXPECT_EQ(written, 19) << "writeUSBData";
        log.expect("bytes at the peer", "through the natives"); // before the purging close
        long closed = n.close();
        EXPECT_EQ(closed, 1) << "closeUSBDevice";
        return closed == 1 && written == 19 && opened == 1;
    };
    if (!cycle()) return;
    Figures before = measure();
    for (int i = 0; i < kNativeCycles; i++)
        if (!cycle()) break;
    Figures after = measure();
    EXPECT_EQ(serial_handles(), serial) << "serial handles";
    expect_unchanged("3 native open/write/close cycles", before, after);
}

// ---------------------------------------------------------------------------
// A port name that opens a file.

TEST_F(Soak, PMWritePortOf1MiBToAFileOpenedAsCOMXFillsItWithExactlyThoseBytesInOrder) {
    const char *path = "COMX";
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << "CreateFileA(\"COMX\") in the empty working directory";
    CloseHandle(f);
    const std::string data = pattern(1 << 20, 41);
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD opened = pm_open(path, &h).ret;
    EXPECT_EQ(opened, DWORD(TRUE)) << "PMOpenPort(\"COMX\")";
    if (opened == TRUE) {
        DWORD count = kCountSentinel;
        EXPECT_EQ(pm_write(h, data.data(), LONG(data.size()), &count).ret, 0u) << "PMWritePort status";
        EXPECT_EQ(count, data.size()) << "count";
        EXPECT_EQ(pm_close(h).ret, DWORD(TRUE)) << "PMClosePort";
        std::string seen;
        HANDLE r = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(r, INVALID_HANDLE_VALUE) << "the file opens for reading";
        if (r != INVALID_HANDLE_VALUE) {
            std::string chunk(65536, '\0');
            DWORD got = 0;
            while (ReadFile(r, &chunk[0], DWORD(chunk.size()), &got, nullptr) && got) seen.append(chunk.data(), got);
            CloseHandle(r);
        }
        EXPECT_EQ(seen.size(), data.size()) << "file size";
        EXPECT_EQ(fnv1a(seen), fnv1a(data)) << "checksum (FNV-1a) of the file";
        expect_bytes("file contents", data, seen);
    }
    EXPECT_NE(DeleteFileA(path), 0) << "DeleteFileA(\"COMX\")";
}

} // namespace
} // namespace wt
