// Fault-injection sweep over every export and the delivering status poll.
//
// Each scenario's call runs once in a fresh simulated world to record the
// platform (and JNI) calls it makes, then once per recorded call and per code
// that call can report, in a fresh world again, with that one call failing.
// Every run must give the result stated in the scenario's table for that
// call, and leave nothing held but the port the scenario holds on purpose.
// The table must name exactly the calls recorded: a call added to or dropped
// from a path shows as a row without a call or a call without a row.
#include "bridge_fixture.h"

#include "bridge/status_monitor.h"
#include "tests/support/fault_sweep.h"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace vorn::test {
namespace {

using sim::Op;
using sim::Step;

// ---- what a run gives ----

struct Outcome {
    long long result = 0;
    std::optional<DWORD> count; // the count the export reports
    std::optional<DWORD> error; // last-error; compared only where the row names one
    std::string data;           // bytes read, names listed or bytes delivered
    bool exception = false;     // a Java exception left pending
    size_t ports = 0;           // ports open after the call, before the scenario gives back its own
};

std::string describe(const Outcome &o) {
    std::string s = "result " + std::to_string(o.result);
    if (o.count) s += ", count " + std::to_string(*o.count);
    if (o.error) s += ", last-error " + std::to_string(*o.error);
    s += ", data \"" + o.data + "\"";
    if (o.exception) s += ", exception pending";
    return s + ", " + std::to_string(o.ports) + " port(s) open";
}

void expect_outcome(const Outcome &got, const Outcome &want) {
    SCOPED_TRACE("got: " + describe(got) + "; want: " + describe(want));
    EXPECT_EQ(got.result, want.result);
    if (want.count) {
        EXPECT_EQ(got.count, want.count);
    }
    if (want.error) {
        EXPECT_EQ(got.error, want.error);
    }
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.exception, want.exception);
    EXPECT_EQ(got.ports, want.ports);
}

// Shorthands for the tables. `ports` is what the scenario holds on purpose.
Outcome flag(long long result, size_t ports, std::optional<DWORD> error = {}) {
    Outcome o;
    o.result = result;
    o.error = error;
    o.ports = ports;
    return o;
}
Outcome status(DWORD result, DWORD count, std::string data = "") {
    Outcome o;
    o.result = result;
    o.count = count;
    o.data = std::move(data);
    o.ports = 1;
    return o;
}
Outcome listing(BOOL result, DWORD count, std::optional<DWORD> error, std::string names) {
    Outcome o;
    o.result = result;
    o.count = count;
    o.error = error;
    o.data = std::move(names);
    return o;
}
Outcome native(long long result, std::string delivered, size_t ports = 1, bool exception = false) {
    Outcome o;
    o.result = result;
    o.data = std::move(delivered);
    o.ports = ports;
    o.exception = exception;
    return o;
}

// ---- the codes each call can report ----

// The platform's by their contracts; the JNI functions fail without a code.
std::vector<DWORD> codes_of(const std::string &call) {
    if (call == "NewByteArray" || call == "GetStringUTFChars" || call == "GetByteArrayElements") return {0};
    return testsupport::contract_codes(testsupport::op_named(call));
}

// ---- injection the simulator's fail_nth cannot model faithfully ----

// GetOverlappedResult reports a failure only for a request that has ended
// (platform.h); the simulator's bare injection would fail it while the
// request still runs. The failing call therefore ends the request first
// (cancelling it if it still ran), then reports the code with the count the
// request moved.
struct {
    int calls = 0, fail_at = 0;
    DWORD code = 0;
} g_result;

BOOL WINAPI result_failing_after_the_end(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    const PlatformOps &real = sim::table();
    if (++g_result.calls != g_result.fail_at) return real.GetOverlappedResult(h, ov, count, wait);
    if (!real.GetOverlappedResult(h, ov, count, FALSE) && real.GetLastError() == ERROR_IO_INCOMPLETE) {
        real.CancelIo(h);
        real.GetOverlappedResult(h, ov, count, TRUE);
    }
    real.SetLastError(g_result.code);
    return FALSE;
}

// The fake JNI environment's failures, counted per function so that the nth
// call can be made to fail, and recorded in order with the platform calls.
struct {
    fakejni::Env *jni = nullptr;
    const JNINativeInterface_ *real = nullptr;
    JNINativeInterface_ table;
    std::map<std::string, int> calls;
    std::string fail_call;
    int fail_nth = 0;
    std::vector<std::pair<size_t, std::string>> record; // position among the platform calls, name
} g_jni;

