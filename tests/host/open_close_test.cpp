// Opening ports by name, the USB search, the IrDA set-up, closing.
#include "sim_fixture.h"

#include "port/last_port_name.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace vorn::test {
namespace {

using sim::Op;
using ::testing::ElementsAre;

// Returns a copy, so a later open cannot change what a test compares. The buffer has to hold the
// longest name, 259 characters, and its NUL.
std::string last_name() {
    char out[port_name_buffer];
    last_port_name(out);
    return out;
}

// Set before a call that must leave last-error alone; finding it afterwards shows that nothing was
// reported.
constexpr DWORD sentinel_error = 4242;

class OpenTest : public SimTest {};

// ---- names and kinds ----

struct NameCase {
    const char *name;
    const char *path; // what CreateFileA is given
    BOOL result;
};
// GoogleTest finds this by argument-dependent lookup and prints the port name for a failed case
// instead of the struct's raw bytes.
void PrintTo(const NameCase &c, std::ostream *out) { *out << c.name; }

class OpenByName : public OpenTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(OpenByName, OpensTheWorkingNameAfterOnePause) {
    const NameCase &c = GetParam();
    // Only these devices and COM4 exist, so a case fails when its path names none of them, and no
    // case can succeed through a wrong path unnoticed.
    for (const char *dev : {"COM5", "LPT1", "COM10", "COM12", "LPT10"}) sim::add_serial(dev);
    sim::add_serial("COM4");
    HANDLE h = nullptr;
    EXPECT_EQ(PMOpenPort(c.name, &h), c.result);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.result == TRUE);
    // Exactly one attempt, also for the names that fail: neither another spelling nor a second try
    // follows.
    auto opens = sim::calls_of(Op::CreateFileA);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].text, c.path);
    EXPECT_EQ(opens[0].arg[0], GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(opens[0].arg[1], 0u) << "no sharing";
    EXPECT_EQ(opens[0].arg[2], FILE_ATTRIBUTE_NORMAL) << "not overlapped";
    EXPECT_THAT(sim::sizes_of(Op::Sleep), ElementsAre(1000u));
    EXPECT_EQ(sim::now_ms(), 1000u) << "the open lasts the pause, also when it fails";
    EXPECT_EQ(last_name(), c.name) << "recorded exactly as given";
    if (!c.result) {
        EXPECT_EQ(os().GetLastError(), ERROR_UNKNOWN_PORT);
    } else {
        PMClosePort(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenByName,
    ::testing::Values(NameCase{"COM5", "COM5", TRUE}, NameCase{"com5", "com5", TRUE}, NameCase{"COM5:", "COM5:", TRUE},
                      NameCase{"LPT1", "LPT1", TRUE}, NameCase{"lpt1:", "lpt1:", TRUE}, NameCase{"IRDA", "COM4", TRUE},
                      NameCase{"irda:", "COM4:", TRUE}, NameCase{"IrDA2", "COM42", FALSE},
                      NameCase{"IRDA10", "COM410", FALSE}, NameCase{"COM10", "\\\\.\\COM10", TRUE},
                      NameCase{"com12:", "\\\\.\\com12", TRUE}, NameCase{"LPT10", "\\\\.\\LPT10", TRUE},
                      NameCase{"COM010", "\\\\.\\COM010", FALSE}, NameCase{"COM09", "COM09", FALSE},
                      NameCase{"COM10::", "COM10::", FALSE}, NameCase{"COM1X", "COM1X", FALSE},
                      NameCase{"COMX", "COMX", FALSE}, NameCase{"COM", "COM", FALSE}, NameCase{"COM7", "COM7", FALSE}));

// A name with none of the device prefixes may name a port of the TCP/IP port
// monitor: its key is looked up, and nothing else is done when there is none.
TEST_F(OpenTest, NamesWithNoKnownPrefixAreRefusedAfterTheMonitorsKeyAlone) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Standard TCP/IP Port\\Ports\\";
    // Mostly near misses: prefixes one letter short, TCP without its colon, and a space before
    // COM5, which shows that names are not trimmed.
    for (const char *name : {"IRD", "", "US", "XYZ1", "FILE:", " COM5", "TC", "TCP", "a\\b"}) {
        // The log and the clock start afresh for each name, since the size of the whole log is
        // checked below.
        sim::reset();
        os().SetLastError(sentinel_error);
        HANDLE h = nullptr;
        EXPECT_EQ(PMOpenPort(name, &h), FALSE) << name;
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(os().GetLastError(), sentinel_error) << name << ": last-error untouched";
        bool looked_up = *name && !std::strchr(name, '\\'); // a backslash would name another key
        // One call in all also rules out the pause that COM, LPT and IrDA names get.
        ASSERT_EQ(sim::calls().size(), looked_up ? 1u : 0u) << name;
        if (looked_up) {
            EXPECT_EQ(sim::calls()[0].op, sim::Op::RegOpenKeyExA) << name;
            EXPECT_EQ(sim::calls()[0].text, key + name);
        }
        EXPECT_EQ(last_name(), name);
    }
}

TEST_F(OpenTest, NullNameIsTheEmptyName) {
    sim::add_serial("COM5");
    HANDLE h = nullptr;
    // Leaves COM5 as the last name, so that the empty one found later must come from the null
    // open.
    ASSERT_TRUE(PMOpenPort("COM5", &h));
    os().SetLastError(sentinel_error);
    HANDLE h2 = nullptr;
    EXPECT_EQ(PMOpenPort(nullptr, &h2), FALSE);
    EXPECT_EQ(h2, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), sentinel_error);
    EXPECT_EQ(last_name(), "");
    PMClosePort(h);
}

