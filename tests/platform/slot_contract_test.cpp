// The slot contracts of platform/platform.h, one set of cases run on every
// backend (slot_backend.h): handles and their kinds, last-error, requests
// with their 997/996/995 and what a cancelled request reports, cancel by
// calling thread, the SetupDi 122/259 protocol, the EnumPortsA 122 protocol,
// memory, time and the fault guard.
#include "slot_backend.h"

#include "loopback_far_end.h"

#include "platform/platform.h"
#include "protocol/port_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace vorn::slots {
namespace {

// Each case drives the platform calls through os() while backend() plays the world on their other
// side. The usual path is to open a handle, have the backend arrange what the next request will
// meet, issue the request, and then compare its return value, last-error, count and event. The
// arranging has to come before the request it is meant for. The fixture builds the backend's world
// before a case and takes it down after, and the socket cases wrap a Winsock start and stop inside
// that. Where backends differ by design, the traits or an empty answer from the backend make a
// case skip or shorten itself.
constexpr DWORD share_read_write = 3; // FILE_SHARE_READ | FILE_SHARE_WRITE
constexpr DWORD create_always = 2;
// The class the SetupDi cases ask for; each interface they enumerate must report this same GUID,
// compared byte for byte.
const GUID usb_class = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

class Slots : public ::testing::Test {
  protected:
    void SetUp() override { backend().set_up(); }
    void TearDown() override { backend().tear_down(); }

    static Traits traits() { return backend().traits(); }
    // The defaults give what the request cases need, an overlapped handle held without sharing;
    // flags of 0 give a handle for calls made without an OVERLAPPED. It is static so that lambdas
    // without a capture, as passed to error_of, can call it.
    static HANDLE open(const std::string &path, DWORD flags = FILE_FLAG_OVERLAPPED, DWORD share = 0) {
        return os().CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, flags,
                                nullptr);
    }
    static HANDLE open_device() { return open(backend().device_path()); }
    // Last-error after a call, with a value the call must overwrite.
    static DWORD error_of(const std::function<void()> &call) {
        // The value is none of the codes the cases expect, so a call that fails without setting
        // last-error shows up as a mismatch instead of passing on a code left by an earlier call.
        os().SetLastError(0xDEAD);
        call();
        return os().GetLastError();
    }
};

