// Bad inputs, one table per export: null pointers, names of every length and
// spelling, lengths and sizes at their edges, handles that are no port.
// Nothing may crash (the host-asan build runs these too); each row states the
// result, and the count and last-error where the contract names them.
#include "bridge_fixture.h"

#include "port/last_port_name.h"

#include <climits>
#include <cstring>
#include <optional>

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;

// Set as last-error before PMClosePort runs, so a failing close that forgets to set its own error
// leaves 4242 behind and the comparison with the row's error fails.
constexpr DWORD kSentinelError = 4242;
// Preloaded into the count before a call: 777 afterwards means nothing was stored, which a plain 0
// could not show because many rows expect 0 to be written.
constexpr DWORD kUntouchedCount = 777;

// The string ends at the first NUL in the buffer, so this relies on last_port_name() terminating
// what it copies.
std::string last_name() {
    char out[port_name_buffer];
    last_port_name(out);
    return out;
}

// Handles that are no open port, and an open one.
enum class Handle { Zero, Invalid, Closed, Event, Open };

const char *name_of(Handle h) {
    switch (h) {
    case Handle::Zero: return "handle 0";
    case Handle::Invalid: return "INVALID_HANDLE_VALUE";
    case Handle::Closed: return "a closed port";
    case Handle::Event: return "an event";
    case Handle::Open: return "an open port";
    }
    // Reached only by a value outside the enumerators; the switch covers all five.
    return "?";
}

// A serial port COM5, COM4 for IrDA, LPT1 and a USB printer; `open` is the
// printer (overlapped) or COM5.
class BadInput : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        world();
    }
    void TearDown() override {
        close_event();
        SimTest::TearDown();
    }
    // Table tests call this again after each sim::reset(), so com and usb point at the new row's
    // devices. It clears `event` without closing it, so a row must have dealt with its event
    // before the next reset.
    void world() {
        com = &sim::add_serial("COM5");
        sim::add_serial("COM4");
        sim::add_device("LPT1");
        usb = &sim::add_usb_interface({printer_path});
        event = nullptr;
    }
    // Closes the event that make(Handle::Event) made, if there is one.
    void close_event() {
        // Clearing the member makes a second call do nothing, which matters because TearDown()
        // calls this again after the rows have done so.
        if (event) os().CloseHandle(event);
        event = nullptr;
    }
    // Makes the handle; an open one is the printer unless `serial`.
    HANDLE make(Handle kind, bool serial = false) {
        HANDLE h = INVALID_HANDLE_VALUE;
        switch (kind) {
        case Handle::Zero: return nullptr;
        case Handle::Invalid: return INVALID_HANDLE_VALUE;
        case Handle::Closed:
            // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that
            // returns a value. The port is really opened and then closed, so the result is a
            // handle value that was once good.
            EXPECT_TRUE(PMOpenPort("COM5", &h));
            PMClosePort(h);
            return h;
        // The member remembers one event at a time; making a second before close_event() would
        // lose the first.
        case Handle::Event: event = os().CreateEventA(nullptr, TRUE, FALSE, nullptr); return event;
        case Handle::Open: EXPECT_TRUE(PMOpenPort(serial ? "COM5" : "USB001", &h)); return h;
        }
        return h;
    }

    sim::Device *com = nullptr, *usb = nullptr;
    HANDLE event = nullptr;
};

// PMOpenPort's names and null pointers: the contract suite's OpenNames.

std::string padded(const std::string &head, size_t length) { return head + std::string(length - head.size(), 'x'); }

// ---- PMClosePort ----