TEST_F(OpenTest, NullHandlePointerRecordsTheNameAndOpensNothing) {
    sim::add_serial("COM5");
    // The name is recorded before the handle pointer is checked, so even this refused call changes
    // the last name.
    EXPECT_EQ(PMOpenPort("COM5", nullptr), FALSE);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_EQ(last_name(), "COM5");
}

TEST_F(OpenTest, OverlongNameIsRefusedAndEmptiesTheLastName) {
    sim::add_serial("COM5");
    HANDLE h = nullptr;
    ASSERT_TRUE(PMOpenPort("COM5", &h));
    // The first open has already made calls, so the refusal is checked against this number rather
    // than against zero.
    size_t before = sim::calls().size();

    // One character over the limit, though it starts like a known port: the length is checked
    // before the prefix matters.
    std::string too_long = "COM5" + std::string(256, 'x'); // 260 characters
    HANDLE h2 = nullptr;
    EXPECT_EQ(PMOpenPort(too_long.c_str(), &h2), FALSE);
    EXPECT_EQ(h2, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), ERROR_UNKNOWN_PORT);
    EXPECT_EQ(sim::calls().size(), before) << "no platform call";
    EXPECT_EQ(last_name(), "") << "a reconnect must not open a cut-off name";
    PMClosePort(h);
}

TEST_F(OpenTest, LongestNameIsKeptWhole) {
    // With its NUL this fills 260 bytes. No such device exists, so the open fails, but the name
    // must reach both CreateFileA and the record uncut.
    std::string longest = "COM5" + std::string(255, 'y'); // 259 characters
    HANDLE h = nullptr;
    EXPECT_EQ(PMOpenPort(longest.c_str(), &h), FALSE);
    EXPECT_EQ(last_name(), longest);
    ASSERT_THAT(sim::calls_of(Op::CreateFileA), ::testing::SizeIs(1));
    EXPECT_EQ(sim::calls_of(Op::CreateFileA)[0].text, longest);
}

TEST_F(OpenTest, FailedOpenReportsUnknownPortWhateverThePlatformSaid) {
    // The device exists and only its open is denied, so the platform's reason has to be replaced
    // by ERROR_UNKNOWN_PORT. This must happen after the pause, which comes between the failed call
    // and the return.
    sim::add_serial("COM5").open_error = ERROR_ACCESS_DENIED;
    HANDLE h = nullptr;
    EXPECT_EQ(PMOpenPort("COM5", &h), FALSE);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), ERROR_UNKNOWN_PORT);
    EXPECT_THAT(op_names(), ElementsAre("CreateFileA", "Sleep"));
}

TEST_F(OpenTest, ComAndLptOpensChangeNoLineSetting) {
    sim::add_serial("COM5");
    sim::add_serial("LPT1");
    for (const char *name : {"COM5", "LPT1"}) {
        HANDLE h = nullptr;
        ASSERT_TRUE(PMOpenPort(name, &h));
        PMClosePort(h);
    }
    // Checked after open and close of both ports: only the IrDA name sets up the line, and other
    // serial ports keep the settings they have.
    for (Op op : {Op::SetupComm, Op::GetCommState, Op::SetCommState, Op::SetCommTimeouts})
        EXPECT_EQ(sim::count(op), 0u) << sim::op_name(op);
}