// An OVERLAPPED with an event of its own, for one request at a time.
struct Overlapped {
    OVERLAPPED ov{};
    // Manual-reset and unsignalled at first. A wait then leaves the signal in place, so a case can
    // wait on the event and still collect with GetOverlappedResult afterwards, and a signal seen
    // after a request can only have come from that request.
    Overlapped() { ov.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    // The event goes with the object, so a request using it has to be ended before the object
    // leaves its scope.
    ~Overlapped() { os().CloseHandle(ov.hEvent); }
    // A copy would close the same event a second time, and a pending request knows its OVERLAPPED
    // by address, which a copy would not share.
    Overlapped(const Overlapped &) = delete;
    Overlapped &operator=(const Overlapped &) = delete;
    // Returns the raw wait result, so that cases can tell WAIT_OBJECT_0 from WAIT_TIMEOUT; 0 ms
    // only looks at the event's present state.
    DWORD wait(DWORD ms) { return os().WaitForSingleObject(ov.hEvent, ms); }
};

// ---- CreateFileA, CloseHandle ----

TEST_F(Slots, OpenOfANameOfNoDeviceFailsWith2) {
    std::vector<std::string> names = {"COMX", "COM", "LPTQ", "\\\\.\\NOSUCHPORT"};
    for (auto &n : backend().unknown_names()) names.push_back(n);
    for (const std::string &name : names) {
        // Cleared for each name, since the code expected is the same every time and one left by
        // the name before would otherwise pass for this one's.
        os().SetLastError(0);
        EXPECT_EQ(open(name, 0), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND) << name;
    }
}

TEST_F(Slots, OpenArgumentsTheEmulationDoesNotServeFailWith87) {
    if (!traits().emulation) GTEST_SKIP() << "the platform's own rules";
    // An empty name counts as a name of no device and gives 2, while the null pointer below is a
    // bad argument and gives 87.
    EXPECT_EQ(error_of([] { EXPECT_EQ(open("", 0), INVALID_HANDLE_VALUE); }), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error_of([] {
                  EXPECT_EQ(os().CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                            INVALID_HANDLE_VALUE);
              }),
              ERROR_INVALID_PARAMETER);
    // A port that does exist, so that the creation disposition is what gets the open refused and
    // not the name.
    std::string port = backend().serial_path();
    EXPECT_EQ(error_of([&] {
                  EXPECT_EQ(os().CreateFileA(port.c_str(), GENERIC_READ, 0, nullptr, create_always, 0, nullptr),
                            INVALID_HANDLE_VALUE);
              }),
              ERROR_INVALID_PARAMETER);
}

// An open without sharing holds the device against every other open, by any
// spelling and any share mode, until it is closed; an open with sharing
// holds it against one without.
TEST_F(Slots, AnExclusiveOpenHoldsTheDeviceUntilItsClose) {
    if (!traits().emulation) GTEST_SKIP() << "Wine shares a pty-backed port";
    const std::string port = backend().serial_path(), alias = backend().serial_alias();
    HANDLE h = open(port, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << os().GetLastError();
    struct Case {
        const std::string &name;
        DWORD share;
    } refused[] = {{port, 0}, {alias, 0}, {port, share_read_write}};
    // The first opener's share mode of 0 decides. The second case shows that the hold is on the
    // device and not on its spelling, the third that a newcomer's willingness to share does not
    // help.
    for (const Case &c : refused) {
        EXPECT_EQ(error_of([&] { EXPECT_EQ(open(c.name, 0, c.share), INVALID_HANDLE_VALUE); }), ERROR_ACCESS_DENIED)
            << c.name << " share " << c.share;
    }
    ASSERT_TRUE(os().CloseHandle(h));
    HANDLE shared = open(port, 0, share_read_write);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE) << "the close gave the port back";
    HANDLE second = open(alias, 0, share_read_write);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "two opens that share";
    // The rule also works the other way round: the two open handles both share, but this open asks
    // for the port alone while they hold it.
    EXPECT_EQ(error_of([&] { EXPECT_EQ(open(port, 0, 0), INVALID_HANDLE_VALUE); }), ERROR_ACCESS_DENIED);
    os().CloseHandle(second);
    os().CloseHandle(shared);
}

TEST_F(Slots, DosNamesResolveAsOnThePlatform) {
    if (!traits().dos_names) GTEST_SKIP() << "this backend's names are its own";
    backend().add_dos_ports();
    // With the escapes undone, the prefixed names read \\.\COM5 and \\.\COM10. Case does not
    // matter, and a trailing colon is taken after the bare COM5 but not after the prefix. The port
    // COM10 exists, yet only its prefixed name reaches it; COM6 fails because no such port was
    // added.
    struct Case {
        const char *path;
        bool opens;
    } cases[] = {{"COM5", true},          {"com5", true},   {"COM5:", true},   {"\\\\.\\COM5", true},
                 {"\\\\.\\COM5:", false}, {"COM10", false}, {"COM10:", false}, {"\\\\.\\COM10", true},
                 {"\\\\.\\com10", true},  {"COM6", false},  {"COMX", false}};
    for (const Case &c : cases) {
        HANDLE h = open(c.path, 0);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.path;
        if (h != INVALID_HANDLE_VALUE) os().CloseHandle(h);
        else EXPECT_EQ(os().GetLastError(), ERROR_FILE_NOT_FOUND) << c.path;
    }
}

// Values are never handed out again: a stale value names nothing.
TEST_F(Slots, HandleValuesAreNotReused) {
    if (!traits().emulation) GTEST_SKIP() << "the platform reuses values";
    // Devices and events go into one set, so a value passed from one kind to the other is caught
    // as well. Four rounds make eight values, and closing both at the end of each round gives a
    // backend that reuses values its chance to do so.
    std::set<HANDLE> seen;
    for (int i = 0; i < 4; i++) {
        HANDLE h = open_device();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        HANDLE e = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_TRUE(seen.insert(h).second);
        EXPECT_TRUE(seen.insert(e).second);
        os().CloseHandle(e);
        os().CloseHandle(h);
    }
}

// Every slot that takes a handle refuses one that is not open, or not of
// the kind it takes, with 6.
TEST_F(Slots, SlotsRefuseAHandleThatIsNotOpenOrOfAnotherKindWith6) {
    // What stays open first: the platform hands a closed value out again to
    // the next handle it makes.
    HANDLE event = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Stays open until all the refusals are done, since it also serves as the wrong kind of handle
    // for CloseHandle.
    HDEVINFO list = os().SetupDiGetClassDevsA(&usb_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    HANDLE closed_device = open_device();
    ASSERT_NE(closed_device, INVALID_HANDLE_VALUE);
    os().CloseHandle(closed_device);
    HANDLE closed_event = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    os().CloseHandle(closed_event);

    struct Call {
        const char *what;
        // The wrapped calls return FALSE on failure, so most entries negate their result;
        // WaitForSingleObject has its own failure value and compares with WAIT_FAILED.
        std::function<bool(HANDLE)> fails; // true when the call failed as it should
    };
    char buf[4];
    DWORD n;
    DCB dcb{};
    // The structures carry their right sizes, and the requests below a live event, so that nothing
    // but the handle is left to be refused.
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS t{};
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    const Call device_calls[] = {
        {"CloseHandle", [](HANDLE h) { return !os().CloseHandle(h); }},
        {"ReadFile",
         [&](HANDLE h) {
             // A local is enough here because the call is expected to be refused at once; a
             // request that went pending would need its OVERLAPPED to outlive the lambda.
             OVERLAPPED ov{};
             ov.hEvent = event;
             return !os().ReadFile(h, buf, 4, &n, &ov);
         }},
        {"WriteFile",
         [&](HANDLE h) {
             OVERLAPPED ov{};
             ov.hEvent = event;
             return !os().WriteFile(h, "x", 1, &n, &ov);
         }},
        {"DeviceIoControl",
         [&](HANDLE h) {
             OVERLAPPED ov{};
             ov.hEvent = event;
             return !os().DeviceIoControl(h, 0x220030, nullptr, 0, buf, 4, &n, &ov);
         }},
        {"CancelIo", [](HANDLE h) { return !os().CancelIo(h); }},
        {"PurgeComm", [](HANDLE h) { return !os().PurgeComm(h, PURGE_RXCLEAR); }},
        {"SetupComm", [](HANDLE h) { return !os().SetupComm(h, 4096, 4096); }},
        {"GetCommState", [&](HANDLE h) { return !os().GetCommState(h, &dcb); }},
        {"SetCommState", [&](HANDLE h) { return !os().SetCommState(h, &dcb); }},
        {"GetCommTimeouts", [&](HANDLE h) { return !os().GetCommTimeouts(h, &t); }},
        {"SetCommTimeouts", [&](HANDLE h) { return !os().SetCommTimeouts(h, &t); }},
    };
    const Call event_calls[] = {
        {"WaitForSingleObject", [](HANDLE h) { return os().WaitForSingleObject(h, 0) == WAIT_FAILED; }},
    };
    const Call list_calls[] = {
        {"SetupDiEnumDeviceInterfaces",
         [&](HANDLE h) { return !os().SetupDiEnumDeviceInterfaces(h, nullptr, nullptr, 0, &data); }},
        {"SetupDiGetDeviceInterfaceDetailA",
         [&](HANDLE h) { return !os().SetupDiGetDeviceInterfaceDetailA(h, &data, nullptr, 0, &n, nullptr); }},
        {"SetupDiDestroyDeviceInfoList", [](HANDLE h) { return !os().SetupDiDestroyDeviceInfoList(h); }},
    };
    struct Bad {
        const char *what;
        HANDLE h;
    };
    // Each call below meets all of these: the eleven device calls make 33 checks against three
    // values, and 44 where -1 is added for the emulation.
    std::vector<Bad> not_open = {{"0", nullptr}, {"a closed device", closed_device}, {"a closed event", closed_event}};
    // -1 is the platform's handle of the current process, which it waits on.
    if (traits().emulation) not_open.push_back({"-1", INVALID_HANDLE_VALUE});
    auto check = [&](const Call &c, const Bad &b) {
        // All the calls are expected to leave 6, so without this a call that sets nothing would
        // pass on the code of the check before it.
        os().SetLastError(0);
        EXPECT_TRUE(c.fails(b.h)) << c.what << " on " << b.what;
        EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE) << c.what << " on " << b.what;
    };
    for (auto &c : device_calls)
        for (auto &b : not_open) check(c, b);
    for (auto &c : event_calls)
        for (auto &b : not_open) check(c, b);
    // Of another kind (the platform waits on a device handle, and its lists
    // are no kernel handles). GetOverlappedResult of a request that ended
    // does not look at the handle on the platform.
    if (traits().emulation) {
        // All zero, it reads as a request that ended well with no bytes, which leaves the closed
        // handle as the reason to fail.
        OVERLAPPED ended{};
        check({"GetOverlappedResult", [&](HANDLE h) { return !os().GetOverlappedResult(h, &ended, &n, FALSE); }},
              {"a closed device", closed_device});
        // CloseHandle is left out because an event is a kind it accepts: the call would succeed
        // and close the event that the requests here and the list calls below still use.
        for (auto &c : device_calls)
            if (std::strcmp(c.what, "CloseHandle") != 0) check(c, {"an event", event});
        // Entry 0 of the device calls is CloseHandle, and entry 0 of the event calls is the wait.
        // Both are picked by position, so reordering those tables changes what is checked here.
        check(device_calls[0], {"a device list", list});
        // Opened only after the checks on closed handles, and only where values are not reused;
        // elsewhere it could receive the value of closed_device and make it name an open handle
        // again.
        HANDLE device = open_device();
        check(event_calls[0], {"a device", device});
        for (auto &c : list_calls) check(c, {"an event", event});
        os().CloseHandle(device);
    }
    // Success here also shows that the CloseHandle refused above did not take the list away.
    EXPECT_TRUE(os().SetupDiDestroyDeviceInfoList(list));
    if (traits().emulation) {
        for (auto &c : list_calls) check(c, {"a destroyed list", list}); // the platform's is freed memory
    }
    // That this close still succeeds shows that none of the refused calls closed the event.
    EXPECT_TRUE(os().CloseHandle(event));
}

// ---- CreateEventA, WaitForSingleObject ----

TEST_F(Slots, AManualResetEventStaysSignalledUntilARequestResetsIt) {
    // The third argument makes the event signalled from the start, so that the timeout further
    // down can only come from the read having reset it.
    HANDLE ev = os().CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(os().WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(os().WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << "a wait does not reset it";
    // A request resets its event when it starts.
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    backend().next_read_waits();
    OVERLAPPED ov{};
    ov.hEvent = ev;
    char buf[8];
    EXPECT_FALSE(os().ReadFile(h, buf, sizeof buf, nullptr, &ov));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(os().WaitForSingleObject(ev, 20), WAIT_TIMEOUT);
    // The cancel asks the request to end but need not have ended it on return. The waiting
    // GetOverlappedResult that follows makes sure of it, after which the buffer, the OVERLAPPED
    // and the event may be let go.
    os().CancelIo(h);
    DWORD n;
    EXPECT_FALSE(os().GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(os().WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << "the cancelled request signals it";
    os().CloseHandle(h);
    os().CloseHandle(ev);
    EXPECT_EQ(os().WaitForSingleObject(ev, 0), WAIT_FAILED);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Slots, EventsTheEmulationDoesNotMakeFailWith50) {
    if (!traits().emulation) GTEST_SKIP() << "the platform makes them";
    EXPECT_EQ(error_of([] { EXPECT_EQ(os().CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr); }),
              ERROR_NOT_SUPPORTED)
        << "auto-reset";
    EXPECT_EQ(error_of([] { EXPECT_EQ(os().CreateEventA(nullptr, TRUE, FALSE, "vorn-slots"), nullptr); }),
              ERROR_NOT_SUPPORTED)
        << "named";
}

// ---- ReadFile, WriteFile, GetOverlappedResult, CancelIo ----

// A pending read leaves the buffer as it was until it ends: 997, then 996
// while it runs, its event unsignalled; then the bytes, the event, and the
// count in the OVERLAPPED.
TEST_F(Slots, APendingReadFillsTheBufferOnlyWhenItEnds) {
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Has to precede the ReadFile, as it sets what the next read will meet.
    backend().next_read_gets_later("late");
    Overlapped o;
    // Zeroed, and larger than the four bytes to come. It therefore compares equal to an empty
    // string while the read is pending, and \"late\" is still terminated once it has arrived.
    char buf[8] = {};
    // 99 is a count no outcome here has, so a 0 found later must have been written by the call.
    DWORD n = 99;
    EXPECT_FALSE(os().ReadFile(h, buf, sizeof buf, &n, &o.ov));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(n, 0u) << "the count is set to 0 first";
    n = 99;
    EXPECT_FALSE(os().GetOverlappedResult(h, &o.ov, &n, FALSE));
    EXPECT_EQ(os().GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_STREQ(buf, "");
    // The backend promises the bytes within a second, so 3000 ms leaves room for a slow machine
    // while still ending a case whose bytes do not come.
    EXPECT_EQ(o.wait(3000), WAIT_OBJECT_0);
    EXPECT_STREQ(buf, "late");
    EXPECT_TRUE(os().GetOverlappedResult(h, &o.ov, &n, FALSE));
    EXPECT_EQ(n, 4u);
    // Collecting does not use the outcome up. Asking to wait returns at once too, because the
    // manual-reset event is still signalled.
    EXPECT_TRUE(os().GetOverlappedResult(h, &o.ov, &n, TRUE)) << "collected again, the same";
    EXPECT_EQ(n, 4u);
    os().CloseHandle(h);
}

// A request that can end at once does: TRUE with its count, its event
// signalled, and the OVERLAPPED holding what a GetOverlappedResult collects.
TEST_F(Slots, ARequestThatEndsAtOnceReportsItThreeWays) {
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    backend().bytes_arrive("now");
    Overlapped o;
    char buf[8] = {};
    DWORD n = 99;
    // Three bytes are there for a buffer of eight: the read ends with what it finds and does not
    // wait for the buffer to fill.
    ASSERT_TRUE(os().ReadFile(h, buf, sizeof buf, &n, &o.ov)) << os().GetLastError();
    EXPECT_EQ(std::string(buf, n), "now");
    EXPECT_EQ(o.wait(0), WAIT_OBJECT_0);
    DWORD again = 0;
    EXPECT_TRUE(os().GetOverlappedResult(h, &o.ov, &again, FALSE));
    EXPECT_EQ(again, 3u);
    // A second OVERLAPPED whose event has not been signalled yet, since the first one's already is
    // and would say nothing about the write.
    Overlapped w;
    EXPECT_TRUE(os().WriteFile(h, "ok", 2, &n, &w.ov)) << os().GetLastError();
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(w.wait(0), WAIT_OBJECT_0);
    os().CloseHandle(h);
}

// A request that fails at once: FALSE with its code, not 997; its count only
// in the OVERLAPPED, its event left as it is.
TEST_F(Slots, AnOverlappedRequestThatFailsAtOnceLeavesItsEventUnsignalled) {
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The code for a hang-up differs between backends, so the backend names the one to expect, and
    // it must hang up before the read is issued.
    DWORD hung_up = backend().far_end_hangs_up();
    Overlapped o;
    char buf[8];
    DWORD n = 99;
    EXPECT_FALSE(os().ReadFile(h, buf, sizeof buf, &n, &o.ov));
    EXPECT_EQ(os().GetLastError(), hung_up);
    EXPECT_EQ(n, 0u);
    // This is why a caller may wait on the event only after 997: after any other failure code of
    // this kind the signal does not come and the wait would run to its timeout.
    EXPECT_EQ(o.wait(0), WAIT_TIMEOUT);
    if (traits().emulation) {
        EXPECT_FALSE(os().GetOverlappedResult(h, &o.ov, &n, FALSE));
        EXPECT_EQ(os().GetLastError(), hung_up) << "the OVERLAPPED holds the outcome";
    }
    os().CloseHandle(h);
}

// A cancelled request ends with 995 and the bytes it moved, once waited
// for; bytes that come later belong to the next read.
TEST_F(Slots, ACancelledReadEndsWith995AndLeavesLaterBytesToTheNextRead) {
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    backend().next_read_waits();
    Overlapped o;
    char buf[16];
    EXPECT_FALSE(os().ReadFile(h, buf, sizeof buf, nullptr, &o.ov));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(o.wait(120), WAIT_TIMEOUT);
    EXPECT_TRUE(os().CancelIo(h));
    DWORD n = 99;
    // Waits for the request to end, which has to happen before the buffer is used again for the
    // next read and before the later byte is sent.
    EXPECT_FALSE(os().GetOverlappedResult(h, &o.ov, &n, TRUE));
    EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(o.wait(0), WAIT_OBJECT_0);
    // Sent only after the cancelled read was collected. Had that read still been listening it
    // would have taken the byte, and the next read would find nothing to end with at once.
    backend().bytes_arrive("Q");
    Overlapped next;
    ASSERT_TRUE(os().ReadFile(h, buf, sizeof buf, &n, &next.ov)) << os().GetLastError();
    EXPECT_EQ(std::string(buf, n), "Q");
    os().CloseHandle(h);
}

TEST_F(Slots, ACancelledWriteReportsTheBytesItMoved) {
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Kept in a local because the pending write goes on reading from its buffer until it has been
    // collected, so a temporary would be gone too early.
    std::string big = backend().stalled_write();
    Overlapped o;
    EXPECT_FALSE(os().WriteFile(h, big.data(), DWORD(big.size()), nullptr, &o.ov));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(o.wait(50), WAIT_TIMEOUT);
    EXPECT_TRUE(os().CancelIo(h));
    DWORD moved = 0;
    EXPECT_FALSE(os().GetOverlappedResult(h, &o.ov, &moved, TRUE));
    EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    if (traits().emulation) {
        EXPECT_GT(moved, 0u); // a pipe under Wine reports none
    }
    // Strictly less, since a write that moved everything would have ended by itself and not
    // through the cancel. Under the emulation the count thus lies between 0 and the full size,
    // both excluded.
    EXPECT_LT(moved, big.size());
    os().CloseHandle(h);
}

// CancelIo cancels the calling thread's requests on the handle; another
// thread's run on until that thread cancels them. (The other thread stays
// until then: the platform cancels a thread's requests when it exits.)
TEST_F(Slots, CancelActsOnTheCallingThreadsRequestsOnly) {
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Called twice, once for each of the two reads below.
    backend().next_read_waits();
    backend().next_read_waits();
    Overlapped mine, theirs;
    char a[4], b[4];
    EXPECT_FALSE(os().ReadFile(h, a, 4, nullptr, &mine.ov));
    // No ASSERT stands between the start of the thread and its join: returning from the case with
    // the thread unjoined would end the whole program in the destructor of std::thread.
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    // issued tells this thread that the other's read is pending; cancel lets the other thread go
    // on to its own CancelIo. Without them the order of the two cancels and the checks between
    // them would be left to chance.
    std::promise<void> issued, cancel;
    std::thread other([&] {
        // EXPECT and not ASSERT, because an early return from the lambda would skip
        // issued.set_value and leave the main thread waiting for it.
        EXPECT_FALSE(os().ReadFile(h, b, 4, nullptr, &theirs.ov));
        EXPECT_EQ(os().GetLastError(), ERROR_IO_PENDING);
        issued.set_value();
        cancel.get_future().wait();
        EXPECT_TRUE(os().CancelIo(h));
    });
    // Both reads must be pending before the cancel, or the other thread's request could survive
    // merely because it had not started.
    issued.get_future().wait();
    EXPECT_TRUE(os().CancelIo(h));
    DWORD n;
    EXPECT_FALSE(os().GetOverlappedResult(h, &mine.ov, &n, TRUE));
    EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(theirs.wait(50), WAIT_TIMEOUT) << "another thread's request runs on";
    // Must not wait: the one thread that can cancel this request is itself held until
    // cancel.set_value below, so a waiting collect would block both.
    EXPECT_FALSE(os().GetOverlappedResult(h, &theirs.ov, &n, FALSE));
    EXPECT_EQ(os().GetLastError(), ERROR_IO_INCOMPLETE);
    cancel.set_value();
    other.join();
    EXPECT_EQ(theirs.wait(3000), WAIT_OBJECT_0) << "its own thread's cancel ends it";
    EXPECT_FALSE(os().GetOverlappedResult(h, &theirs.ov, &n, FALSE));
    EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    os().CloseHandle(h);
}

// What a request must be given; checked before anything moves.
TEST_F(Slots, ARequestWithoutWhatItNeedsFailsAtOnce) {
    if (!traits().emulation) GTEST_SKIP() << "the platform's own rules";
    HANDLE h = open_device();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[4];
    DWORD n = 99;
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().ReadFile(h, buf, 4, &n, nullptr)); }), ERROR_INVALID_PARAMETER)
        << "an overlapped handle's request without an OVERLAPPED";
    // The count is set to 0 even though the request was refused before it started.
    EXPECT_EQ(n, 0u);
    OVERLAPPED no_event{};
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().WriteFile(h, "x", 1, &n, &no_event)); }), ERROR_INVALID_PARAMETER)
        << "nor without an event";
    Overlapped o;
    // Four bytes are asked for with nowhere to put them. The handle and the event are good here,
    // so the missing buffer is what gets reported, as 998 and not as 87.
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().ReadFile(h, nullptr, 4, &n, &o.ov)); }), ERROR_NOACCESS)
        << "no buffer for its bytes";
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().DeviceIoControl(h, 0x220030, nullptr, 0, nullptr, 4, &n, &o.ov)); }),
              ERROR_NOACCESS);
    // Holds the value of an event that has been closed. Under the emulation that value is not
    // handed out again, so it cannot come to name something else by the time of the read.
    OVERLAPPED stale{};
    stale.hEvent = os().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    os().CloseHandle(stale.hEvent);
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().ReadFile(h, buf, 4, &n, &stale)); }), ERROR_INVALID_HANDLE)
        << "an event that is closed";
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().GetOverlappedResult(h, nullptr, &n, FALSE)); }),
              ERROR_INVALID_PARAMETER);
    os().CloseHandle(h);
}