bool jni_call_fails(const char *name) {
    int n = ++g_jni.calls[name];
    g_jni.record.emplace_back(sim::calls().size(), name);
    return g_jni.fail_call == name && g_jni.fail_nth == n;
}
jbyteArray JNICALL counted_NewByteArray(JNIEnv *env, jsize n) {
    if (jni_call_fails("NewByteArray")) g_jni.jni->fail_new_byte_array = 1;
    return g_jni.real->NewByteArray(env, n);
}
const char *JNICALL counted_GetStringUTFChars(JNIEnv *env, jstring s, jboolean *copy) {
    if (jni_call_fails("GetStringUTFChars")) g_jni.jni->fail_string_chars = 1;
    return g_jni.real->GetStringUTFChars(env, s, copy);
}
jbyte *JNICALL counted_GetByteArrayElements(JNIEnv *env, jbyteArray a, jboolean *copy) {
    if (jni_call_fails("GetByteArrayElements")) g_jni.jni->fail_array_elements = 1;
    return g_jni.real->GetByteArrayElements(env, a, copy);
}

// ---- one run ----

const char usb_a[] = "\\\\?\\usb#vid_0001&pid_0001#a#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const char usb_b[] = "\\\\?\\usb#vid_0002&pid_0002#b#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
char **const kUntouchedList = reinterpret_cast<char **>(uintptr_t(0x5EED0));

// What a scenario's call works on, made anew for every run.
struct Run {
    std::unique_ptr<fakejni::Env> jni = std::make_unique<fakejni::Env>();
    jobject self = jni->receiver();
    jobject lock = jni->lock_object();
    JNIEnv *env() { return jni->env(); }
    HANDLE h = INVALID_HANDLE_VALUE;
    sim::Device *dev = nullptr;
    sim::NetPrinter *net = nullptr;
    std::string data;
    char **list = kUntouchedList;
    DWORD listed = 0;
};

struct Row {
    const char *call; // platform operation or JNI function
    int nth;          // of its kind within the scenario's call
    std::function<Outcome(DWORD code)> expect;
};

struct Scenario {
    std::string name;
    std::function<void(Run &)> arrange;
    std::function<Outcome(Run &)> act;
    std::function<void(Run &)> give_back; // what the scenario holds on purpose
    Outcome baseline;
    std::vector<Row> rows;
};

// What a run left held, by name.
std::vector<std::string> held(Run &run) {
    std::vector<std::string> out = sim::held();
    auto add = [&out](size_t n, const char *what) {
        if (n) out.push_back(std::to_string(n) + " " + what);
    };
    add(sim::stale_handle_calls(), "call(s) with a closed handle");
    for (const std::string &h : run.jni->held(run.lock)) out.push_back(h);
    for (const auto &v : sim::violations()) out.push_back("violation: " + v);
    return out;
}

size_t g_points_held = 0; // injection points that left something held

using testsupport::FaultPoint;

// Runs the scenario once, failing `point` if given. Returns the calls it
// made, in order, as names (platform operations and JNI functions).
std::vector<std::string> run_once(const Scenario &s, const FaultPoint *point, const Outcome &want) {
    sim::reset();
    Run run;
    g_result = {};
    sim::set_op<Op::GetOverlappedResult>(result_failing_after_the_end);
    g_jni.jni = run.jni.get();
    g_jni.real = run.env()->functions;
    g_jni.table = *g_jni.real;
    g_jni.table.NewByteArray = counted_NewByteArray;
    g_jni.table.GetStringUTFChars = counted_GetStringUTFChars;
    g_jni.table.GetByteArrayElements = counted_GetByteArrayElements;
    run.env()->functions = &g_jni.table;

    s.arrange(run);
    g_result.calls = 0;
    g_jni.calls.clear();
    g_jni.record.clear();
    g_jni.fail_call.clear();
    const size_t first = sim::calls().size();
    if (point) {
        if (point->call == "GetOverlappedResult") {
            g_result.fail_at = point->nth;
            g_result.code = point->code;
        } else if (point->call == "NewByteArray" || point->call == "GetStringUTFChars" ||
                   point->call == "GetByteArrayElements") {
            g_jni.fail_call = point->call;
            g_jni.fail_nth = point->nth;
        } else {
            point->inject();
        }
    }

    os().SetLastError(0);
    Outcome got = s.act(run);
    got.ports = sim::open_ports() + sim::open_sockets();
    expect_outcome(got, want);

    std::vector<std::string> made;
    size_t j = 0;
    const auto &calls = sim::calls();
    for (size_t i = first; i <= calls.size(); i++) {
        for (; j < g_jni.record.size() && g_jni.record[j].first == i; j++) made.push_back(g_jni.record[j].second);
        if (i < calls.size()) made.push_back(sim::op_name(calls[i].op));
    }

    s.give_back(run);
    std::vector<std::string> left = held(run);
    if (!left.empty()) {
        if (point) g_points_held++;
        ADD_FAILURE() << "left held: " << ::testing::PrintToString(left);
    }
    run.env()->functions = g_jni.real;
    return made;
}