TEST_F(OpenTest, LastPortNameIsNeverTornByConcurrentOpens) {
    // Names of the same length with no known prefix: only the name is copied.
    const std::string a(200, 'a'), b(200, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    HANDLE h;
    // Has to come before the reader starts, which would otherwise count the name left by an
    // earlier open as torn.
    PMOpenPort(a.c_str(), &h); // from here on it holds one of the two
    std::thread reader([&] {
        while (!stop) {
            std::string seen = last_name();
            // Both names have 200 characters of one letter, so a copy mixed from two opens matches
            // neither.
            if (seen != a && seen != b) torn++;
        }
    });
    auto opener = [](const std::string &name) {
        for (int i = 0; i < 2000; i++) {
            // Each call gets its own handle variable; the two openers would race on a shared one.
            HANDLE h;
            PMOpenPort(name.c_str(), &h);
        }
    };
    std::thread t1(opener, a), t2(opener, b);
    t1.join();
    t2.join();
    // Set only when both openers are done, so the reader runs through all their opens, and before
    // its join, which would otherwise never return.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// ---- IrDA line set-up ----

DCB odd_settings() {
    // Every field the set-up writes, DCBlength aside, gets a different value here, so a forgotten
    // one shows. fParity stays 0 for the same reason, as the set-up makes it 1. The fields it must
    // keep get values of their own, which shows any that are cleared.
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 115200;
    d.fBinary = 0;
    d.fOutxCtsFlow = 1;
    d.fOutxDsrFlow = 1;
    d.fDtrControl = 2;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 1;
    d.fOutX = 1;
    d.fInX = 1;
    d.fErrorChar = 1;
    d.fNull = 1;
    d.fRtsControl = 3;
    d.fAbortOnError = 1;
    // The field is 17 bits wide and this value uses the top one, so a narrower copy would change
    // it.
    d.fDummy2 = 0x1ABCD;
    d.wReserved = 7;
    d.XonLim = 111;
    d.XoffLim = 222;
    d.ByteSize = 7;
    d.Parity = 2;
    d.StopBits = 2;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = '?';
    d.EofChar = 0x1A;
    d.EvtChar = '\n';
    d.wReserved1 = 9;
    return d;
}

// 9600 baud, 8 data bits, no parity, one stop bit, and no flow control of any kind. fParity is 1
// although Parity is 0: the two are separate fields and both are checked.
void expect_irda_fields(const DCB &d) {
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.fBinary, 1u);
    EXPECT_EQ(d.fParity, 1u);
    EXPECT_EQ(d.fOutxCtsFlow, 0u);
    EXPECT_EQ(d.fOutxDsrFlow, 0u);
    EXPECT_EQ(d.fDtrControl, 0u);
    EXPECT_EQ(d.fDsrSensitivity, 0u);
    EXPECT_EQ(d.fTXContinueOnXoff, 0u);
    EXPECT_EQ(d.fOutX, 0u);
    EXPECT_EQ(d.fInX, 0u);
    EXPECT_EQ(d.fErrorChar, 0u);
    EXPECT_EQ(d.fNull, 0u);
    EXPECT_EQ(d.fRtsControl, 0u);
    EXPECT_EQ(d.fAbortOnError, 0u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, 0);
    EXPECT_EQ(d.StopBits, 0);
    EXPECT_EQ(d.DCBlength, sizeof(DCB));
}

TEST_F(OpenTest, IrdaSetUpOverwritesTheLineFieldsAndKeepsTheRest) {
    sim::Device &com4 = sim::add_serial("COM4");
    com4.dcb = odd_settings();
    // None of these is a value the set-up writes, so each timeout field has to be overwritten to
    // pass.
    com4.timeouts = {1, 2, 3, 4, 5};
    HANDLE h = nullptr;
    ASSERT_TRUE(PMOpenPort("IRDA", &h));
    // The order matters: the settings are read before they are changed, so that the fields the
    // set-up does not own survive.
    ASSERT_THAT(op_names(), ElementsAre("CreateFileA", "Sleep", "SetupComm", "PurgeComm", "GetCommState",
                                        "SetCommState", "SetCommTimeouts"));
    auto setup = sim::calls_of(Op::SetupComm)[0];
    EXPECT_EQ(setup.arg[0], 2048u);
    EXPECT_EQ(setup.arg[1], 2048u);
    // All four purge flags, 1 + 2 + 4 + 8: output and input, both pending requests and buffered
    // bytes. A close purges the input alone.
    EXPECT_EQ(sim::calls_of(Op::PurgeComm)[0].arg[0], 0x0Fu);

    ASSERT_EQ(com4.applied.size(), 1u);
    const DCB &d = com4.applied[0];
    expect_irda_fields(d);
    DCB was = odd_settings();
    EXPECT_EQ(d.fDummy2, was.fDummy2);
    EXPECT_EQ(d.wReserved, was.wReserved);
    EXPECT_EQ(d.XonLim, was.XonLim);
    EXPECT_EQ(d.XoffLim, was.XoffLim);
    EXPECT_EQ(d.XonChar, was.XonChar);
    EXPECT_EQ(d.XoffChar, was.XoffChar);
    EXPECT_EQ(d.ErrorChar, was.ErrorChar);
    EXPECT_EQ(d.EofChar, was.EofChar);
    EXPECT_EQ(d.EvtChar, was.EvtChar);
    EXPECT_EQ(d.wReserved1, was.wReserved1);

    // MAXDWORD with both read totals at 0 makes a read return at once with whatever has arrived.
    // The zero write totals leave writes without a time limit from the driver.
    EXPECT_EQ(com4.timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(com4.timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(com4.timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(com4.timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(com4.timeouts.WriteTotalTimeoutConstant, 0u);
    PMClosePort(h);
}

TEST_F(OpenTest, IrdaSetUpStartsFromZeroesWhenTheSettingsCannotBeRead) {
    sim::Device &com4 = sim::add_serial("COM4");
    // The device holds odd settings that cannot be read, so any of them turning up in the applied
    // block would come from a failed call.
    com4.dcb = odd_settings();
    sim::fail_next(Op::GetCommState, ERROR_GEN_FAILURE);
    HANDLE h = nullptr;
    ASSERT_TRUE(PMOpenPort("IRDA", &h));
    ASSERT_EQ(com4.applied.size(), 1u);
    DCB expected{};
    expected.DCBlength = sizeof(DCB);
    expected.BaudRate = 9600;
    expected.fBinary = 1;
    expected.fParity = 1;
    expected.ByteSize = 8;
    // Compares the whole block, so the reserved and character fields, which expect_irda_fields
    // does not look at, must be zero too.
    EXPECT_EQ(std::memcmp(&com4.applied[0], &expected, sizeof(DCB)), 0);
    PMClosePort(h);
}

TEST_F(OpenTest, IrdaOpenSucceedsWhateverTheSetUpCallsReport) {
    sim::add_serial("COM4");
    // Every call of the set-up but GetCommState fails once with error 50. The open has already
    // succeeded by then, so it keeps its handle and returns TRUE.
    for (Op op : {Op::SetupComm, Op::PurgeComm, Op::SetCommState, Op::SetCommTimeouts}) sim::fail_next(op, 50);
    HANDLE h = nullptr;
    EXPECT_TRUE(PMOpenPort("IRDA", &h));
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), 50u) << "left as the platform left it";
    PMClosePort(h);
}

// ---- USB search ----

const char usb_a[] = "\\\\?\\usb#vid_0001&pid_0001#a#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const char usb_b[] = "\\\\?\\usb#vid_0002&pid_0002#b#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const char usb_c[] = "\\\\?\\usb#vid_0003&pid_0003#c#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

TEST_F(OpenTest, UsbNamesOfAnySpellingOpenTheFirstInterfaceOverlappedWithoutPause) {
    for (const char *name : {"usb", "Usb", "USB001", "USBwhatever"}) {
        sim::reset();
        sim::add_usb_interface({usb_a});
        // A second interface that could be opened as well, to show that the search ends at the
        // first.
        sim::add_usb_interface({usb_b});
        HANDLE h = nullptr;
        EXPECT_TRUE(PMOpenPort(name, &h)) << name;
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        auto lists = sim::calls_of(Op::SetupDiGetClassDevsA);
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].arg[0], DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        auto opens = sim::calls_of(Op::CreateFileA);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].text, usb_a);
        EXPECT_EQ(opens[0].arg[0], GENERIC_READ | GENERIC_WRITE);
        EXPECT_EQ(opens[0].arg[1], 0u);
        EXPECT_EQ(opens[0].arg[2], FILE_FLAG_OVERLAPPED);
        EXPECT_EQ(sim::count(Op::Sleep), 0u);
        EXPECT_EQ(sim::now_ms(), 0u);
        // Asked while the port is still open: only what the search itself used has to be gone by
        // now.
        EXPECT_THAT(sim::held(false), ::testing::IsEmpty()) << "list destroyed, detail block released";
        EXPECT_EQ(last_name(), name);
        PMClosePort(h);
    }
}