// ---- serial configuration ----

TEST_F(Slots, SerialSlotsWorkOnASerialPortAndFailWith1OnAnotherDevice) {
    HANDLE port = open(backend().serial_path(), 0);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(os().GetCommState(port, &dcb));
    // One field is changed in the state the port itself reported, so the rest of what is set stays
    // as the port had it.
    dcb.BaudRate = 19200;
    EXPECT_TRUE(os().SetCommState(port, &dcb));
    // Read back into a fresh structure, so that 19200 has to come from the port and not from the
    // copy that was sent.
    DCB back{};
    back.DCBlength = sizeof back;
    EXPECT_TRUE(os().GetCommState(port, &back));
    EXPECT_EQ(back.BaudRate, 19200u);
    // Five different values, so that two fields exchanged on the way in or out would show in the
    // comparison. The structure is five DWORDs without padding, which is why it can be compared as
    // bytes.
    COMMTIMEOUTS t = {1, 2, 3, 4, 5}, got{};
    EXPECT_TRUE(os().SetCommTimeouts(port, &t));
    EXPECT_TRUE(os().GetCommTimeouts(port, &got));
    EXPECT_EQ(std::memcmp(&t, &got, sizeof t), 0);
    EXPECT_TRUE(os().PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR));
    if (traits().emulation) {
        // The purge flags Win32 defines are 1, 2, 4 and 8; 0x10 is the first bit beyond them.
        EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().PurgeComm(port, 0x10)); }), ERROR_INVALID_PARAMETER)
            << "a purge flag it does not know";
        EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().GetCommState(port, nullptr)); }), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().SetCommState(port, nullptr)); }), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().GetCommTimeouts(port, nullptr)); }), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().SetCommTimeouts(port, nullptr)); }), ERROR_INVALID_PARAMETER);
    }
    os().CloseHandle(port);

    // The port is already closed at this point, so leaving early keeps no handle open.
    if (backend().non_serial_path().empty()) return; // none that says 1 (Wine: 6 for NUL, a pipe sets none)
    HANDLE other = open(backend().non_serial_path(), 0);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << os().GetLastError();
    // The structure is the one the serial port accepted above, so the refusal is due to the
    // device.
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().GetCommState(other, &dcb)); }), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().SetCommState(other, &dcb)); }), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().PurgeComm(other, PURGE_RXCLEAR)); }), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().SetupComm(other, 4096, 4096)); }), ERROR_INVALID_FUNCTION);
    os().CloseHandle(other);
}

