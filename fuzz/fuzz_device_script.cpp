// Fuzz target: a scripted printer. The input, byte by byte, scripts what the
// simulated platform answers (at once, pending for a while, never, counts
// above what was asked, error codes, failed events, waits and allocations)
// and drives PMWritePort, PMReadPort, the status poll and the other natives
// on the device the natives opened. After every call: counts within what
// was asked, results within their documented sets, nothing left held or
// running, no misuse seen by the simulator.
#include "fuzz_check.h"

#include "bridge/device_handle.h"
#include "bridge/status_monitor.h"
#include "fake_jni.h"
#include "jpos_PortComm_USBWinComm.h"
#include "port/port_api.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace {

using namespace vorn;
using sim::Op;
using sim::Step;

const char usb_path[] = "\\\\?\\usb#vid_0001&pid_0001#printer";

// Codes a request may end with; 997 makes the step pending.
const DWORD codes[] = {0, 5, 6, 21, 23, 28, 31, 170, 234, 995, 997, 1167, 1460};
// Milliseconds, used both for how long a scripted request stays pending and for how far
// sim::advance moves the clock. The values on either side of 2000 and 9000 let a request end just
// before, exactly at or just after those times.
const uint64_t waits[] = {0, 1, 10, 500, 1999, 2000, 2001, 8999, 9000, 9001, 30000};
// Added to a count the platform already reported. With 0x7FFFFFFF, even a true count of 1 becomes
// 0x80000000, which is negative when read as a signed 32-bit number.
const DWORD excesses[] = {1, 63, 64, 1000, 65536, 0x7FFFFFFF};
const int max_actions = 48;

// Reads the input from the front; 0 once it is used up.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    unsigned word() { return unsigned(byte()) << 8 | byte(); }
    // One input byte, modulo the table's size, chooses the entry: for the 13 codes, byte 20 gives
    // index 7, which is 170. Once the input is used up the choice is the first entry.
    template <class T, size_t N> const T &pick(const T (&table)[N]) { return table[byte() % N]; }
    // Gives fewer than n bytes when fewer are left, so p_ can reach end_ but not pass it.
    std::string bytes(size_t n) {
        n = std::min(n, size_t(end_ - p_));
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return s;
    }

  private:
    const uint8_t *p_, *end_;
};

// ---- platform slots that report more bytes than were asked for ----
// The simulator never does; these add an excess to the count of the next
// call(s) of one slot that reports a count.

enum Slot { ReadSlot, WriteSlot, ResultSlot, IoctlSlot, SlotCount };
// The remaining calls to inflate are counted per slot, but amount is shared, so scripting a new
// excess also changes the amount for slots still waiting. The write checks compare told before and
// after a call: if it moved, the library was given a false count and the device's own tally is no
// longer compared with it.
struct Excess {
    int calls[SlotCount] = {};
    DWORD amount = 0;
    size_t told = 0; // counts inflated so far
} g_excess;

// A call without a count pointer uses up none of the scripted calls, so the excess waits for the
// next call that has somewhere to report it.
void inflate(Slot s, DWORD *count) {
    if (!count || g_excess.calls[s] <= 0) return;
    g_excess.calls[s]--;
    g_excess.told++;
    *count += g_excess.amount;
}

// The simulator does the real work first and only a read that succeeds at once is inflated. A
// pending read returns FALSE here, and its count is inflated when over_GetOverlappedResult reports
// it.
BOOL WINAPI over_ReadFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    BOOL r = sim::table().ReadFile(h, buf, size, count, ov);
    if (r) inflate(ReadSlot, count);
    return r;
}
BOOL WINAPI over_WriteFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ov) {
    BOOL r = sim::table().WriteFile(h, buf, size, count, ov);
    if (r) inflate(WriteSlot, count);
    return r;
}
BOOL WINAPI over_GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    BOOL r = sim::table().GetOverlappedResult(h, ov, count, wait);
    // A request that ended with an error also reports a count, so it is inflated as well. One
    // still running is left alone, so that asking early does not use up the excess. The last error
    // has to be read directly after the simulator's call, before another call can replace it.
    if (r || os().GetLastError() != ERROR_IO_INCOMPLETE) inflate(ResultSlot, count); // the request had ended
    return r;
}
BOOL WINAPI over_DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                 LPDWORD returned, LPOVERLAPPED ov) {
    BOOL r = sim::table().DeviceIoControl(h, code, in, in_size, out, out_size, returned, ov);
    if (r) inflate(IoctlSlot, returned);
    return r;
}

