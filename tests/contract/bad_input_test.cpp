// Bad inputs on every binding: names of every length and spelling and null
// pointers for PMOpenPort, lengths, sizes and null pointers of the
// transfers, and handles that are no open port (0, INVALID_HANDLE_VALUE, a
// closed port, an event) for every export that takes one. Nothing may
// crash; each row states the result, the last-error where the contract
// names one, whether the open paused, and where the handle's bytes arrive.
// Where a binding sees them, the path the platform was asked to open and
// the last port name are compared too.
#include "contract_fixture.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>

namespace vorn::contract {
namespace {

constexpr DWORD kSentinelError = 0x5EED0002;
constexpr DWORD kUntouchedCount = 777;

std::string padded(const std::string &head, size_t length, char fill = 'x') {
    return head + std::string(length - head.size(), fill);
}

// Where an opened handle's bytes arrive.
enum class Reaches { Nothing, COM4, COM5, Usb };

// The path a row's open gives the platform: the row's own, the USB
// interface's, or none at all (refused before any open).
struct Path {
    enum { None, Named, Interface } kind = None;
    std::string text;
};
Path named(std::string p) { return {Path::Named, std::move(p)}; }
const Path interface_path{Path::Interface, ""};
const Path no_open{};

struct NameRow {
    const char *what;
    std::optional<std::string> name; // nullopt: NULL
    bool null_handle;
    Reaches reaches;            // Nothing: the open fails
    std::optional<DWORD> error; // of a failed open; nullopt: last-error left as it was
    Path path;
    bool pauses;      // a serial open, failed or not, pauses PORT_OPEN_PAUSE_MS
    std::string last; // the last port name afterwards
};
void PrintTo(const NameRow &r, std::ostream *out) { *out << r.what; }

std::vector<NameRow> name_rows() {
    const std::string com259 = padded("COM5", 259), usb259 = padded("USB", 259), irda259 = padded("IRDA", 259);
    const std::string com260 = padded("COM5.", 260), usb260 = padded("USB", 260), other260 = padded("XYZ", 260);
    const std::string com10k = padded("COM5", 10000, '5'), other259 = padded("XYZ", 259);
    const DWORD unknown = ERROR_UNKNOWN_PORT, invalid = ERROR_INVALID_PARAMETER;
    const Reaches none = Reaches::Nothing;
    return {
        // Null pointers.
        {"NULL_name", std::nullopt, false, none, std::nullopt, no_open, false, ""},
        {"NULL_handle_pointer_COM5", "COM5", true, none, invalid, no_open, false, "COM5"},
        {"NULL_handle_pointer_IRDA", "IRDA", true, none, invalid, no_open, false, "IRDA"},
        {"NULL_handle_pointer_USB001", "USB001", true, none, invalid, no_open, false, "USB001"},
        {"both_NULL", std::nullopt, true, none, invalid, no_open, false, ""},
        // Lengths: 259 characters are a name, 260 are refused before any open.
        {"0_characters", "", false, none, std::nullopt, no_open, false, ""},
        {"3_characters_COM_alone", "COM", false, none, unknown, named("COM"), true, "COM"},
        {"3_characters_no_known_prefix", "IRD", false, none, std::nullopt, no_open, false, "IRD"},
        {"3_characters_USB_alone", "uSb", false, Reaches::Usb, std::nullopt, interface_path, false, "uSb"},
        {"259_characters_COM", com259, false, none, unknown, named(com259), true, com259},
        {"259_characters_IRDA", irda259, false, none, unknown, named("COM4" + irda259.substr(4)), true, irda259},
        {"259_characters_USB", usb259, false, Reaches::Usb, std::nullopt, interface_path, false, usb259},
        {"259_characters_no_known_prefix", other259, false, none, std::nullopt, no_open, false, other259},
        {"260_characters_COM", com260, false, none, unknown, no_open, false, ""},
        {"260_characters_USB", usb260, false, none, unknown, no_open, false, ""},
        {"260_characters_no_known_prefix", other260, false, none, unknown, no_open, false, ""},
        {"10000_characters", com10k, false, none, unknown, no_open, false, ""},
        // Spellings: the prefix in any case decides; the rest is the device's.
        {"cOm5", "cOm5", false, Reaches::COM5, std::nullopt, named("cOm5"), true, "cOm5"},
        {"iRdA_opens_COM4", "iRdA", false, Reaches::COM4, std::nullopt, named("COM4"), true, "iRdA"},
        {"uSb001", "uSb001", false, Reaches::Usb, std::nullopt, interface_path, false, "uSb001"},
        {"COMX_no_device", "COMX", false, none, unknown, named("COMX"), true, "COMX"},
        {"LPT9_no_device", "LPT9", false, none, unknown, named("LPT9"), true, "LPT9"},
        {"device_namespace_spelling", "\\\\.\\COM5", false, none, std::nullopt, no_open, false, "\\\\.\\COM5"},
        // Bytes >= 0x80: after a prefix they are the device's, before or in
        // it they are no letter of it.
        {"COM_and_a_byte_0xE9", "COM5\xE9", false, none, unknown, named("COM5\xE9"), true, "COM5\xE9"},
        {"LPT_and_a_byte_0xE9", "lPt\xE9", false, none, unknown, named("lPt\xE9"), true, "lPt\xE9"},
        {"COM_and_digit_like_bytes", "COM1\xB2\xB3", false, none, unknown, named("COM1\xB2\xB3"), true, "COM1\xB2\xB3"},
        {"LPT_and_a_digit_like_byte", "LPT\xB9", false, none, unknown, named("LPT\xB9"), true, "LPT\xB9"},
        {"IRDA_and_bytes_0xE9_0xFF", "IRDA\xE9\xFF", false, none, unknown, named("COM4\xE9\xFF"), true, "IRDA\xE9\xFF"},
        {"USB_and_bytes_0x80_0xFE", "UsB\x80\xFE", false, Reaches::Usb, std::nullopt, interface_path, false,
         "UsB\x80\xFE"},
        {"a_byte_0xC3_0x89_before_COM",
         "\xC3\x89"
         "COM5",
         false, none, std::nullopt, no_open, false,
         "\xC3\x89"
         "COM5"},
        {"a_byte_0xC9_for_a_prefix_letter", "\xC9RDA", false, none, std::nullopt, no_open, false, "\xC9RDA"},
    };
}

class OpenNames : public ContractTest, public ::testing::WithParamInterface<NameRow> {};

TEST_P(OpenNames, GiveTheirResultLastErrorPauseAndPort) {
    const NameRow &row = GetParam();
    FarEnd &com4 = port("COM4");
    FarEnd &com5 = port("COM5");
    UsbEnd *usb = row.reaches == Reaches::Usb ? binding().usb() : nullptr;
    if (row.reaches == Reaches::Usb && !usb) GTEST_SKIP() << "the binding has no USB interface";
    Binding &b = binding();
    // A last port name to see replaced or emptied.
    if (b.last_port_name() && row.last.empty()) close(open("COM5"));
    size_t opens_before = b.opened_paths() ? b.opened_paths()->size() : 0;

    HANDLE h = nullptr;
    os().SetLastError(kSentinelError);
    uint64_t t0 = now();
    BOOL r = PMOpenPort(row.name ? row.name->c_str() : nullptr, row.null_handle ? nullptr : &h);
    uint64_t elapsed = now() - t0;
    DWORD error = os().GetLastError();
    if (r && !row.null_handle) track(h);

    const bool opens = row.reaches != Reaches::Nothing;
    ASSERT_EQ(r, opens ? TRUE : FALSE) << "last-error " << error;
    if (!opens) {
        EXPECT_EQ(error, row.error.value_or(kSentinelError)) << "last-error";
    }
    if (!row.null_handle) {
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, opens) << "a handle exactly when opened";
    }
    if (row.pauses) expect_lasts(elapsed, PORT_OPEN_PAUSE_MS, "the open");
    else expect_prompt(elapsed, "the open");