// ---- SetupDi ----

// Each interface by index until 259; its detail by the size query (122 with
// the size), then a block of that size; the path opens.
TEST_F(Slots, TheInterfaceListAnswersBySizeQueryThenDetail) {
    const GUID &cls = usb_class;
    HDEVINFO list = os().SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    std::vector<std::string> expected = backend().usb_interfaces(), listed;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    DWORD index = 0;
    // The loop ends on the first index that is refused. Nothing may come between it and the
    // last-error check after it, or the 259 could be overwritten.
    for (; os().SetupDiEnumDeviceInterfaces(list, nullptr, &cls, index, &data); index++) {
        EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &cls, sizeof cls), 0);
        DWORD need = 0;
        EXPECT_FALSE(os().SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &need, nullptr));
        EXPECT_EQ(os().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // Also guards the lines below: a block no larger than the fixed start of the structure
        // would have no room for a path, not even an empty one.
        ASSERT_GT(need, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
        std::vector<char> block(need);
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(block.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        DWORD small = 0;
        // The size passed is one less than the block really has, so a backend that wrote in spite
        // of it would still stay within the vector.
        EXPECT_FALSE(os().SetupDiGetDeviceInterfaceDetailA(list, &data, detail, need - 1, &small, nullptr));
        EXPECT_EQ(os().GetLastError(), ERROR_INSUFFICIENT_BUFFER) << "a block one byte short";
        EXPECT_EQ(small, need);
        detail->cbSize = need;
        EXPECT_FALSE(os().SetupDiGetDeviceInterfaceDetailA(list, &data, detail, need, nullptr, nullptr));
        EXPECT_EQ(os().GetLastError(), 1784u) << "cbSize is the fixed part, not the block";
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        DWORD filled = 0;
        ASSERT_TRUE(os().SetupDiGetDeviceInterfaceDetailA(list, &data, detail, need, &filled, nullptr));
        EXPECT_EQ(filled, need);
        // The size covers the fixed start, the path and its terminator, with nothing to spare.
        // With the path at offset 4 and 20 characters long, need is 25, and 25 - 4 matches 20 + 1.
        EXPECT_EQ(std::strlen(detail->DevicePath) + 1, need - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
        listed.push_back(detail->DevicePath);
        HANDLE h = open(detail->DevicePath);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << detail->DevicePath << ": " << os().GetLastError();
        os().CloseHandle(h);
    }
    EXPECT_EQ(os().GetLastError(), ERROR_NO_MORE_ITEMS);
    // Cuts off extras but hides no gap: with two expected, a list of three is cut to two, while a
    // list of one keeps its length and fails the comparison. The backend's own interfaces must
    // therefore come first.
    listed.resize(std::min(listed.size(), expected.size())); // the machine's own may follow
    EXPECT_EQ(listed, expected);
    EXPECT_FALSE(os().SetupDiEnumDeviceInterfaces(list, nullptr, &cls, index + 5, &data));
    EXPECT_EQ(os().GetLastError(), ERROR_NO_MORE_ITEMS);
    SP_DEVICE_INTERFACE_DATA wrong{};
    // A size that is not the structure's own; the other arguments are those of the loop's first
    // call, so the size is what gets refused.
    wrong.cbSize = sizeof wrong + 4;
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().SetupDiEnumDeviceInterfaces(list, nullptr, &cls, 0, &wrong)); }),
              ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(os().SetupDiDestroyDeviceInfoList(list));
}