// ---- the world ----

struct World {
    sim::Device *dev = nullptr;
    bool overlapped = false;
    const char *name = nullptr;
    std::unique_ptr<fakejni::Env> jni;
    // self is a receiver with the callback and bare is one without it. lock is the object handed
    // to a poll, whose monitor check_after expects to find fully left.
    jobject self = nullptr, bare = nullptr, lock = nullptr;
    JNIEnv *env() { return jni->env(); }
};

// The simulator and g_excess are global and one process runs many inputs, so both are reset before
// anything is added; a leftover excess would make a crash depend on earlier inputs. Only the USB
// device is marked overlapped, which lets decode_step script requests there that do not end.
void make_world(World &w, unsigned kind) {
    sim::reset();
    sim::set_recording(false);
    g_excess = Excess{};
    sim::Device &usb = sim::add_usb_interface({usb_path});
    sim::Device &com = sim::add_serial("COM5");
    sim::Device &lpt = sim::add_device("LPT1");
    // Five names are registered, while enumerate expects exactly four to be listed; change the two
    // together.
    sim::set_spooler_ports({"COM1:", "LPT1:", "USB001", "FILE:", "com12:"});
    switch (kind % 3) {
    case 0:
        w.dev = &usb;
        w.overlapped = true;
        w.name = "USB001";
        break;
    case 1:
        w.dev = &com;
        w.name = "COM5";
        break;
    default:
        w.dev = &lpt;
        w.name = "LPT1";
        break;
    }
    sim::set_op<Op::ReadFile>(over_ReadFile);
    sim::set_op<Op::WriteFile>(over_WriteFile);
    sim::set_op<Op::GetOverlappedResult>(over_GetOverlappedResult);
    sim::set_op<Op::DeviceIoControl>(over_DeviceIoControl);
    w.jni = std::make_unique<fakejni::Env>();
    w.self = w.jni->receiver(true);
    w.bare = w.jni->receiver(false);
    w.lock = w.jni->lock_object();
}

// The natives' device as it is now.
struct DeviceNow {
    HANDLE handle;
    bool closed;
    bool holds_port() const { return !closed && handle && handle != INVALID_HANDLE_VALUE; }
};
// Copies the two fields, and d is gone on return, so the caller enters the next native with
// nothing held. The copy is a snapshot: a poll may reconnect and change the handle, which is why
// check_after takes a new one.
DeviceNow device_now() {
    bridge::SharedDevice d;
    return {d->handle, d->closed};
}

void check_after(World &w, const char *what) {
    fuzz::check_released(what);
    FUZZ_CHECK(w.jni->elements_held() == 0, "after %s: array elements left held", what);
    FUZZ_CHECK(w.jni->strings_held() == 0, "after %s: string characters left held", what);
    FUZZ_CHECK(w.jni->monitor_depth(w.lock) == 0, "after %s: the lock's monitor left entered", what);
    DeviceNow d = device_now();
    // check_released lets a port stay open, so this is the check that finds a leaked one: exactly
    // one port while the device holds a usable handle, otherwise none. It covers a failed reopen
    // and a reconnect inside a poll.
    FUZZ_CHECK(sim::open_ports() == (d.holds_port() ? 1u : 0u), "after %s: %zu ports open, device holds %d", what,
               sim::open_ports(), int(d.holds_port()));
}