    if (auto paths = b.opened_paths()) {
        std::vector<std::string> made(paths->begin() + std::ptrdiff_t(opens_before), paths->end());
        if (row.path.kind == Path::None) {
            EXPECT_TRUE(made.empty()) << "opened " << made.front().substr(0, 40);
        } else if (made.empty()) {
            ADD_FAILURE() << "nothing opened";
        } else if (row.path.kind == Path::Named) {
            EXPECT_TRUE(made.back() == row.path.text) << "opened " << made.back().substr(0, 40);
        } else {
            EXPECT_EQ(made.back().rfind("\\\\?\\", 0), 0u) << "opened " << made.back().substr(0, 40);
        }
    }
    if (auto last = b.last_port_name()) {
        EXPECT_TRUE(*last == row.last) << "last port name " << last->substr(0, 40);
    }

    if (!opens) return;
    EXPECT_EQ(write(h, "tag"), 0u);
    switch (row.reaches) {
    case Reaches::COM4: EXPECT_EQ(com4.received(3), "tag"); break;
    case Reaches::COM5: EXPECT_EQ(com5.received(3), "tag"); break;
    case Reaches::Usb: EXPECT_EQ(usb->received(3), "tag"); break;
    case Reaches::Nothing: break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenNames, ::testing::ValuesIn(name_rows()),
                         [](const auto &info) { return std::string(info.param.what); });

// Without a USB interface present a USB name opens nothing.
TEST_F(ContractTest, AUsbNameWithNoInterfacePresentIsAnUnknownPort) {
    for (const char *name : {"USB001", "usb"}) {
        HANDLE h = nullptr;
        EXPECT_EQ(PMOpenPort(name, &h), FALSE) << name;
        EXPECT_EQ(os().GetLastError(), DWORD(ERROR_UNKNOWN_PORT)) << name;
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
    }
}

// ---- lengths, sizes and null pointers of the transfers ----

struct WriteRow {
    const char *what;
    bool null_data;
    LONG length;
    bool null_count;
    DWORD status;
    DWORD count;    // kUntouchedCount: left as it was
    size_t arrives; // bytes at the far end
};
void PrintTo(const WriteRow &r, std::ostream *out) { *out << r.what; }

class WriteArguments : public ContractTest, public ::testing::WithParamInterface<std::tuple<WriteRow, bool>> {};

// On a serial port and on the USB printer interface (overlapped requests).
TEST_P(WriteArguments, GiveTheirStatusCountAndBytes) {
    const WriteRow &row = std::get<0>(GetParam());
    const bool on_usb = std::get<1>(GetParam());
    const std::string data = pattern(2048, 21);
    FarEnd &com5 = port("COM5");
    UsbEnd *usb = on_usb ? binding().usb() : nullptr;
    if (on_usb && !usb) GTEST_SKIP() << "the binding has no USB interface";
    HANDLE h = open(on_usb ? "USB" : "COM5");
    DWORD count = kUntouchedCount;
    EXPECT_EQ(PMWritePort(h, row.null_data ? nullptr : data.data(), row.length, row.null_count ? nullptr : &count),
              row.status);
    EXPECT_EQ(count, row.count);
    // A marker after it: what arrived before it is what the row wrote.
    EXPECT_EQ(write(h, "|"), 0u);
    std::string got = on_usb ? usb->received(row.arrives + 1) : com5.received(row.arrives + 1);
    EXPECT_TRUE(got == data.substr(0, row.arrives) + "|")
        << got.size() - 1 << " bytes arrived, first difference at " << first_difference(got, data);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WriteArguments,
    ::testing::Combine(
        ::testing::Values(WriteRow{"length_0", false, 0, false, 0, 0, 0},
                          WriteRow{"length_1", false, 1, false, 0, 1, 1},
                          WriteRow{"length_minus_1", false, -1, false, ERROR_GEN_FAILURE, 0, 0},
                          WriteRow{"length_INT32_MIN", false, INT32_MIN, false, ERROR_GEN_FAILURE, 0, 0},
                          WriteRow{"length_1024_one_whole_request", false, 1024, false, 0, 1024, 1024},
                          WriteRow{"length_1025_a_request_and_1_byte", false, 1025, false, 0, 1025, 1025},
                          WriteRow{"NULL_data_length_16", true, 16, false, ERROR_GEN_FAILURE, kUntouchedCount, 0},
                          WriteRow{"NULL_data_length_0", true, 0, false, ERROR_GEN_FAILURE, kUntouchedCount, 0},
                          WriteRow{"NULL_count_length_16", false, 16, true, 0, kUntouchedCount, 16},
                          WriteRow{"NULL_count_length_minus_1", false, -1, true, ERROR_GEN_FAILURE, kUntouchedCount, 0}),
        ::testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).what) + (std::get<1>(info.param) ? "_on_USB" : "_on_COM");
    });