// ---- EnumPortsA ----

TEST_F(Slots, ThePortListingAnswersBySizeQueryThenFill) {
    DWORD need = 0, n = 99;
    EXPECT_FALSE(os().EnumPortsA(nullptr, 2, nullptr, 0, &need, &n));
    EXPECT_EQ(os().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(n, 0u);
    ASSERT_GT(need, 0u);
    // The 64 extra bytes and the fill pattern form a tail in which any write past the reported
    // size can be seen afterwards.
    std::vector<BYTE> block(need + 64, 0xCC);
    DWORD short_need = 0;
    n = 99;
    EXPECT_FALSE(os().EnumPortsA(nullptr, 2, block.data(), need - 1, &short_need, &n));
    EXPECT_EQ(os().GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(short_need, need);
    DWORD filled = 0;
    // The whole block is offered, tail included, so the call itself has to report in filled how
    // much it used.
    ASSERT_TRUE(os().EnumPortsA(nullptr, 2, block.data(), DWORD(block.size()), &filled, &n)) << os().GetLastError();
    ASSERT_GT(n, 0u);
    EXPECT_LE(filled, block.size());
    auto *rec = reinterpret_cast<const PORT_INFO_2A *>(block.data());
    // A string has to lie after the array of n records and end, terminator included, before the
    // filled size. The first test comes first on purpose: a pointer below the strings' area is
    // turned down before strlen reads from it.
    auto inside = [&](const char *s) {
        auto *p = reinterpret_cast<const BYTE *>(s);
        return p >= block.data() + n * sizeof(PORT_INFO_2A) && p + std::strlen(s) < block.data() + filled;
    };
    std::set<std::string> names;
    for (DWORD i = 0; i < n; i++) {
        ASSERT_TRUE(inside(rec[i].pPortName)) << i;
        ASSERT_TRUE(inside(rec[i].pMonitorName)) << i;
        ASSERT_TRUE(inside(rec[i].pDescription)) << i;
        names.insert(rec[i].pPortName);
    }
    for (const std::string &p : backend().spooler_ports()) EXPECT_TRUE(names.count(p)) << p << " listed";
    for (size_t i = filled; i < block.size(); i++) ASSERT_EQ(block[i], 0xCC) << "written past the block at " << i;
    if (traits().emulation) { // level 2 only
        EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().EnumPortsA(nullptr, 1, nullptr, 0, &need, &n)); }), 124u);
    }
}