// The scenario's sweep: the injection points it ran.
size_t sweep(const Scenario &s) {
    SCOPED_TRACE(s.name);
    using Key = std::pair<std::string, int>;
    std::map<Key, const Row *> rows;
    for (const Row &row : s.rows) rows[{row.call, row.nth}] = &row;
    std::vector<std::string> made; // without a failure
    std::set<Key> recorded;        // the failable calls made, numbered within their kind
    size_t points = testsupport::sweep_faults(
        [&](const FaultPoint *p) {
            if (!p) return made = run_once(s, nullptr, s.baseline);
            return run_once(s, p, rows.at({p->call, p->nth})->expect(p->code));
        },
        [&](const std::string &call, int nth) -> std::vector<DWORD> {
            std::vector<DWORD> codes = codes_of(call);
            if (codes.empty()) return {};
            recorded.emplace(call, nth);
            if (rows.count({call, nth})) return codes;
            ADD_FAILURE() << "no row for " << call << " #" << nth << " (calls made: " << ::testing::PrintToString(made)
                          << ")";
            return {};
        });
    for (const auto &[key, row] : rows)
        if (!recorded.count(key))
            ADD_FAILURE() << "row for " << key.first << " #" << key.second << ", which is not made";
    return points;
}

// ---- the scenarios ----

Outcome open_port(Run &run, const char *name) {
    Outcome o;
    o.result = PMOpenPort(name, &run.h);
    o.error = os().GetLastError();
    EXPECT_EQ(run.h != INVALID_HANDLE_VALUE, o.result == TRUE) << "a handle exactly when opened";
    return o;
}

void close_handle(Run &run) {
    if (run.h != INVALID_HANDLE_VALUE) PMClosePort(run.h);
}

Scenario open_plain(const char *name, const char *device, bool serial) {
    return {std::string("PMOpenPort ") + name,
            [device, serial](Run &) {
                if (serial) sim::add_serial(device);
                else sim::add_device(device);
            },
            [name](Run &run) { return open_port(run, name); },
            close_handle,
            flag(TRUE, 1),
            {{"CreateFileA", 1, [](DWORD) { return flag(FALSE, 0, ERROR_UNKNOWN_PORT); }}}};
}

// Two interfaces: a failure on the first passes over to the second, except
// a failed listing or enumeration, which ends the search.
std::vector<Row> usb_open_rows(bool error_named) {
    auto refused = [error_named](std::optional<DWORD> code) { return flag(0, 0, error_named ? code : std::nullopt); };
    return {
        {"SetupDiGetClassDevsA", 1, [refused](DWORD c) { return refused(c); }},
        {"SetupDiEnumDeviceInterfaces", 1, [refused](DWORD) { return refused(ERROR_UNKNOWN_PORT); }},
        {"SetupDiGetDeviceInterfaceDetailA", 1, [](DWORD) { return flag(1, 1); }}, // no size: next interface
        {"mem_alloc", 1, [](DWORD) { return flag(1, 1); }},
        {"SetupDiGetDeviceInterfaceDetailA", 2, [](DWORD) { return flag(1, 1); }},
        {"CreateFileA", 1, [](DWORD) { return flag(1, 1); }},
    };
}

void two_interfaces(Run &) {
    sim::add_usb_interface({usb_a});
    sim::add_usb_interface({usb_b});
}

// A USB printer opened by PMOpenPort, for the transfers.
void usb_port(Run &run) {
    run.dev = &sim::add_usb_interface({printer_path});
    ASSERT_TRUE(PMOpenPort("USB001", &run.h));
}

void com_port(Run &run) {
    run.dev = &sim::add_serial("COM5");
    ASSERT_TRUE(PMOpenPort("COM5", &run.h));
}