// Whether code is one the platform could have handed back unchanged here.
bool platform_code(DWORD code) {
    // WAIT_FAILED is not among the scripted codes but can come from a wait that inject made fail.
    // The ERROR_NOT_ENOUGH_MEMORY that inject gives CreateEventA is left out on purpose of this
    // list, so handing that code back unchanged breaks the check.
    if (code == ERROR_INVALID_HANDLE || code == WAIT_FAILED) return true;
    for (DWORD c : codes)
        if (c == code && c != ERROR_IO_PENDING && c != 0) return true;
    return false;
}

// Small counts are exact and larger ones go in steps of 16: 0x7F is 127, 0x80 is 0, 0x90 is 256
// and 0xFE is 2016. 0xFF stands for all the bytes asked for.
DWORD decode_count(uint8_t c) {
    if (c == 0xFF) return sim::all_bytes;
    return c < 0x80 ? c : DWORD(c - 0x80) * 16;
}

Step decode_step(Input &in, bool overlapped, bool with_data) {
    uint8_t kind = in.byte();
    DWORD count = decode_count(in.byte());
    Step s;
    switch (kind % 4) {
    case 0: s = Step::done(count); break;
    case 1: {
        DWORD code = in.pick(codes);
        // ERROR_IO_PENDING is not a way for a request to end, so it turns the step into a pending
        // one that succeeds later. In the next case, where the step is pending already, it is
        // replaced by 0, success.
        s = code == ERROR_IO_PENDING ? Step::pending(in.pick(waits), count) : Step::fail(code, count);
        break;
    }
    case 2: {
        uint64_t ms = in.pick(waits);
        DWORD code = in.pick(codes);
        s = Step::pending(ms, count, code == ERROR_IO_PENDING ? 0 : code);
        break;
    }
    default:
        // A plain handle's call returns when its request ends, so a request
        // there cannot run forever: it takes a long time instead.
        s = overlapped ? Step::never(count) : Step::pending(in.pick(waits), count);
        break;
    }
    // At most 96 bytes, chosen independently of count, so a step may claim more or fewer bytes
    // than it supplies.
    if (with_data) s.data = in.bytes(in.byte() % 97);
    return s;
}

// ops and errors run in parallel, one error per operation. The failing call is numbered from the
// start of the run, hence the calls made so far are added. Byte 13 chooses index 1,
// WaitForSingleObject, and 3 calls ahead: the next three waits work and the fourth fails.
void inject(Input &in) {
    static const Op ops[] = {Op::CreateEventA, Op::WaitForSingleObject, Op::mem_alloc, Op::HeapAlloc};
    static const DWORD errors[] = {ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_HANDLE, 0, 0};
    uint8_t b = in.byte();
    size_t which = b % 4;
    int ahead = (b >> 2) % 8;
    sim::fail_nth(ops[which], int(sim::count(ops[which])) + 1 + ahead, errors[which]);
}

std::unique_ptr<BYTE[]> pattern_block(size_t n, uint8_t seed) {
    std::unique_ptr<BYTE[]> p(new BYTE[n ? n : 1]);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts each repetition. Byte 0 is seed, byte
    // 256 is seed + 1 and byte 1024 is seed + 4, so a chunk sent twice, skipped or taken from the
    // wrong offset does not compare equal.
    for (size_t i = 0; i < n; i++) p[i] = BYTE(seed + i * 7 + i / 251);
    return p;
}

// The top two bits choose the range: 0 to 1023, 1024 to 3071, 0 to 16383, or one of the odd
// lengths, among them -1 and the most negative LONG. 0xC001, for example, gives odd[1], which is
// -1.
LONG decode_length(Input &in) {
    unsigned v = in.word();
    switch (v >> 14) {
    case 0: return LONG(v & 0x3FF);
    case 1: return LONG(1024 + (v & 0x7FF));
    case 2: return LONG(v & 0x3FFF);
    default: {
        static const LONG odd[] = {0, -1, LONG(0x80000000u), 1024, 2048, 1};
        return odd[v % 6];
    }
    }
}