TEST_F(Slots, ThePortListingIsOfTheLocalMachineOnly) {
    if (!traits().emulation) GTEST_SKIP() << "the platform asks the server";
    // An array and not a literal, because the server name parameter is a pointer to non-const
    // char.
    char server[] = "\\\\till2";
    DWORD need = 99, n = 99;
    EXPECT_EQ(error_of([&] { EXPECT_FALSE(os().EnumPortsA(server, 2, nullptr, 0, &need, &n)); }), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(need, 0u);
    EXPECT_EQ(n, 0u);
}

// ---- sockets, registry ----

// 127.0.0.1:port as getaddrinfo gives it.
struct Loopback {
    PADDRINFOA list = nullptr;
    explicit Loopback(unsigned short port) {
        ADDRINFOA hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        // EXPECT, since a constructor cannot return through ASSERT. On failure list stays null,
        // which is why each case checks it before connecting.
        EXPECT_EQ(os().getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &list), 0);
    }
    ~Loopback() {
        if (list) os().freeaddrinfo(list);
    }
};

// A non-blocking socket whose connect has begun: made at once, or 10035.
SOCKET start_connect(const Loopback &to) {
    // A socket that could not be made is handed back as it is, so that the caller can report the
    // error code.
    SOCKET s = os().socket(to.list->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    u_long on = 1;
    // Has to be set before the connect, which would otherwise block this thread until the far end
    // answered.
    EXPECT_EQ(os().ioctlsocket(s, FIONBIO, &on), 0);
    if (os().connect(s, to.list->ai_addr, int(to.list->ai_addrlen)) == SOCKET_ERROR) {
        EXPECT_EQ(os().WSAGetLastError(), WSAEWOULDBLOCK);
    }
    return s;
}

// What WSAPoll reports of one socket within 3 s.
short poll_one(SOCKET s, short events) {
    // On a timeout WSAPoll returns 0 and revents stays 0. It may also report conditions that were
    // not asked for, such as an error or a hang-up, so callers either mask the result or just test
    // it against 0.
    WSAPOLLFD p{s, events, 0};
    EXPECT_NE(os().WSAPoll(&p, 1, 3000), SOCKET_ERROR);
    return p.revents;
}

// The socket cases: Winsock started through the table before each, and
// given back after it (on Windows the table's WSAStartup is the system's; the
// emulations keep no count).
class Sockets : public Slots {
  protected:
    void SetUp() override {
        Slots::SetUp();
        WSADATA data;
        ASSERT_EQ(os().WSAStartup(MAKEWORD(2, 2), &data), 0);
        // Set only once the start has succeeded. TearDown runs even when SetUp failed, and must
        // not give back a start that was never made.
        started_ = true;
    }
    void TearDown() override {
        // Winsock is given back before the backend's world is taken down, the reverse of the order
        // in SetUp.
        if (started_) stop_sockets();
        Slots::TearDown();
    }

  private:
    bool started_ = false;
};

int socket_error(SOCKET s) {
    // Starts at -1 so that the 0 that means no error has to be written by the call; len carries
    // the size in and out.
    int error = -1, len = sizeof error;
    EXPECT_EQ(os().getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len), 0);
    return error;
}