// 1500 bytes: a first chunk of 1024, a second of 476 scripted by the scenario.
Outcome write_1500(Run &run) {
    run.data = pattern(1500);
    DWORD count = 777;
    Outcome o;
    o.result = PMWritePort(run.h, run.data.data(), LONG(run.data.size()), &count);
    o.count = count;
    const std::string &took = run.net ? run.net->received : run.dev->received;
    EXPECT_TRUE(count <= run.data.size() && took == run.data.substr(0, count)) << "the count is what the device took";
    return o;
}

Outcome read_64(Run &run) {
    char buf[64] = {};
    DWORD count = 777;
    Outcome o;
    o.result = PMReadPort(run.h, buf, sizeof buf, &count);
    o.count = count;
    if (count <= sizeof buf) o.data.assign(buf, count);
    else ADD_FAILURE() << "count " << count << " past the buffer";
    return o;
}

template <class F> Scenario setting(const char *name, F call, std::vector<const char *> calls) {
    std::vector<Row> rows;
    for (const char *c : calls) rows.push_back({c, 1, [](DWORD code) { return flag(FALSE, 1, code); }});
    return {name,
            com_port,
            [call](Run &run) {
                Outcome o;
                o.result = call(run.h);
                o.error = os().GetLastError();
                return o;
            },
            close_handle,
            flag(TRUE, 1),
            rows};
}

// The bridge's device, closed before the world is made so that every run
// starts from the same state, and a USB printer for it to open.
void bridge_world(Run &run) {
    Java_jpos_PortComm_USBWinComm_closeUSBDevice(run.env(), run.self);
    run.dev = &sim::add_usb_interface({printer_path});
}
void bridge_printer(Run &run) {
    bridge_world(run);
    ASSERT_EQ(Java_jpos_PortComm_USBWinComm_openUSBDevice(run.env(), run.self, run.jni->string("USB001")), 1);
}
void bridge_close(Run &run) { Java_jpos_PortComm_USBWinComm_closeUSBDevice(run.env(), run.self); }

Outcome native_outcome(Run &run, long long result) {
    Outcome o;
    o.result = result;
    for (const auto &d : run.jni->delivered(run.self)) o.data += (o.data.empty() ? "" : "|") + d;
    o.exception = run.jni->exception_pending();
    return o;
}

void open_port_scenarios(std::vector<Scenario> &all) {
    all.push_back(open_plain("COM5", "COM5", true));
    all.push_back(open_plain("LPT1", "LPT1", false));

    // IrDA: the line set-up's calls do not decide the open.
    all.push_back({"PMOpenPort IRDA",
                   [](Run &) { sim::add_serial("COM4"); },
                   [](Run &run) { return open_port(run, "IRDA"); },
                   close_handle,
                   flag(TRUE, 1),
                   {{"CreateFileA", 1, [](DWORD) { return flag(FALSE, 0, ERROR_UNKNOWN_PORT); }},
                    {"SetupComm", 1, [](DWORD) { return flag(TRUE, 1); }},
                    {"PurgeComm", 1, [](DWORD) { return flag(TRUE, 1); }},
                    {"GetCommState", 1, [](DWORD) { return flag(TRUE, 1); }}, // set up from zeroes
                    {"SetCommState", 1, [](DWORD) { return flag(TRUE, 1); }},
                    {"SetCommTimeouts", 1, [](DWORD) { return flag(TRUE, 1); }}}});

    all.push_back({"PMOpenPort USB001", two_interfaces, [](Run &run) { return open_port(run, "USB001"); }, close_handle,
                   flag(TRUE, 1), usb_open_rows(true)});
}

// A network printer, and a port open on it for the transfers.
void net_printer(Run &run) { run.net = &sim::add_net_printer("printer.lan", "127.0.0.9"); }
void net_port(Run &run) {
    net_printer(run);
    ASSERT_TRUE(PMOpenPort("TCP:printer.lan", &run.h));
    run.net->input = "status"; // for a read
}