void write_port(World &w, Input &in) {
    DeviceNow d = device_now();
    uint8_t flags = in.byte();
    LONG length = decode_length(in);
    if (d.closed) return; // its handle names nothing any more
    size_t n = length > 0 ? size_t(length) : 0;
    auto data = pattern_block(n, flags);
    bool with_count = (flags & 1) == 0;
    // Larger than any length decode_length can give, so a count left untouched is recognised and
    // also fails the check that count is at most n.
    DWORD count = 0xDEADBEEF;
    size_t told = g_excess.told;
    size_t before = w.dev->received.size();
    DWORD r = PMWritePort(d.handle, data.get(), length, with_count ? &count : nullptr);

    FUZZ_CHECK(r == 0 || r == ERROR_GEN_FAILURE || r == ERROR_TIMEOUT || platform_code(r), "PMWritePort returned %lu",
               (unsigned long)r);
    if (d.handle == INVALID_HANDLE_VALUE)
        FUZZ_CHECK(r == ERROR_GEN_FAILURE && (!with_count || count == 0xDEADBEEF),
                   "PMWritePort on no port: %lu, count %lu", (unsigned long)r, (unsigned long)count);
    if (length < 0)
        FUZZ_CHECK(r == ERROR_GEN_FAILURE, "PMWritePort of a negative length returned %lu", (unsigned long)r);
    if (with_count && d.handle != INVALID_HANDLE_VALUE) {
        FUZZ_CHECK(count <= n, "PMWritePort of %ld bytes counted %lu", long(length), (unsigned long)count);
        // Success and a full count must go together in both directions: a short write may not
        // return 0, and a full one may not return an error.
        FUZZ_CHECK((r == 0) == (length >= 0 && count == DWORD(length)),
                   "PMWritePort of %ld bytes returned %lu with count %lu", long(length), (unsigned long)r,
                   (unsigned long)count);
        size_t took = w.dev->received.size() - before;
        // The subtraction above is unsigned and wraps if received became shorter during the call;
        // the size test here keeps such a value from being used. After a failed or partial write
        // took may be below n, but count must still match it.
        if (g_excess.told == told && w.dev->received.size() >= before) {
            FUZZ_CHECK(took <= n && std::memcmp(w.dev->received.data() + before, data.get(), took) == 0,
                       "the device took %zu bytes that are not the data's first ones", took);
            FUZZ_CHECK(count == took, "PMWritePort counted %lu, the device took %zu (status %lu)", (unsigned long)count,
                       took, (unsigned long)r);
        }
    }
    check_after(w, "PMWritePort");
}

void read_port(World &w, Input &in) {
    DeviceNow d = device_now();
    uint8_t flags = in.byte();
    // With the top bit set, the next byte times 4 gives 0 to 1020; otherwise the low seven bits
    // give 0 to 127. Size 0 is reachable both ways.
    DWORD size = flags & 0x80 ? DWORD(in.byte()) * 4 : DWORD(flags & 0x7F);
    if (d.closed) return;
    std::unique_ptr<BYTE[]> buffer(new BYTE[size ? size : 1]); // ASan watches its end
    bool with_count = (in.byte() & 1) == 0;
    DWORD count = 0xDEADBEEF;
    size_t reads = sim::count(Op::ReadFile);
    DWORD r = PMReadPort(d.handle, buffer.get(), size, with_count ? &count : nullptr);
    // Comparing the number of ReadFile calls shows whether the request reached the platform. If it
    // did not, the only accepted outcome is ERROR_GEN_FAILURE with the count set to 0.
    bool read_made = sim::count(Op::ReadFile) != reads;

    FUZZ_CHECK(r == 0 || r == ERROR_GEN_FAILURE || r == ERROR_TIMEOUT || r == ERROR_MORE_DATA || platform_code(r),
               "PMReadPort returned %lu", (unsigned long)r);
    if (with_count && d.handle == INVALID_HANDLE_VALUE)
        FUZZ_CHECK(r == ERROR_GEN_FAILURE && count == 0xDEADBEEF, "PMReadPort on no port touched the count");
    if (with_count && d.handle != INVALID_HANDLE_VALUE) {
        FUZZ_CHECK(count <= size, "PMReadPort of %lu bytes counted %lu (status %lu)", (unsigned long)size,
                   (unsigned long)count, (unsigned long)r);
        if (!read_made)
            FUZZ_CHECK(r == ERROR_GEN_FAILURE && count == 0, "PMReadPort without a request: %lu, count %lu",
                       (unsigned long)r, (unsigned long)count);
    }
    check_after(w, "PMReadPort");
}