TEST_F(Sockets, ASocketConnectsWithoutBlockingAndCarriesBytesBothWays) {
    LoopbackFarEnd *peer = backend().network();
    if (!peer) {
        // Without a network the refusal comes already at the making of the socket, before there is
        // an address to connect to.
        EXPECT_EQ(os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
        EXPECT_EQ(os().WSAGetLastError(), WSAENETDOWN) << "no network";
        return;
    }
    Loopback to(peer->listen());
    ASSERT_NE(to.list, nullptr);
    SOCKET s = start_connect(to);
    ASSERT_NE(s, INVALID_SOCKET) << os().WSAGetLastError();
    peer->accept();
    EXPECT_TRUE(poll_one(s, POLLWRNORM) & POLLWRNORM);
    // Being writable says that the connect has ended, not how; SO_ERROR tells a connection made
    // from one refused.
    EXPECT_EQ(socket_error(s), 0) << "made";
    EXPECT_EQ(os().send(s, "ping", 4, 0), 4);
    EXPECT_EQ(peer->recv(4), "ping");
    peer->send("pong");
    EXPECT_TRUE(poll_one(s, POLLRDNORM) & POLLRDNORM);
    char buf[8];
    EXPECT_EQ(os().recv(s, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    peer->close();
    // Any event will do, since the end of a connection may be reported as a hang-up and not as
    // something to read.
    EXPECT_NE(poll_one(s, POLLRDNORM), 0);
    EXPECT_EQ(os().recv(s, buf, sizeof buf, 0), 0) << "the far end closed its side";
    EXPECT_EQ(os().closesocket(s), 0);
    if (traits().emulation) { // the platform may hand the value out again
        EXPECT_EQ(os().send(s, "x", 1, 0), SOCKET_ERROR);
        EXPECT_EQ(os().WSAGetLastError(), WSAENOTSOCK);
        WSAPOLLFD p{s, POLLRDNORM, 0};
        // A dead socket does not make the poll fail: it counts as one entry with something to
        // report, and POLLNVAL in its revents says what.
        EXPECT_EQ(os().WSAPoll(&p, 1, 0), 1);
        EXPECT_TRUE(p.revents & POLLNVAL);
    }
}

TEST_F(Sockets, WinsockStartsAsVersion2Point2) {
    WSADATA data;
    // Filled first so that the version fields have to be written: untouched they would read
    // 0xA5A5, where version 2.2 is 0x0202.
    std::memset(&data, 0xA5, sizeof data);
    ASSERT_EQ(os().WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    // Pairs with the second start made in this case; the fixture gives back its own in TearDown.
    stop_sockets();
}

// A socket closes with closesocket only: CloseHandle refuses it and leaves
// it working (the platform's own CloseHandle closes a socket).
TEST_F(Sockets, CloseHandleRefusesASocketWith6AndTheSocketStillWorks) {
    if (!traits().emulation) GTEST_SKIP() << "the platform's own rules";
    LoopbackFarEnd *peer = backend().network();
    if (!peer) GTEST_SKIP() << "no network";
    Loopback to(peer->listen());
    ASSERT_NE(to.list, nullptr);
    SOCKET s = start_connect(to);
    ASSERT_NE(s, INVALID_SOCKET) << os().WSAGetLastError();
    peer->accept();
    ASSERT_TRUE(poll_one(s, POLLWRNORM) & POLLWRNORM);

    os().SetLastError(0);
    EXPECT_FALSE(os().CloseHandle(reinterpret_cast<HANDLE>(s)));
    EXPECT_EQ(os().GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // Bytes go both ways after the refused close, since a socket closed in one direction could
    // still pass a check of the other.
    EXPECT_EQ(os().send(s, "ab", 2, 0), 2) << os().WSAGetLastError();
    EXPECT_EQ(peer->recv(2), "ab");
    peer->send("re");
    EXPECT_TRUE(poll_one(s, POLLRDNORM) & POLLRDNORM);
    char buf[8];
    EXPECT_EQ(os().recv(s, buf, sizeof buf, 0), 2) << os().WSAGetLastError();
    EXPECT_EQ(std::string(buf, 2), "re");
    EXPECT_EQ(os().closesocket(s), 0);
    EXPECT_TRUE(peer->sees_end()) << "closesocket ends the connection";
}

TEST_F(Sockets, AConnectToAPortNobodyListensOnIsRefused) {
    LoopbackFarEnd *peer = backend().network();
    if (!peer) GTEST_SKIP() << "no network";
    Loopback to(peer->refusing_port());
    ASSERT_NE(to.list, nullptr);
    SOCKET s = start_connect(to);
    ASSERT_NE(s, INVALID_SOCKET);
    // Asks for writability but accepts any event, because a refused connect may be reported as an
    // error or a hang-up. SO_ERROR then gives the reason.
    EXPECT_NE(poll_one(s, POLLWRNORM), 0) << "the connect ended";
    EXPECT_EQ(socket_error(s), WSAECONNREFUSED);
    os().closesocket(s);
}

TEST_F(Sockets, TheKeepAliveRequestTurnsKeepAliveOn) {
    if (!backend().network()) GTEST_SKIP() << "no network";
    SOCKET s = os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    // Keep-alive on, a first probe after 10000 ms of silence, then one every 2000 ms while no
    // answer comes.
    tcp_keepalive k = {1, 10000, 2000};
    DWORD returned = 0;
    EXPECT_EQ(os().WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr), 0)
        << os().WSAGetLastError();
    int on = 0, len = sizeof on;
    EXPECT_EQ(os().getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char *>(&on), &len), 0);
    EXPECT_EQ(on & 0xff, 1) << "on (Winsock fills one byte of it)";
    EXPECT_EQ(os().closesocket(s), 0);
}

// A key closes with RegCloseKey only: CloseHandle refuses it and leaves it
// working (the platform's own CloseHandle may close a key).
TEST_F(Slots, CloseHandleRefusesARegistryKeyWith6AndTheKeyStillWorks) {
    if (!traits().emulation) GTEST_SKIP() << "the platform's own rules";
    if (!backend().add_monitor_port("IP_SLOTS", "printer.lan")) GTEST_SKIP() << "no monitor ports";
    HKEY key = nullptr;
    // The port's name is appended straight to the key prefix, with no separator added here. The
    // registry calls return their code directly, so last-error is not consulted.
    ASSERT_EQ(os().RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(protocol::MONITOR_PORTS_KEY) + "IP_SLOTS").c_str(), 0,
                                 KEY_READ, &key),
              LONG(ERROR_SUCCESS));

    os().SetLastError(0);
    EXPECT_FALSE(os().CloseHandle(reinterpret_cast<HANDLE>(key)));
    EXPECT_EQ(os().GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    char host[32] = "";
    // size goes in as the room in the buffer and comes back as the bytes of the value.
    DWORD type = 0, size = sizeof host;
    EXPECT_EQ(os().RegQueryValueExA(key, protocol::VALUE_HOST_NAME, nullptr, &type, reinterpret_cast<LPBYTE>(host),
                                    &size),
              LONG(ERROR_SUCCESS));
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_STREQ(host, "printer.lan");
    EXPECT_EQ(os().RegCloseKey(key), LONG(ERROR_SUCCESS));
}

TEST_F(Slots, AMissingRegistryKeyIsReportedWith2) {
    HKEY key = nullptr;
    EXPECT_EQ(os().RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VornSlots\\NoSuchKey", 0, KEY_READ, &key),
              LONG(ERROR_FILE_NOT_FOUND));
}

// ---- memory, thread state, time, fault guard ----

TEST_F(Slots, HeapBlocksAreZeroedOnRequestAndAllocationsGoBack) {
    HANDLE heap = os().GetProcessHeap();
    auto *p = static_cast<unsigned char *>(os().HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0) << i;
    EXPECT_TRUE(os().HeapFree(heap, 0, p));
    void *m = os().mem_alloc(16);
    EXPECT_NE(m, nullptr);
    os().mem_free(m);
    // Freeing null has to be accepted and do nothing.
    os().mem_free(nullptr);
}

// Each thread sets and reads its own while the other holds another value.
// The threads meet by spinning, since waiting through the runtime may set
// last-error itself.
TEST_F(Slots, LastErrorIsPerThread) {
    // Step 1 means the other thread has set 22, step 2 that this one has set 11, step 3 that the
    // other has read its value back. Both values are thus in place before either is read; with one
    // shared value the other thread would see 11 and the case would fail.
    std::atomic<int> step{0};
    DWORD seen_there = 0;
    std::thread other([&] {
        os().SetLastError(22);
        step = 1;
        while (step != 2) std::this_thread::yield();
        seen_there = os().GetLastError();
        step = 3;
    });
    while (step != 1) std::this_thread::yield();
    os().SetLastError(11);
    step = 2;
    while (step != 3) std::this_thread::yield();
    DWORD seen_here = os().GetLastError();
    other.join();
    EXPECT_EQ(seen_here, 11u);
    EXPECT_EQ(seen_there, 22u);
}

TEST_F(Slots, SleepMovesTheTickCountOn) {
    // The platform's tick is coarse and may lag the pause that Sleep makes
    // (Wine's read 29 ms after a 40 ms Sleep): allow it a few ticks.
    DWORD before = os().GetTickCount();
    os().Sleep(200);
    // The subtraction is done in 32 bits, so it holds when the tick count wraps during the sleep:
    // from 0xFFFFFFF0 to 0xB8 it gives 200.
    EXPECT_GE(DWORD(os().GetTickCount() - before), 150u);
}

TEST_F(Slots, TheFaultGuardCatchesAFaultOnTheCallingThread) {
    void (*fault)(void *) = backend().fault();
    bool ran = false;
    EXPECT_TRUE(os().run_guarded(fault, nullptr));
    // Run after a caught fault, this shows that the guard still works afterwards, hands its
    // argument on, and returns FALSE when the function ends normally.
    EXPECT_FALSE(os().run_guarded([](void *p) { *static_cast<bool *>(p) = true; }, &ran));
    EXPECT_TRUE(ran);
    bool caught_on_thread = false;
    // The join comes before the flag is read, so the thread's write to it is complete by then.
    std::thread([&] { caught_on_thread = os().run_guarded(fault, nullptr); }).join();
    EXPECT_TRUE(caught_on_thread) << "another thread's guard catches its own fault";
}

} // namespace
} // namespace vorn::slots