TEST_F(BadInput, PMClosePortHandles) {
    // An empty `error` means the row's last-error is not checked. `calls` counts only what
    // PMClosePort itself sends to the platform.
    struct Row {
        Handle handle;
        BOOL result;
        std::optional<DWORD> error;
        size_t calls; // purge and close reach the platform, or nothing does
    } rows[] = {
        {Handle::Zero, TRUE, std::nullopt, 2},   {Handle::Invalid, FALSE, ERROR_INVALID_HANDLE, 0},
        {Handle::Closed, TRUE, std::nullopt, 2}, // the platform's refusals are not reported
        {Handle::Event, TRUE, std::nullopt, 2},  // the event is closed: the handle is given back, whatever it is
        {Handle::Open, TRUE, std::nullopt, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(name_of(row.handle));
        sim::reset();
        world();
        HANDLE h = make(row.handle);
        // Taken after make(), whose own opens and closes would otherwise be counted against the
        // row.
        size_t from = sim::calls().size();
        // Follows make(), since an open or close there could change the last-error. It does not
        // add to the recorded calls: the INVALID_HANDLE_VALUE row still expects 0.
        os().SetLastError(kSentinelError);
        EXPECT_EQ(PMClosePort(h), row.result);
        if (row.error) {
            EXPECT_EQ(os().GetLastError(), *row.error);
        }
        EXPECT_EQ(sim::calls().size() - from, row.calls);
        EXPECT_THAT(sim::held(), ::testing::IsEmpty());
        // The handle no longer exists, so close_event() must not close it a second time.
        if (row.handle == Handle::Event) event = nullptr; // closed by the call
    }
}

// ---- PMWritePort ----

TEST_F(BadInput, PMWritePortArguments) {
    // One byte more than the largest single request in the table: the 1025 row uses all of it and
    // expects it split into 1024 and 1.
    const std::string data = pattern(1025);
    // `requests` lists the WriteFile sizes in order and shows who refused the call. Handle 0
    // expects {3}, so the platform saw the write and rejected it; INVALID_HANDLE_VALUE expects {},
    // so it was turned away earlier. The count differs too: NULL data leaves it at 777, while a
    // negative length stores 0.
    struct Row {
        const char *what;
        Handle handle;
        bool null_data, null_count;
        LONG length;
        DWORD status;
        DWORD count; // kUntouchedCount: left as it was
        std::vector<DWORD> requests;
    } rows[] = {
        {"NULL data, length 1", Handle::Open, true, false, 1, ERROR_GEN_FAILURE, kUntouchedCount, {}},
        {"NULL data, length 0", Handle::Open, true, false, 0, ERROR_GEN_FAILURE, kUntouchedCount, {}},
        {"NULL count", Handle::Open, false, true, 5, 0, kUntouchedCount, {5}},
        {"length 0", Handle::Open, false, false, 0, 0, 0, {}},
        {"length 1", Handle::Open, false, false, 1, 0, 1, {1}},
        {"length -1", Handle::Open, false, false, -1, ERROR_GEN_FAILURE, 0, {}},
        {"length INT32_MIN", Handle::Open, false, false, INT32_MIN, ERROR_GEN_FAILURE, 0, {}},
        {"length 1024", Handle::Open, false, false, 1024, 0, 1024, {1024}},
        {"length 1025", Handle::Open, false, false, 1025, 0, 1025, {1024, 1}},
        {"handle 0", Handle::Zero, false, false, 3, ERROR_INVALID_HANDLE, 0, {3}},
        {"INVALID_HANDLE_VALUE", Handle::Invalid, false, false, 3, ERROR_GEN_FAILURE, kUntouchedCount, {}},
        {"a closed port", Handle::Closed, false, false, 3, ERROR_INVALID_HANDLE, 0, {3}},
        {"an event", Handle::Event, false, false, 3, ERROR_INVALID_HANDLE, 0, {3}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        sim::reset();
        world();
        HANDLE h = make(row.handle);
        DWORD count = kUntouchedCount;
        EXPECT_EQ(PMWritePort(h, row.null_data ? nullptr : data.data(), row.length, row.null_count ? nullptr : &count),
                  row.status);
        EXPECT_EQ(count, row.count);
        EXPECT_EQ(sim::sizes_of(Op::WriteFile), row.requests);
        if (row.handle == Handle::Open) {
            // The NULL count row must be tested first: its count is also 777, yet its 5 bytes do
            // go out. Any other untouched count means nothing was sent, and the remaining rows
            // must have delivered exactly the count they reported.
            EXPECT_TRUE(usb->received == data.substr(0, row.null_count                 ? 5
                                                        : row.count == kUntouchedCount ? 0
                                                                                       : row.count));
            PMClosePort(h);
        }
        // The one event allowed in the Event row is the test's own, so this check has to come
        // before close_event().
        EXPECT_EQ(sim::open_events(), row.handle == Handle::Event ? 1u : 0u) << "every request's event closed";
        close_event();
    }
}

// ---- PMReadPort ----

TEST_F(BadInput, PMReadPortArguments) {
    // Unlike a write of length 0, which makes no request, a read of size 0 still reaches the
    // platform as a request for 0 bytes.
    struct Row {
        const char *what;
        Handle handle;
        bool null_buffer, null_count;
        DWORD size; // the buffer holds 2048 bytes
        DWORD status;
        DWORD count; // kUntouchedCount: left as it was
        std::vector<DWORD> requests;
    } rows[] = {
        {"size 0", Handle::Open, false, false, 0, 0, 0, {0}},
        {"size 1", Handle::Open, false, false, 1, 0, 1, {1}},
        {"size 1025", Handle::Open, false, false, 1025, 0, 3, {1025}},
        // The buffer is the caller's promise; the platform writes only what arrived.
        {"size 0xFFFFFFFF", Handle::Open, false, false, 0xFFFFFFFF, 0, 3, {0xFFFFFFFF}},
        {"NULL buffer, size 0", Handle::Open, true, false, 0, 0, 0, {0}},
        {"NULL count", Handle::Open, false, true, 64, 0, kUntouchedCount, {64}},
        {"handle 0", Handle::Zero, false, false, 64, ERROR_INVALID_HANDLE, 0, {64}},
        {"INVALID_HANDLE_VALUE", Handle::Invalid, false, false, 64, ERROR_GEN_FAILURE, kUntouchedCount, {}},
        {"a closed port", Handle::Closed, false, false, 64, ERROR_INVALID_HANDLE, 0, {64}},
        {"an event", Handle::Event, false, false, 64, ERROR_INVALID_HANDLE, 0, {64}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        sim::reset();
        world();
        // Three bytes wait in the printer for every row, so size 1 yields count 1 and "a", while
        // size 1025 yields count 3 and "abc". It follows world(), which has just set `usb` again.
        usb->input = "abc";
        HANDLE h = make(row.handle);
        std::vector<char> buffer(2048, '\0');
        DWORD count = kUntouchedCount;
        EXPECT_EQ(PMReadPort(h, row.null_buffer ? nullptr : buffer.data(), row.size, row.null_count ? nullptr : &count),
                  row.status);
        EXPECT_EQ(count, row.count);
        // Guards the comparison as well as skipping it: with a count of 777, std::string("abc",
        // 777) would read far past the literal.
        if (row.count != kUntouchedCount) {
            EXPECT_EQ(std::string(buffer.data(), row.count), std::string("abc", row.count));
        }
        EXPECT_EQ(sim::sizes_of(Op::ReadFile), row.requests);
        if (row.handle == Handle::Open) PMClosePort(h);
        EXPECT_EQ(sim::open_events(), row.handle == Handle::Event ? 1u : 0u) << "the request's event closed";
        close_event();
    }
}

// ---- line settings and time-outs ----

TEST_F(BadInput, SettingsOnHandlesThatAreNoPort) {
    // Lambdas without captures convert to plain function pointers, which gives exports with
    // different parameters one shape to loop over.
    struct Function {
        const char *name;
        BOOL (*call)(HANDLE);
    } functions[] = {
        {"PMGetPortProperties",
         [](HANDLE h) {
             DCB d{};
             // Win32 expects the caller to fill in the record's length before passing it.
             d.DCBlength = sizeof d;
             return PMGetPortProperties(h, &d);
         }},
        {"PMSetPortProperties",
         [](HANDLE h) {
             DCB d{};
             d.DCBlength = sizeof d;
             return PMSetPortProperties(h, d);
         }},
        {"PMSetPortTimeOuts", [](HANDLE h) { return PMSetPortTimeOuts(h, 1, 2, 3, 4, 5); }},
        {"PMSetReadPortTimeOuts", [](HANDLE h) { return PMSetReadPortTimeOuts(h, 1, 2, 3); }},
        {"PMSetWritePortTimeOuts", [](HANDLE h) { return PMSetWritePortTimeOuts(h, 4, 5); }},
    };
    for (const Function &fn : functions) {
        for (Handle kind : {Handle::Zero, Handle::Invalid, Handle::Closed, Handle::Event}) {
            SCOPED_TRACE(std::string(fn.name) + " on " + name_of(kind));
            sim::reset();
            world();
            // Distinct non-zero values, so overwriting them with zeros or with the 1, 2, 3 passed
            // above would show in the memcmp.
            const COMMTIMEOUTS kept = {9, 8, 7, 6, 5};
            com->timeouts = kept;
            // For the Closed kind this opens and closes COM5 itself, so the checks below also
            // require that an open and close leave the time-outs alone.
            HANDLE h = make(kind);
            EXPECT_EQ(fn.call(h), FALSE);
            EXPECT_TRUE(com->applied.empty());
            EXPECT_EQ(std::memcmp(&com->timeouts, &kept, sizeof kept), 0);
            EXPECT_EQ(sim::count(Op::SetCommTimeouts), 0u) << "nothing applied without the current values";
            close_event();
        }
    }
    // A NULL record is refused before any call, whatever the handle.
    HANDLE h = make(Handle::Open, true);
    // Counted after the open, so the comparison covers PMGetPortProperties alone. The port is a
    // serial one, which leaves the NULL record as the only reason to refuse.
    size_t before = sim::calls().size();
    EXPECT_EQ(PMGetPortProperties(h, nullptr), FALSE);
    EXPECT_EQ(sim::calls().size(), before);
    PMClosePort(h);
}

// ---- PMEnumeratePorts ----

TEST_F(BadInput, PMEnumeratePortsPointersAndNames) {
    // An address that is compared but never dereferenced. Starting from a non-null value exposes a
    // call that stores NULL in the list on failure.
    char **const untouched = reinterpret_cast<char **>(uintptr_t(0x5EED0));
    struct Row {
        const char *what;
        bool null_list, null_count;
    } rows[] = {{"NULL list", true, false}, {"NULL count", false, true}, {"both NULL", true, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        char **list = untouched;
        DWORD count = kUntouchedCount;
        // Cleared so that the error left by the previous row cannot pass for this row's.
        os().SetLastError(0);
        EXPECT_EQ(PMEnumeratePorts(row.null_list ? nullptr : &list, row.null_count ? nullptr : &count), FALSE);
        EXPECT_EQ(os().GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(list, untouched);
        // A refused call still zeroes the count when it has a pointer to it, while the list stays
        // as it was even when its pointer is good.
        EXPECT_EQ(count, row.null_count ? kUntouchedCount : 0u);
    }
    // Has to come before the enumeration below, which is expected to succeed.
    EXPECT_TRUE(sim::calls().empty());

    // Names of every spelling: the prefix decides, high bytes and length do not.
    const std::string long_name = padded("LPT", 10000);
    // Four of the eight names survive, in their original order. COM, LPT and USB match in either
    // case but only at the start, so the second name is dropped for the two bytes before its COM;
    // "" and "L" are too short, and IRDA has another prefix. The second literal is split because
    // the C of COM would otherwise be read as part of the hex escape.
    sim::set_spooler_ports({"cOm1:",
                            "\xC3\x89"
                            "COM",
                            "COM\xFF", "usb\x80", "", "L", long_name, "IRDA"});
    char **list = untouched;
    DWORD count = 0;
    // ASSERT, because after a failure `list` may still hold the made-up address that the next line
    // would dereference.
    ASSERT_EQ(PMEnumeratePorts(&list, &count), TRUE);
    // Copies the names before they are freed.
    std::vector<std::string> names(list, list + count);
    // The caller owns each name and the array; the array goes last because it holds the pointers
    // to the names.
    for (DWORD i = 0; i < count; i++) os().mem_free(list[i]);
    os().mem_free(list);
    EXPECT_EQ(names, (std::vector<std::string>{"cOm1:", "COM\xFF", "usb\x80", long_name}));
}

// ---- the natives ----

class BadNativeInput : public BridgeTest {};

TEST_F(BadNativeInput, OpenUSBDeviceNames) {
    sim::add_usb_interface({printer_path});
    // The accepted length ends between 259 and 260 characters. A name that is too long empties the
    // last port name, whereas a NULL jstring leaves "before" in place.
    struct Row {
        const char *what;
        std::optional<std::string> name;
        jlong result;
        std::string last; // the last port name afterwards
    } rows[] = {
        {"NULL jstring", std::nullopt, 0, "before"},
        {"259 characters", padded("USB", 259), 1, padded("USB", 259)},
        {"260 characters", padded("USB", 260), 0, ""},
        {"10,000 characters", padded("USB", 10000), 0, ""},
        {"modified UTF-8 bytes >= 0x80", "USB\xC3\xA9\xC0\x80", 1, "USB\xC3\xA9\xC0\x80"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HANDLE h;
        // The result is ignored because only the recorded name matters. The open leaves no port
        // behind: the failing rows expect 0 open ports below.
        PMOpenPort("before", &h); // a name to see kept or replaced
        jlong r = Java_jpos_PortComm_USBWinComm_openUSBDevice(env(), self, row.name ? jni->string(*row.name) : nullptr);
        EXPECT_EQ(r, row.result);
        EXPECT_TRUE(last_name() == row.last) << last_name().substr(0, 40);
        // Checked on failing rows too, so an early return in the native must also give back what
        // it took from JNI.
        EXPECT_THAT(jni->held(), ::testing::IsEmpty());
        EXPECT_EQ(sim::open_ports(), r ? 1u : 0u);
        // Comes after the open-port count and returns the next row to zero ports. Its result is
        // not checked, since three of the five rows opened nothing.
        close();
    }
}

TEST_F(BadNativeInput, WriteAndPollArguments) {
    // With a device open, the zeros below come from the arguments and not from having nothing to
    // write to.
    open_printer();
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_writeUSBData(env(), self, nullptr), 0) << "NULL jbyteArray";
    EXPECT_EQ(write(""), 0) << "an empty array";
    EXPECT_EQ(sim::count(Op::WriteFile), 0u);

    // A NULL lock object: the bytes are delivered without a monitor.
    sim::device(printer_path).ioctl_always = Step::bytes(std::string(1, '\0'));
    // Calls the native directly because the fixture's poll() passes its own lock object.
    EXPECT_EQ(Java_jpos_PortComm_USBWinComm_readUSBData(env(), self, nullptr), 0);
    EXPECT_EQ(delivered(), (std::vector<std::string>{std::string(1, '\0')}));
}

} // namespace
} // namespace vorn::test