struct ReadRow {
    const char *what;
    DWORD size; // the buffer holds 64 bytes
    bool null_count;
    DWORD status;
    DWORD count;  // kUntouchedCount: left as it was
    size_t taken; // of the 8 bytes waiting
};
void PrintTo(const ReadRow &r, std::ostream *out) { *out << r.what; }

class ReadArguments : public ContractTest, public ::testing::WithParamInterface<ReadRow> {};

// With 8 bytes waiting and reads that return at once: the row's read takes
// what it says, writes nothing past it, and the rest waits for the next read.
TEST_P(ReadArguments, TakeWhatTheyCountAndLeaveTheRest) {
    ReadRow row = GetParam();
    if (row.size == 0xFFFFFFFF && binding().traits().checks_read_buffer_range)
        row = {row.what, row.size, false, ERROR_NOACCESS, 0, 0};
    const std::string sent = "8 bytes!";
    FarEnd &com5 = port("COM5");
    HANDLE h = open("COM5");
    ASSERT_NO_FATAL_FAILURE(reads_return_at_once(h));
    com5.send(sent);
    // Not on the stack: Linux refuses a range that runs past the top of the
    // address space, and 4 GiB from a stack near the top (as address-space
    // randomisation may put it) does; the program's data lies low.
    static char buffer[64];
    std::memset(buffer, 0x5A, sizeof buffer);
    DWORD count = kUntouchedCount;
    EXPECT_EQ(PMReadPort(h, buffer, row.size, row.null_count ? nullptr : &count), row.status);
    EXPECT_EQ(count, row.count);
    EXPECT_EQ(std::string(buffer, row.taken), sent.substr(0, row.taken));
    EXPECT_EQ(std::string(buffer + row.taken, sizeof buffer - row.taken), std::string(sizeof buffer - row.taken, 0x5A))
        << "the buffer past the bytes read untouched";
    EXPECT_EQ(read(h, 64), sent.substr(row.taken)) << "the bytes not read wait for the next read";
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadArguments,
                         ::testing::Values(ReadRow{"size_0", 0, false, 0, 0, 0}, ReadRow{"size_1", 1, false, 0, 1, 1},
                                           // The buffer is the caller's promise; only what arrived is written to it.
                                           ReadRow{"size_0xFFFFFFFF", 0xFFFFFFFF, false, 0, 8, 8},
                                           ReadRow{"NULL_count_size_64", 64, true, 0, kUntouchedCount, 8}),
                         [](const auto &info) { return std::string(info.param.what); });