TEST_F(OpenTest, UsbDetailBlockIsFourTimesTheReportedSizeAndAskedWithTheReportedSize) {
    sim::add_usb_interface({usb_a});
    HANDLE h = nullptr;
    ASSERT_TRUE(PMOpenPort("USB001", &h));
    // The path's sizeof includes its NUL: 4 bytes before DevicePath and 67 for the path give 71,
    // so the block allocated is 284 bytes. The platform is still told 71.
    DWORD reported = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + sizeof usb_a);
    EXPECT_THAT(sim::sizes_of(Op::mem_alloc), ElementsAre(4 * reported));
    auto detail = sim::calls_of(Op::SetupDiGetDeviceInterfaceDetailA);
    ASSERT_EQ(detail.size(), 2u);
    EXPECT_EQ(detail[0].arg[0], 0u); // the size query
    EXPECT_EQ(detail[0].arg[1], 0u);
    EXPECT_EQ(detail[1].arg[0], reported);
    EXPECT_EQ(detail[1].arg[1], 1u);
    PMClosePort(h);
}

// Falsifies only the size query, recognised by its null detail block, and only for the first
// interface. The 2 bytes reported are fewer than the fixed part in front of the path.
BOOL WINAPI undersized_first_detail(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                    PSP_DEVINFO_DATA dev) {
    BOOL r = sim::table().SetupDiGetDeviceInterfaceDetailA(list, data, detail, size, required, dev);
    if (!detail && required && data->Reserved == 1) *required = 2;
    return r;
}