void network_scenarios(std::vector<Scenario> &all) {
    auto refused = [](DWORD) { return flag(FALSE, 0, ERROR_UNKNOWN_PORT); };
    // The socket's options are the library's best: one that fails leaves
    // the connection to be made without it.
    auto made = [](DWORD) { return flag(TRUE, 1); };
    std::vector<Row> open_rows = {{"getaddrinfo", 1, refused}, {"socket", 1, refused},  {"ioctlsocket", 1, refused},
                                  {"connect", 1, refused},     {"WSAPoll", 1, refused}, {"getsockopt", 1, refused}};
    for (int n = 1; n <= 7; n++) open_rows.push_back({"setsockopt", n, made});
    open_rows.push_back({"WSAIoctl", 1, made});
    all.push_back({"PMOpenPort TCP:", net_printer, [](Run &run) { return open_port(run, "TCP:printer.lan"); },
                   close_handle, flag(TRUE, 1), open_rows});

    // Two sends: 1024 bytes and 476; a broken connection ends the write with
    // 1167 and the bytes that went.
    all.push_back({"PMWritePort on a network port",
                   net_port,
                   write_1500,
                   close_handle,
                   status(0, 1500),
                   {{"send", 1, [](DWORD) { return status(ERROR_DEVICE_NOT_CONNECTED, 0); }},
                    {"send", 2, [](DWORD) { return status(ERROR_DEVICE_NOT_CONNECTED, 1024); }}}});

    all.push_back({"PMReadPort on a network port",
                   net_port,
                   read_64,
                   close_handle,
                   status(0, 6, "status"),
                   {{"recv", 1, [](DWORD) { return status(ERROR_DEVICE_NOT_CONNECTED, 0); }}}});

    // The close sends its FIN and reads (dropping the printer's unread
    // bytes) until the printer closes; whatever fails on the way, the
    // socket is released and the close succeeds.
    auto closed = [](DWORD) { return flag(TRUE, 0); };
    all.push_back({"PMClosePort on a network port",
                   net_port,
                   [](Run &run) { return flag(PMClosePort(run.h), 0); },
                   [](Run &) {},
                   flag(TRUE, 0),
                   {{"shutdown", 1, closed}, {"recv", 1, closed}, {"recv", 2, closed}}});
}

void close_port_scenarios(std::vector<Scenario> &all) {
    all.push_back({"PMClosePort",
                   com_port,
                   [](Run &run) { return flag(PMClosePort(run.h), 0); },
                   [](Run &) {},
                   flag(TRUE, 0),
                   {{"PurgeComm", 1, [](DWORD) { return flag(TRUE, 0); }}}}); // 1 whatever the purge reported
}

void write_port_scenarios(std::vector<Scenario> &all) {
    // Second chunk pending, ending in time.
    all.push_back({"PMWritePort, pending chunk",
                   [](Run &run) {
                       usb_port(run);
                       run.dev->writes = {Step::done(), Step::pending(10)};
                   },
                   write_1500,
                   close_handle,
                   status(0, 1500),
                   {{"CreateEventA", 1, [](DWORD) { return status(ERROR_GEN_FAILURE, 0); }},
                    {"WriteFile", 1, [](DWORD c) { return status(c, 0); }},
                    {"CreateEventA", 2, [](DWORD) { return status(ERROR_GEN_FAILURE, 1024); }},
                    {"WriteFile", 2, [](DWORD c) { return status(c, 1024); }},
                    // No wait: the request still runs, is cancelled and waited for.
                    {"WaitForSingleObject", 1, [](DWORD) { return status(ERROR_TIMEOUT, 1024); }},
                    // The request ended having moved its bytes: all went out.
                    {"GetOverlappedResult", 1, [](DWORD) { return status(0, 1500); }}}});

    // Second chunk still running after its 9000 ms; it would end at 9500.
    all.push_back({"PMWritePort, chunk timed out",
                   [](Run &run) {
                       usb_port(run);
                       run.dev->writes = {Step::done(), Step::pending(9500)};
                   },
                   write_1500,
                   close_handle,
                   status(ERROR_TIMEOUT, 1024),
                   {{"CreateEventA", 1, [](DWORD) { return status(ERROR_GEN_FAILURE, 0); }},
                    {"WriteFile", 1, [](DWORD c) { return status(c, 0); }},
                    {"CreateEventA", 2, [](DWORD) { return status(ERROR_GEN_FAILURE, 1024); }},
                    {"WriteFile", 2, [](DWORD c) { return status(c, 1024); }},
                    {"WaitForSingleObject", 1, [](DWORD) { return status(ERROR_TIMEOUT, 1024); }},
                    {"GetOverlappedResult", 1, [](DWORD c) { return status(c, 1024); }},
                    // Not cancelled: the waiting collection sees it end with every byte.
                    {"CancelIo", 1, [](DWORD) { return status(0, 1500); }},
                    {"GetOverlappedResult", 2, [](DWORD) { return status(ERROR_TIMEOUT, 1024); }}}});

    // The first chunk goes pending but has ended before its wait.
    all.push_back({"PMWritePort, chunk ended before its wait",
                   [](Run &run) {
                       usb_port(run);
                       run.dev->writes = {Step::pending(0), Step::done()};
                   },
                   write_1500,
                   close_handle,
                   status(0, 1500),
                   {{"CreateEventA", 1, [](DWORD) { return status(ERROR_GEN_FAILURE, 0); }},
                    {"WriteFile", 1, [](DWORD c) { return status(c, 0); }},
                    // A failed wait is reported as such (WAIT_FAILED), also when
                    // the request had ended: the chunk's bytes count, the write
                    // stops there.
                    {"WaitForSingleObject", 1, [](DWORD) { return status(WAIT_FAILED, 1024); }},
                    {"GetOverlappedResult", 1, [](DWORD c) { return status(c, 1024); }},
                    {"CreateEventA", 2, [](DWORD) { return status(ERROR_GEN_FAILURE, 1024); }},
                    {"WriteFile", 2, [](DWORD c) { return status(c, 1024); }}}});
}

