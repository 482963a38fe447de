// Hardening of the real DLL: the last port name a too-long name empties, as
// the natives' reconnect shows (group hardening; the bad names, handles,
// lengths and sizes are the contract suite's);
// long runs of normal use (a write burst, open/write/close cycles, port
// listings, status polls through the natives) after which the process holds
// the handles and heap it held before, and a file reached by a port name
// filled in order (group soak).
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "natives.h"
#include "peer.h"

#include "fake_jni.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace wt {
namespace {

const void *hv(HANDLE h) { return h; }

constexpr long kMonitorOk = 0, kMonitorDeviceError = 6;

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

// Growth a loop may show without being called a leak: the harness and the C
// runtime may keep a few small blocks of their own. Handles get no slack.
constexpr unsigned long kHeapSlackBytes = 4095; // under 4 KiB
constexpr unsigned long kHeapSlackBlocks = 16;

struct Measured {
    std::string what;
    Figures before, after;
};
std::vector<Measured> g_measured;

// Prints the figures of a loop and fails the case when the handles changed or
// the heap grew beyond the slack.
void expect_unchanged(const char *what, const Figures &before, const Figures &after) {
    std::printf("     %s: handles %lu -> %lu, heap blocks %lu -> %lu, heap bytes %lu -> %lu\n", what, before.handles,
                after.handles, before.heap_blocks, after.heap_blocks, before.heap_bytes, after.heap_bytes);
    g_measured.push_back({what, before, after});
    expect_eq("handles after the loop", before.handles, after.handles);
    if (after.heap_bytes > before.heap_bytes + kHeapSlackBytes)
        fail("heap grew by %lu bytes across the loop (slack %lu)", after.heap_bytes - before.heap_bytes,
             kHeapSlackBytes);
    if (after.heap_blocks > before.heap_blocks + kHeapSlackBlocks)
        fail("heap grew by %lu blocks across the loop (slack %lu)", after.heap_blocks - before.heap_blocks,
             kHeapSlackBlocks);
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
    const char *label;
    std::string name;
};

std::vector<NameRow> name_rows() {
    return {
        {"260 characters \"COM5.xxx...\"", name_of("COM5.", 260, 'x')},
        {"260 characters of no known prefix", name_of("XYZ", 260, 'x')},
        {"10,000 characters \"COM5555...\"", name_of("COM5", 10000, '5')},
    };
}

// Makes the last port name "COM5" (an open and a close) and puts the natives'
// device into the failed-open state, in which a poll reconnects by the last
// port name.
bool last_name_is_com5() {
    static bool device_failed = false;
    if (!device_failed) {
        if (!expect_eq("openUSBDevice(\"XYZ1\") leaves the device failed", 0,
                       natives().open_string(natives().jni.string("XYZ1"))))
            return false;
        device_failed = true;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!expect_eq("PMOpenPort(\"COM5\") to record the last port name", TRUE, pm_open("COM5", &h).ret)) return false;
    return expect_eq("PMClosePort", TRUE, pm_close(h).ret);
}

// A poll on the failed device reconnects by the last port name: an empty name
// opens nothing; "COM5" would be reopened and sent the set-up bytes.
void expect_last_name_empty() {
    PeerLog com5("com5");
    unsigned long serial = serial_handles();
    expect_eq("readUSBData (status request on INVALID_HANDLE_VALUE: 6)", kMonitorDeviceError, natives().poll());
    expect_eq("serial handles: the reconnect opened nothing", serial, serial_handles());
    expect_eq("bytes at COM5's peer: no set-up sent", 0, com5.received());
}

void open_name_tests() {
    for (const NameRow &row : name_rows()) {
        run_case(std::string("PMOpenPort, ") + row.label + ": 0 with 1796, the last port name emptied", [&] {
            if (!last_name_is_com5()) return;
            HANDLE h = UNSET_HANDLE;
            Call r = pm_open(row.name.c_str(), &h);
            expect_eq("PMOpenPort result", FALSE, r.ret);
            expect_eq("last-error", ERROR_UNKNOWN_PORT, r.err);
            expect_eq("handle", hv(INVALID_HANDLE_VALUE), hv(h));
            expect_last_name_empty();
        });
    }

    run_case("openUSBDevice of a 10,000-character name: 0, and the last port name emptied", [] {
        if (!last_name_is_com5()) return;
        jstring name = natives().jni.string(name_of("COM5", 10000, '5'));
        expect_eq("openUSBDevice", 0, natives().open_string(name));
        expect_last_name_empty();
    });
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

void burst_test() {
    run_case("10,000 writes of 16 bytes to COM5 arrive byte-exact and in order; handles and heap unchanged", [] {
        HANDLE h = INVALID_HANDLE_VALUE;
        if (!expect_eq("PMOpenPort(\"COM5\")", TRUE, pm_open("COM5", &h).ret)) return;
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
            if ((c.ret != 0 || count != kBurstWriteBytes) && failures++ < 3)
                fail("write %d: status %lu, count %lu", i, c.ret, count);
        };
        for (int i = 0; i < kWarmUp; i++) write_record(i);
        Figures before = measure();
        Stopwatch watch;
        for (int i = kWarmUp; i < kWarmUp + kBurstWrites; i++) write_record(i);
        unsigned long took = watch.ms();
        Figures after = measure();
        expect_eq("writes that failed", 0, failures);
        expect_unchanged("burst of 10,000 writes", before, after);
        std::string seen = peer_received("com5", log.start(), all.size());
        expect_eq("bytes at the peer", all.size(), seen.size());
        expect_eq("checksum (FNV-1a) of the bytes at the peer", fnv1a(all), fnv1a(seen));
        expect_bytes("bytes at the peer", all, seen);
        expect_eq("bytes at the peer in all", all.size(), log.received());
        expect_eq("PMClosePort", TRUE, pm_close(h).ret);
        g_summary.burst_bytes = seen.size();
        g_summary.burst_checksum = fnv1a(seen);
        std::printf("     burst: %lu bytes (FNV-1a 0x%08lx) in %lu ms\n", static_cast<unsigned long>(seen.size()),
                    fnv1a(seen), took);
    });
}

void cycle_test() {
    run_case("30 open/write/close cycles on COM5 each reach the peer; handles and heap unchanged", [] {
        const std::string body = pattern(100, 31);
        auto cycle = [&](int i) {
            char head[32];
            std::snprintf(head, sizeof head, "cycle %02d:", i);
            std::string bytes = head + body;
            PeerLog log("com5");
            HANDLE h = INVALID_HANDLE_VALUE;
            if (!expect_eq("PMOpenPort(\"COM5\")", TRUE, pm_open("COM5", &h).ret)) return false;
            DWORD count = kCountSentinel;
            bool ok = expect_eq("PMWritePort status", 0, pm_write(h, bytes.data(), LONG(bytes.size()), &count).ret) &&
                      expect_eq("count", bytes.size(), count);
            // The cycle's bytes must be at the peer before the close, which
            // does not wait for the output it keeps to arrive.
            std::string seen = peer_received("com5", log.start(), bytes.size());
            ok = expect_bytes("bytes of the cycle at the peer", bytes, seen) && ok;
            return expect_eq("PMClosePort", TRUE, pm_close(h).ret) && ok;
        };
        for (int i = 0; i < 2; i++)
            if (!cycle(-1 - i)) return;
        Figures before = measure();
        int done = 0;
        for (int i = 0; i < kCycles; i++, done++)
            if (!cycle(i)) break;
        Figures after = measure();
        expect_eq("cycles completed", kCycles, done);
        expect_unchanged("30 open/write/close cycles", before, after);
        g_summary.cycles = done;
    });
}

typedef void(__cdecl *FreeFn)(void *);

void listing_test() {
    run_case("1,000 port listings, each freed with msvcrt's free; handles and heap unchanged", [] {
        HMODULE crt = GetModuleHandleA("msvcrt.dll");
        FreeFn crt_free =
            crt ? reinterpret_cast<FreeFn>(reinterpret_cast<void (*)()>(GetProcAddress(crt, "free"))) : nullptr;
        if (!expect_true("msvcrt.dll free found", crt_free != nullptr)) return;
        DWORD first_count = 0;
        int failures = 0;
        auto list_once = [&](int i) {
            char **list = nullptr;
            DWORD count = kCountSentinel;
            Call r = pm_enumerate(&list, &count);
            if (r.ret != TRUE) {
                if (failures++ < 3) fail("listing %d: result %lu, last-error %lu", i, r.ret, r.err);
                return;
            }
            if (i == 0) first_count = count;
            if (count != first_count && failures++ < 3)
                fail("listing %d: %lu ports, the first had %lu", i, count, first_count);
            for (DWORD k = 0; k < count; k++) crt_free(list[k]);
            crt_free(list);
        };
        for (int i = 0; i < kWarmUp; i++) list_once(i);
        Figures before = measure();
        for (int i = 0; i < kListings; i++) list_once(i);
        Figures after = measure();
        expect_eq("listings that failed", 0, failures);
        expect_at_least("ports per listing", 1, first_count);
        expect_unchanged("1,000 port listings", before, after);
        g_summary.listings = kListings - failures;
        std::printf("     listings: %lu ports each\n", first_count);
    });
}

void poll_test() {
    run_case("10,000 polls through readUSBData on COM5: each 0, no callback; handles and heap unchanged", [] {
        Natives &n = natives();
        jstring com5 = n.jni.string("COM5");
        unsigned long serial = serial_handles();
        if (!expect_eq("openUSBDevice(\"COM5\")", 1, n.open_string(com5))) return;
        PeerLog log("com5");
        size_t delivered = n.deliveries();
        int wrong = 0;
        auto poll_once = [&](int i) {
            long r = n.poll(); // the status request fails with 50 on a pty: nothing to report
            if (r != kMonitorOk && wrong++ < 3) fail("poll %d: %ld", i, r);
        };
        for (int i = 0; i < kWarmUp; i++) poll_once(i);
        Figures before = measure();
        Stopwatch watch;
        for (int i = 0; i < kPolls; i++) poll_once(i);
        unsigned long took = watch.ms();
        Figures after = measure();
        expect_eq("polls that did not return 0", 0, wrong);
        expect_eq("sendArrayResults calls", delivered, n.deliveries());
        expect_eq("serial handles: no reconnect", serial + 1, serial_handles());
        expect_eq("bytes at the peer: no set-up sent", 0, log.received());
        expect_unchanged("10,000 polls", before, after);
        expect_eq("closeUSBDevice", 1, n.close());
        expect_eq("serial handles after close", serial, serial_handles());
        g_summary.polls = kPolls - wrong;
        std::printf("     polls: %d in %lu ms\n", kPolls, took);
    });

    run_case("openUSBDevice / writeUSBData / closeUSBDevice on COM5, 3 times; handles and heap unchanged", [] {
        Natives &n = natives();
        jstring com5 = n.jni.string("COM5");
        jbyteArray data = n.jni.bytes("through the natives");
        unsigned long serial = serial_handles();
        auto cycle = [&] {
            PeerLog log("com5");
            bool ok = expect_eq("openUSBDevice(\"COM5\")", 1, n.open_string(com5));
            ok = expect_eq("writeUSBData", 19, n.write_array(data)) && ok;
            log.expect("bytes at the peer", "through the natives"); // before the purging close
            return expect_eq("closeUSBDevice", 1, n.close()) && ok;
        };
        if (!cycle()) return;
        Figures before = measure();
        for (int i = 0; i < kNativeCycles; i++)
            if (!cycle()) break;
        Figures after = measure();
        expect_eq("serial handles", serial, serial_handles());
        expect_unchanged("3 native open/write/close cycles", before, after);
    });
}

// ---------------------------------------------------------------------------
// A port name that opens a file.

void file_test() {
    run_case("PMWritePort of 1 MiB to a file opened as \"COMX\" fills it with exactly those bytes, in order", [] {
        const char *path = "COMX";
        HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!expect_true("CreateFileA(\"COMX\") in the empty working directory", f != INVALID_HANDLE_VALUE)) return;
        CloseHandle(f);
        const std::string data = pattern(1 << 20, 41);
        HANDLE h = INVALID_HANDLE_VALUE;
        if (expect_eq("PMOpenPort(\"COMX\")", TRUE, pm_open(path, &h).ret)) {
            DWORD count = kCountSentinel;
            expect_eq("PMWritePort status", 0, pm_write(h, data.data(), LONG(data.size()), &count).ret);
            expect_eq("count", data.size(), count);
            expect_eq("PMClosePort", TRUE, pm_close(h).ret);
            std::string seen;
            HANDLE r = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (expect_true("the file opens for reading", r != INVALID_HANDLE_VALUE)) {
                std::string chunk(65536, '\0');
                DWORD got = 0;
                while (ReadFile(r, &chunk[0], DWORD(chunk.size()), &got, nullptr) && got)
                    seen.append(chunk.data(), got);
                CloseHandle(r);
            }
            expect_eq("file size", data.size(), seen.size());
            expect_eq("checksum (FNV-1a) of the file", fnv1a(data), fnv1a(seen));
            expect_bytes("file contents", data, seen);
        }
        expect_true("DeleteFileA(\"COMX\")", DeleteFileA(path) != 0);
    });
}

} // namespace

void hardening_tests() {
    open_name_tests();
}

void soak_tests() {
    Stopwatch group;
    {
        Stopwatch watch;
        Figures f = measure();
        std::printf("     one measurement: %lu ms (%lu handles, %lu heap blocks)\n", watch.ms(), f.handles,
                    f.heap_blocks);
    }
    burst_test();
    cycle_test();
    listing_test();
    poll_test();
    file_test();

    std::printf("soak: %lu burst bytes (FNV-1a 0x%08lx, %d warm-up writes included), %lu measured "
                "open/write/close cycles, %lu listings, %lu polls;",
                g_summary.burst_bytes, g_summary.burst_checksum, kWarmUp, g_summary.cycles, g_summary.listings,
                g_summary.polls);
    for (const Measured &m : g_measured)
        std::printf(" [%s: handles %lu->%lu, heap %lu->%lu blocks, %lu->%lu bytes]", m.what.c_str(), m.before.handles,
                    m.after.handles, m.before.heap_blocks, m.after.heap_blocks, m.before.heap_bytes,
                    m.after.heap_bytes);
    std::printf(" [%lu ms]\n", group.ms());
}

} // namespace wt