// One byte sets up the whole poll: bit 0 takes the receiver without a callback, bit 1 passes no
// lock, bits 2 and 3 make array creation and element access fail, bit 4 makes the callback throw.
void poll(World &w, Input &in) {
    uint8_t flags = in.byte();
    jobject receiver = flags & 1 ? w.bare : w.self;
    jobject lock = flags & 2 ? nullptr : w.lock;
    w.jni->fail_new_byte_array = flags >> 2 & 1;
    w.jni->fail_array_elements = flags >> 3 & 1;
    w.jni->callback_throws = (flags >> 4 & 1) != 0;
    bool was_closed = device_now().closed;
    size_t delivered = w.jni->delivered(w.self).size();
    jint r = Java_jpos_PortComm_USBWinComm_readUSBData(w.env(), receiver, lock);

    static const std::set<jint> results = {
        bridge::MONITOR_OK,           bridge::MONITOR_NO_CALLBACK,   bridge::MONITOR_PAPER_OUT,
        bridge::MONITOR_DEVICE_ERROR, bridge::MONITOR_NOT_CONNECTED, bridge::MONITOR_BUSY};
    FUZZ_CHECK(results.count(r), "readUSBData returned %d", int(r));
    // Checked in one direction only: a poll with the bare receiver may also end with another
    // result.
    if (r == bridge::MONITOR_NO_CALLBACK)
        FUZZ_CHECK(receiver == w.bare, "no callback reported for a receiver with one");
    if (was_closed) FUZZ_CHECK(r == bridge::MONITOR_NOT_CONNECTED, "a poll of a closed device returned %d", int(r));
    auto now = w.jni->delivered(w.self);
    FUZZ_CHECK(now.size() <= delivered + 1, "one poll delivered %zu arrays", now.size() - delivered);
    if (now.size() > delivered)
        FUZZ_CHECK(now.back().size() <= bridge::STATUS_GATHER_LIMIT + bridge::STATUS_READ_BYTES,
                   "a poll delivered %zu bytes", now.back().size());
    // The switches are turned off even if the poll did not reach them, so that they cannot fail a
    // later, unrelated native.
    w.jni->fail_new_byte_array = 0;
    w.jni->fail_array_elements = 0;
    w.jni->callback_throws = false;
    w.env()->ExceptionClear(); // as the Java caller would see it thrown
    check_after(w, "readUSBData");
}

void write_native(World &w, Input &in) {
    uint8_t flags = in.byte();
    // A negative length becomes an empty array here, since a Java array has no negative size.
    LONG length = decode_length(in);
    size_t n = length > 0 ? size_t(length) : 0;
    auto data = pattern_block(n, flags);
    w.jni->fail_array_elements = flags & 1;
    bool closed = device_now().closed;
    size_t told = g_excess.told;
    size_t before = w.dev->received.size();
    jint r = Java_jpos_PortComm_USBWinComm_writeUSBData(
        w.env(), w.self, w.jni->bytes(std::string(reinterpret_cast<const char *>(data.get()), n)));
    FUZZ_CHECK(r >= 0 && size_t(r) <= n, "writeUSBData of %zu bytes returned %d", n, int(r));
    if (closed) FUZZ_CHECK(r == 0, "writeUSBData on a closed device returned %d", int(r));
    if (g_excess.told == told && w.dev->received.size() >= before)
        FUZZ_CHECK(size_t(r) == w.dev->received.size() - before, "writeUSBData returned %d, the device took %zu",
                   int(r), w.dev->received.size() - before);
    w.jni->fail_array_elements = 0;
    w.env()->ExceptionClear();
    check_after(w, "writeUSBData");
}