void read_port_scenarios(std::vector<Scenario> &all) {
    all.push_back({"PMReadPort, pending read",
                   [](Run &run) {
                       usb_port(run);
                       run.dev->reads = {Step::pending(10).with_data("status")};
                   },
                   read_64,
                   close_handle,
                   status(0, 6, "status"),
                   {{"CreateEventA", 1, [](DWORD) { return status(ERROR_GEN_FAILURE, 0); }},
                    {"ReadFile", 1, [](DWORD c) { return status(c, 0); }},
                    {"WaitForSingleObject", 1, [](DWORD) { return status(ERROR_TIMEOUT, 0); }},
                    {"GetOverlappedResult", 1, [](DWORD c) { return status(c, 6, "status"); }}}});

    all.push_back({"PMReadPort, read ended before its wait",
                   [](Run &run) {
                       usb_port(run);
                       run.dev->reads = {Step::pending(0).with_data("status")};
                   },
                   read_64,
                   close_handle,
                   status(0, 6, "status"),
                   {{"CreateEventA", 1, [](DWORD) { return status(ERROR_GEN_FAILURE, 0); }},
                    {"ReadFile", 1, [](DWORD c) { return status(c, 0); }},
                    // A failed wait is reported as such, with the bytes the
                    // ended read brought.
                    {"WaitForSingleObject", 1, [](DWORD) { return status(WAIT_FAILED, 6, "status"); }},
                    {"GetOverlappedResult", 1, [](DWORD c) { return status(c, 6, "status"); }}}});

    all.push_back({"PMReadPort, read timed out",
                   [](Run &run) {
                       usb_port(run);
                       run.dev->reads = {Step::pending(2500).with_data("late")};
                   },
                   read_64,
                   close_handle,
                   status(ERROR_TIMEOUT, 0),
                   {{"CreateEventA", 1, [](DWORD) { return status(ERROR_GEN_FAILURE, 0); }},
                    {"ReadFile", 1, [](DWORD c) { return status(c, 0); }},
                    {"WaitForSingleObject", 1, [](DWORD) { return status(ERROR_TIMEOUT, 0); }},
                    {"GetOverlappedResult", 1, [](DWORD c) { return status(c, 0); }},
                    // Not cancelled: the read ends at 2500 ms with its bytes, reported as timed out.
                    {"CancelIo", 1, [](DWORD) { return status(ERROR_TIMEOUT, 4, "late"); }},
                    {"GetOverlappedResult", 2, [](DWORD) { return status(ERROR_TIMEOUT, 0); }}}});
}

void settings_scenarios(std::vector<Scenario> &all) {
    all.push_back(setting("PMGetPortProperties",
                          [](HANDLE h) {
                              DCB d{};
                              d.DCBlength = sizeof d;
                              return PMGetPortProperties(h, &d);
                          },
                          {"GetCommState"}));
    all.push_back(
        setting("PMSetPortProperties", [](HANDLE h) { return PMSetPortProperties(h, DCB{}); }, {"SetCommState"}));
    all.push_back(setting("PMSetPortTimeOuts", [](HANDLE h) { return PMSetPortTimeOuts(h, 1, 2, 3, 4, 5); },
                          {"GetCommTimeouts", "SetCommTimeouts"}));
    all.push_back(setting("PMSetReadPortTimeOuts", [](HANDLE h) { return PMSetReadPortTimeOuts(h, 1, 2, 3); },
                          {"GetCommTimeouts", "SetCommTimeouts"}));
    all.push_back(setting("PMSetWritePortTimeOuts", [](HANDLE h) { return PMSetWritePortTimeOuts(h, 4, 5); },
                          {"GetCommTimeouts", "SetCommTimeouts"}));
}