// ---- handles that are no open port ----

enum class Kind { Zero, Invalid, Closed, Event };
const Kind kinds[] = {Kind::Zero, Kind::Invalid, Kind::Closed, Kind::Event};
const char *name_of(Kind k) {
    switch (k) {
    case Kind::Zero: return "handle 0";
    case Kind::Invalid: return "INVALID_HANDLE_VALUE";
    case Kind::Closed: return "a closed port";
    case Kind::Event: return "an event";
    }
    return "?";
}

struct Expect {
    DWORD result;
    std::optional<DWORD> error; // nullopt: not compared
    DWORD count;                // transfers: the count afterwards (kUntouchedCount: left as it was)
};

struct HandleRow {
    const char *what;
    DWORD (*call)(HANDLE h, DWORD *count);
    Expect expect[4]; // by Kind
    bool transfer;    // reports a count
    bool closes;      // gives the handle back, whatever it is
};
void PrintTo(const HandleRow &r, std::ostream *out) { *out << r.what; }

char read_buffer[64];

std::vector<HandleRow> handle_rows() {
    const Expect refused{FALSE, std::nullopt, 0};
    const Expect no_file{ERROR_INVALID_HANDLE, std::nullopt, 0};            // the platform's code passed on
    const Expect no_port{ERROR_GEN_FAILURE, std::nullopt, kUntouchedCount}; // refused before any call
    return {
        {"PMClosePort",
         [](HANDLE h, DWORD *) { return DWORD(PMClosePort(h)); },
         // The platform's refusals of a handle that is no port are not reported.
         {{TRUE, std::nullopt, 0}, {FALSE, ERROR_INVALID_HANDLE, 0}, {TRUE, std::nullopt, 0}, {TRUE, std::nullopt, 0}},
         false,
         true},
        {"PMWritePort",
         [](HANDLE h, DWORD *count) { return PMWritePort(h, "sixteen bytes..", 16, count); },
         {no_file, no_port, no_file, no_file},
         true,
         false},
        {"PMReadPort",
         [](HANDLE h, DWORD *count) { return PMReadPort(h, read_buffer, sizeof read_buffer, count); },
         {no_file, no_port, no_file, no_file},
         true,
         false},
        {"PMGetPortProperties",
         [](HANDLE h, DWORD *) {
             DCB d{};
             d.DCBlength = sizeof d;
             return DWORD(PMGetPortProperties(h, &d));
         },
         {refused, refused, refused, refused},
         false,
         false},
        {"PMSetPortProperties",
         [](HANDLE h, DWORD *) {
             DCB d{};
             d.DCBlength = sizeof d;
             set_line(d, Line{19200});
             return DWORD(PMSetPortProperties(h, d));
         },
         {refused, refused, refused, refused},
         false,
         false},
        {"PMSetPortTimeOuts",
         [](HANDLE h, DWORD *) { return DWORD(PMSetPortTimeOuts(h, 1, 2, 3, 4, 5)); },
         {refused, refused, refused, refused},
         false,
         false},
        {"PMSetReadPortTimeOuts",
         [](HANDLE h, DWORD *) { return DWORD(PMSetReadPortTimeOuts(h, 1, 2, 3)); },
         {refused, refused, refused, refused},
         false,
         false},
        {"PMSetWritePortTimeOuts",
         [](HANDLE h, DWORD *) { return DWORD(PMSetWritePortTimeOuts(h, 4, 5)); },
         {refused, refused, refused, refused},
         false,
         false},
    };
}