struct FirstInterfaceFault {
    const char *what;
    // Adds the first interface together with its fault. It runs before usb_b and usb_c are added,
    // so the search meets the faulty one first.
    void (*arrange)();
};
void PrintTo(const FirstInterfaceFault &c, std::ostream *out) { *out << c.what; }

class UsbFirstInterfacePassedOver : public OpenTest, public ::testing::WithParamInterface<FirstInterfaceFault> {};

TEST_P(UsbFirstInterfacePassedOver, SecondOpensAndNoThirdIsAsked) {
    GetParam().arrange();
    // 1 for the busy case, whose handle on usb_a stays open throughout, and 0 for the others. The
    // count has to return to this after the close.
    size_t held_before = sim::open_ports();
    sim::add_usb_interface({usb_b});
    sim::add_usb_interface({usb_c});
    HANDLE h = nullptr;
    EXPECT_TRUE(PMOpenPort("USB", &h));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::calls_of(Op::CreateFileA).back().text, usb_b);
    // Index 1 is the last one asked for: once usb_b opens, usb_c is not looked at.
    EXPECT_THAT(sim::sizes_of(Op::SetupDiEnumDeviceInterfaces), ElementsAre(0u, 1u));
    EXPECT_EQ(sim::count(Op::SetupDiDestroyDeviceInfoList), 1u);
    EXPECT_THAT(sim::held(false), ::testing::IsEmpty()) << "the list and its detail block given back";
    EXPECT_EQ(sim::device(usb_b).open_now, 1);
    PMClosePort(h);
    EXPECT_EQ(sim::open_ports(), held_before);
    // Only the busy case gets here; its extra handle was left open on purpose.
    if (held_before) leave_held();
}