void enumerate_ports_scenarios(std::vector<Scenario> &all) {
    all.push_back(
        {"PMEnumeratePorts",
         [](Run &) {
             sim::set_spooler_ports({"COM1:", "FILE:", "LPT1:", "USB001"});
         },
         [](Run &run) {
             run.listed = 7;
             Outcome o;
             o.result = PMEnumeratePorts(&run.list, &run.listed);
             o.error = os().GetLastError();
             o.count = run.listed;
             if (run.list == kUntouchedList) o.data = "<untouched>";
             else
                 for (DWORD i = 0; i < run.listed; i++) o.data += (i ? "," : "") + std::string(run.list[i]);
             return o;
         },
         [](Run &run) {
             if (run.list == kUntouchedList) return;
             for (DWORD i = 0; i < run.listed; i++) os().mem_free(run.list[i]);
             os().mem_free(run.list);
         },
         listing(TRUE, 3, std::nullopt, "COM1:,LPT1:,USB001"),
         {// A failed size query reports no size: the listing then lacks room.
          {"EnumPortsA", 1, [](DWORD) { return listing(FALSE, 0, ERROR_INSUFFICIENT_BUFFER, "<untouched>"); }},
          {"HeapAlloc", 1, [](DWORD) { return listing(FALSE, 0, ERROR_OUTOFMEMORY, "<untouched>"); }},
          {"EnumPortsA", 2, [](DWORD c) { return listing(FALSE, 0, c, "<untouched>"); }},
          {"mem_alloc", 1, [](DWORD) { return listing(FALSE, 0, ERROR_OUTOFMEMORY, "<untouched>"); }},
          {"mem_alloc", 2, [](DWORD) { return listing(FALSE, 0, ERROR_OUTOFMEMORY, "<untouched>"); }},
          {"mem_alloc", 3, [](DWORD) { return listing(FALSE, 0, ERROR_OUTOFMEMORY, "<untouched>"); }},
          {"mem_alloc", 4, [](DWORD) { return listing(FALSE, 0, ERROR_OUTOFMEMORY, "<untouched>"); }}}});
}

// ---- the natives ----

void open_device_scenarios(std::vector<Scenario> &all) {
    std::vector<Row> rows = usb_open_rows(false);
    rows.push_back({"GetStringUTFChars", 1, [](DWORD) { return native(0, "", 0, true); }});
    all.push_back({"openUSBDevice",
                   [](Run &run) {
                       bridge_world(run);
                       sim::add_usb_interface({usb_b});
                   },
                   [](Run &run) {
                       return native_outcome(run,
                                             Java_jpos_PortComm_USBWinComm_openUSBDevice(run.env(), run.self,
                                                                                         run.jni->string("USB001")));
                   },
                   bridge_close, native(1, ""), rows});
}

void close_device_scenarios(std::vector<Scenario> &all) {
    all.push_back({"closeUSBDevice",
                   bridge_printer,
                   [](Run &run) {
                       return native_outcome(run, Java_jpos_PortComm_USBWinComm_closeUSBDevice(run.env(), run.self));
                   },
                   bridge_close,
                   native(1, "", 0),
                   {{"PurgeComm", 1, [](DWORD) { return native(1, "", 0); }}}});
}

void write_data_scenarios(std::vector<Scenario> &all) {
    all.push_back({"writeUSBData",
                   [](Run &run) {
                       bridge_printer(run);
                       run.dev->writes = {Step::done(), Step::pending(10)};
                   },
                   [](Run &run) {
                       std::string data = pattern(1500);
                       Outcome o = native_outcome(run,
                                                  Java_jpos_PortComm_USBWinComm_writeUSBData(run.env(), run.self,
                                                                                             run.jni->bytes(data)));
                       EXPECT_TRUE(o.result >= 0 && run.dev->received == data.substr(0, size_t(o.result)));
                       return o;
                   },
                   bridge_close,
                   native(1500, ""),
                   {{"GetByteArrayElements", 1, [](DWORD) { return native(0, "", 1, true); }},
                    {"CreateEventA", 1, [](DWORD) { return native(0, ""); }},
                    {"WriteFile", 1, [](DWORD) { return native(0, ""); }},
                    {"CreateEventA", 2, [](DWORD) { return native(1024, ""); }},
                    {"WriteFile", 2, [](DWORD) { return native(1024, ""); }},
                    {"WaitForSingleObject", 1, [](DWORD) { return native(1024, ""); }},
                    {"GetOverlappedResult", 1, [](DWORD) { return native(1500, ""); }}}});
}