class NoPortHandles : public ContractTest, public ::testing::WithParamInterface<HandleRow> {
protected:
    // A port handle opened and closed. A spare event made before the open
    // and closed after the close keeps a lower value free for the export's
    // own events, so that (where the lowest free value is given out) no new
    // handle takes the closed one's value while the row runs.
    HANDLE closed_port() {
        HANDLE spare = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE h = open("COM6");
        close(h);
        os().CloseHandle(spare);
        return h;
    }
};

// Every function refuses them as its row says; an event is left as it was
// (unless the function gives handles back), and an open port beside them
// keeps its settings and gets no byte from the call.
TEST_P(NoPortHandles, AreRefusedAndTouchNoPort) {
    const HandleRow &row = GetParam();
    FarEnd &com5 = port("COM5", Line{4800});
    port("COM6");
    HANDLE com5_handle = open("COM5");
    ASSERT_EQ(PMSetPortTimeOuts(com5_handle, 9, 8, 7, 6, 5), TRUE);
    for (Kind kind : kinds) {
        SCOPED_TRACE(name_of(kind));
        const Expect &want = row.expect[int(kind)];
        HANDLE h = nullptr, event = nullptr;
        switch (kind) {
        case Kind::Zero: h = nullptr; break;
        case Kind::Invalid: h = INVALID_HANDLE_VALUE; break;
        case Kind::Closed: h = closed_port(); break;
        case Kind::Event: h = event = os().CreateEventA(nullptr, TRUE, FALSE, nullptr); break;
        }
        DWORD count = kUntouchedCount;
        os().SetLastError(kSentinelError);
        EXPECT_EQ(row.call(h, &count), want.result);
        if (want.error) {
            EXPECT_EQ(os().GetLastError(), *want.error) << "last-error";
        }
        if (row.transfer) {
            EXPECT_EQ(count, want.count) << "count";
        }
        if (event && !row.closes) {
            EXPECT_EQ(os().WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT)) << "the event open and unsignalled";
            os().CloseHandle(event);
        } else if (event) {
            EXPECT_EQ(os().WaitForSingleObject(event, 0), DWORD(WAIT_FAILED)) << "the event given back";
        }
    }
    EXPECT_EQ(com5.line().baud, 4800u);
    EXPECT_EQ(timeouts(com5_handle), (std::array<DWORD, 5>{9, 8, 7, 6, 5}));
    EXPECT_EQ(write(com5_handle, "|"), 0u);
    EXPECT_EQ(com5.received(1), "|") << "nothing before the marker";
}

INSTANTIATE_TEST_SUITE_P(Exports, NoPortHandles, ::testing::ValuesIn(handle_rows()),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
} // namespace vorn::contract