// Each case breaks another step of the search, from the detail query and its size through the
// allocation to the open itself. The texts in the first column become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, UsbFirstInterfacePassedOver,
    ::testing::Values(
        FirstInterfaceFault{"detail",
                            [] {
                                sim::add_usb_interface({usb_a, ERROR_GEN_FAILURE});
                            }},
        FirstInterfaceFault{"nosize",
                            [] {
                                sim::add_usb_interface({usb_a, 0, true});
                            }},
        FirstInterfaceFault{"open", [] { sim::add_usb_interface({usb_a}).open_error = ERROR_ACCESS_DENIED; }},
        FirstInterfaceFault{"undersized",
                            [] {
                                // A size below the detail block's fixed part: the path
                                // would lie outside the block.
                                sim::add_usb_interface({usb_a});
                                sim::set_op<Op::SetupDiGetDeviceInterfaceDetailA>(undersized_first_detail);
                            }},
        FirstInterfaceFault{"alloc",
                            [] {
                                sim::add_usb_interface({usb_a});
                                // The first allocation is the detail block of usb_a, so the search
                                // has to go on and allocate again for usb_b.
                                sim::fail_nth(Op::mem_alloc, 1, 0);
                            }},
        FirstInterfaceFault{"busy",
                            [] {
                                sim::add_usb_interface({usb_a});
                                // Held by another handle for the test: the search's exclusive open fails.
                                os().CreateFileA(usb_a, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                            }}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(OpenTest, UsbWithNoInterfaceThatOpens) {
    struct Case {
        const char *what;
        int interfaces;
        // One more than the interfaces, since the end of the list shows only when a call finds
        // nothing: two that fail to open take indices 0, 1 and 2.
        size_t enum_calls;
    } cases[] = {{"none present", 0, 1}, {"none opens", 2, 3}};
    for (const Case &c : cases) {
        sim::reset();
        for (int i = 0; i < c.interfaces; i++) sim::add_usb_interface({i ? usb_b : usb_a}).open_error = 2;
        HANDLE h = nullptr;
        EXPECT_EQ(PMOpenPort("USB001", &h), FALSE) << c.what;
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(os().GetLastError(), ERROR_UNKNOWN_PORT) << c.what;
        EXPECT_EQ(sim::count(Op::SetupDiEnumDeviceInterfaces), c.enum_calls) << c.what;
        EXPECT_EQ(sim::count(Op::SetupDiDestroyDeviceInfoList), 1u) << c.what;
        EXPECT_THAT(sim::held(), ::testing::IsEmpty()) << c.what;
    }
}

TEST_F(OpenTest, UsbListUnavailableLeavesThePlatformsError) {
    sim::add_usb_interface({usb_a});
    // Fails the listing itself, though a usable interface exists. The platform's error is kept
    // here, unlike after a search that found nothing to open, which gives ERROR_UNKNOWN_PORT.
    sim::set_usb_list_error(ERROR_NOT_ENOUGH_MEMORY);
    HANDLE h = nullptr;
    EXPECT_EQ(PMOpenPort("USB", &h), FALSE);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // No list was obtained, so nothing is enumerated and nothing destroyed.
    EXPECT_THAT(op_names(), ElementsAre("SetupDiGetClassDevsA"));
}

// ---- closing, loading ----

TEST_F(OpenTest, CloseRefusesOnlyTheInvalidHandle) {
    // Refused before any platform call, so not even a purge is tried on it.
    EXPECT_EQ(PMClosePort(INVALID_HANDLE_VALUE), FALSE);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(sim::calls().empty());

    EXPECT_EQ(PMClosePort(nullptr), TRUE) << "0 goes to the platform, whose refusal is not reported";
    ASSERT_THAT(op_names(), ElementsAre("PurgeComm", "CloseHandle"));
    EXPECT_EQ(sim::calls_of(Op::PurgeComm)[0].handle, nullptr);
}

TEST_F(OpenTest, ClosePurgesTheInputOnlyAndClosesAnOpenPort) {
    sim::Device &com5 = sim::add_serial("COM5");
    HANDLE h = nullptr;
    ASSERT_TRUE(PMOpenPort("COM5", &h));
    // Marks the end of the open's calls, so that only those of the close are compared.
    size_t from = sim::calls().size();
    EXPECT_EQ(PMClosePort(h), TRUE);
    // The purge needs the handle and so must come before CloseHandle.
    ASSERT_THAT(op_names(from), ElementsAre("PurgeComm", "CloseHandle"));
    EXPECT_EQ(sim::calls_of(Op::PurgeComm)[0].arg[0], DWORD(PURGE_RXABORT | PURGE_RXCLEAR))
        << "a transmit purge would drop output a write counted";
    EXPECT_EQ(com5.open_now, 0);
    EXPECT_EQ(sim::open_ports(), 0u);
    EXPECT_EQ(last_name(), "COM5") << "closing leaves the last port name";
}

} // namespace
} // namespace vorn::test