void read_data_scenarios(std::vector<Scenario> &all) {
    // A poll of two iterations: status 0x12 (pending), a read of "ab" with
    // more waiting (pending), status 0x13, a read of "cd"; "abcd" delivered.
    // Status requests past the script fail with 50, which ends a poll.
    auto reconnect_codes = [](DWORD c) { return c == ERROR_ACCESS_DENIED || c == ERROR_INVALID_HANDLE; };
    all.push_back({"readUSBData, delivering",
                   [](Run &run) {
                       bridge_printer(run);
                       run.dev->ioctls = {Step::pending(10).with_data("\x12"), Step::bytes("\x13")};
                       run.dev->ioctl_always = Step::fail(ERROR_NOT_SUPPORTED);
                       run.dev->reads = {Step::pending(10, 2, ERROR_MORE_DATA).with_data("ab"), Step::bytes("cd")};
                   },
                   [](Run &run) {
                       return native_outcome(run,
                                             Java_jpos_PortComm_USBWinComm_readUSBData(run.env(), run.self, run.lock));
                   },
                   bridge_close,
                   native(0, "abcd"),
                   {// No event in the first iteration: it reads at once, and the next one asks for the status.
                    {"CreateEventA", 1, [](DWORD) { return native(0, "abcd"); }},
                    {"DeviceIoControl", 1,
                     [reconnect_codes](DWORD c) {
                         if (reconnect_codes(c)) return native(bridge::MONITOR_DEVICE_ERROR, ""); // reopened
                         if (c == ERROR_DEVICE_NOT_CONNECTED) return native(bridge::MONITOR_NOT_CONNECTED, "");
                         if (c == ERROR_MORE_DATA) return native(0, "abcd"); // asked again
                         return native(0, "");
                     }},
                    // The pending status request is cancelled and waited for; nothing read.
                    {"WaitForSingleObject", 1, [](DWORD) { return native(0, ""); }},
                    {"CreateEventA", 2, [](DWORD) { return native(0, ""); }},
                    {"ReadFile", 1,
                     [](DWORD c) {
                         // More data without bytes: the next iteration reads "ab"; the one after it ends on 50.
                         return native(0, c == ERROR_MORE_DATA ? "ab" : "");
                     }},
                    {"WaitForSingleObject", 2, [](DWORD) { return native(0, ""); }},
                    {"GetOverlappedResult", 1, [](DWORD) { return native(0, "ab"); }},
                    // The gathered block cannot grow: its bytes go out as the tail.
                    {"mem_alloc", 1, [](DWORD) { return native(0, "ab"); }},
                    {"CreateEventA", 3, [](DWORD) { return native(0, "ab"); }},
                    {"DeviceIoControl", 2,
                     [](DWORD c) {
                         // Whatever the failure (code 1 included, which is no status
                         // byte), "ab" was gathered and is delivered: the result is then
                         // 0. ERROR_MORE_DATA asks again and reads "cd".
                         return native(0, c == ERROR_MORE_DATA ? "abcd" : "ab");
                     }},
                    {"CreateEventA", 4, [](DWORD) { return native(0, "ab"); }},
                    {"ReadFile", 2, [](DWORD) { return native(0, "ab"); }},
                    // "cd" fits the block "ab" is in: no second growth.
                    // No array: 0, the virtual machine's exception stays pending.
                    {"NewByteArray", 1, [](DWORD) { return native(0, "", 1, true); }},
                    {"GetByteArrayElements", 1, [](DWORD) { return native(0, "abcd"); }}}});
}

// Every export's scenarios, then the natives'.
std::vector<Scenario> scenarios() {
    std::vector<Scenario> all;
    open_port_scenarios(all);
    close_port_scenarios(all);
    write_port_scenarios(all);
    read_port_scenarios(all);
    settings_scenarios(all);
    enumerate_ports_scenarios(all);
    open_device_scenarios(all);
    close_device_scenarios(all);
    write_data_scenarios(all);
    read_data_scenarios(all);
    network_scenarios(all);
    return all;
}

TEST(FaultSweep, EveryInjectionPointGivesItsResultAndLeavesNothingHeld) {
    g_points_held = 0;
    size_t points = 0;
    for (const Scenario &s : scenarios()) points += sweep(s);
    std::printf("%zu injection points, %zu held\n", points, g_points_held);
    EXPECT_GT(points, 0u);
    EXPECT_EQ(g_points_held, 0u);
    sim::reset();
}

} // namespace
} // namespace vorn::test