// Bit 0 closes and bit 1 opens, so both together make a close followed by an open. Bit 1 alone may
// open while a port is already held, and check_after then requires that just one port is left.
void reopen(World &w, Input &in) {
    uint8_t flags = in.byte();
    if (flags & 1) {
        bool held = device_now().holds_port();
        jint r = Java_jpos_PortComm_USBWinComm_closeUSBDevice(w.env(), w.self);
        FUZZ_CHECK(r == 0 || r == 1, "closeUSBDevice returned %d", int(r));
        FUZZ_CHECK(r == (held ? 1 : 0), "closeUSBDevice returned %d with a port held %d", int(r), int(held));
        check_after(w, "closeUSBDevice");
    }
    if (flags & 2) {
        w.jni->fail_string_chars = flags >> 2 & 1;
        jlong r = Java_jpos_PortComm_USBWinComm_openUSBDevice(w.env(), w.self, w.jni->string(w.name));
        // Failure is accepted here, unlike for the first open in run, because an injected error or
        // a failed string access may be in effect.
        FUZZ_CHECK(r == 0 || r == 1, "openUSBDevice returned %lld", (long long)r);
        w.jni->fail_string_chars = 0;
        w.env()->ExceptionClear();
        check_after(w, "openUSBDevice");
    }
}

void enumerate(World &w) {
    // Recognisable values that a failed call is checked against: the list pointer must be
    // unchanged and the count set to 0. On success each name is freed before the list that holds
    // it.
    char **list = reinterpret_cast<char **>(uintptr_t(0x5A5A));
    DWORD count = 77;
    BOOL r = PMEnumeratePorts(&list, &count);
    FUZZ_CHECK(r == 0 || r == 1, "PMEnumeratePorts returned %d", int(r));
    if (r) {
        FUZZ_CHECK(count == 4, "PMEnumeratePorts listed %lu printer ports", (unsigned long)count);
        for (DWORD i = 0; i < count; i++) os().mem_free(list[i]);
        os().mem_free(list);
    } else {
        FUZZ_CHECK(count == 0 && list == reinterpret_cast<char **>(uintptr_t(0x5A5A)),
                   "a failed PMEnumeratePorts left count %lu or changed the list", (unsigned long)count);
    }
    check_after(w, "PMEnumeratePorts");
}

void run(const uint8_t *data, size_t size) {
    Input in(data, size);
    World w;
    make_world(w, in.byte());
    jlong opened = Java_jpos_PortComm_USBWinComm_openUSBDevice(w.env(), w.self, w.jni->string(w.name));
    // Nothing has been scripted or injected yet, so this open has no reason to fail.
    FUZZ_CHECK(opened == 1, "the scripted device did not open");
    check_after(w, "openUSBDevice");

    for (int i = 0; i < max_actions && !in.empty(); i++) {
        switch (in.byte() % 12) {
        case 0: w.dev->reads.push_back(decode_step(in, w.overlapped, true)); break;
        case 1: w.dev->writes.push_back(decode_step(in, w.overlapped, false)); break;
        case 2: w.dev->ioctls.push_back(decode_step(in, w.overlapped, true)); break;
        case 3: inject(in); break;
        case 4: {
            uint8_t b = in.byte();
            // The low two bits choose the slot and the next ones add 1 to 3 calls: byte 9 inflates
            // three more WriteFile counts.
            g_excess.calls[b % SlotCount] += 1 + (b >> 2) % 3;
            g_excess.amount = in.pick(excesses);
            break;
        }
        case 5: write_port(w, in); break;
        case 6: read_port(w, in); break;
        case 7: poll(w, in); break;
        case 8: write_native(w, in); break;
        case 9: sim::advance(in.pick(waits)); break;
        case 10: reopen(w, in); break;
        default: enumerate(w); break;
        }
    }
    // The natives' device is not part of World, so it is closed here to keep the next input from
    // starting with this one's port. The result is not checked, because reopen may have closed it
    // already.
    Java_jpos_PortComm_USBWinComm_closeUSBDevice(w.env(), w.self);
    check_after(w, "the last closeUSBDevice");
    FUZZ_CHECK(sim::open_ports() == 0, "%zu ports open at the end", sim::open_ports());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run(data, size);
    return 0;
}
