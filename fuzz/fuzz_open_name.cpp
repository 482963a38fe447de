// Fuzz target: the input is a port name, given to PMOpenPort (directly,
// without a handle pointer, again through the last port name itself) and to
// the openUSBDevice native. A few simulated ports exist; the checks say
// which names open which port, and that nothing is left held.
#include "fuzz_check.h"

#include "fake_jni.h"
#include "jpos_PortComm_USBWinComm.h"
#include "port/last_port_name.h"
#include "port/net_name.h"
#include "port/port_api.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace vorn;

const char usb_path[] = "\\\\?\\usb#vid_0001&pid_0001#printer";
const DWORD untouched = 0xC0FFEE; // last-error before each call

void make_world() {
    sim::reset();
    sim::add_serial("COM4"); // reached by IRDA names
    sim::add_serial("COM5");
    sim::add_serial("COM12");
    sim::add_device("LPT1");
    sim::add_usb_interface({usb_path});
}

bool prefixed(const std::string &name, const char *prefix) {
    size_t n = std::strlen(prefix);
    if (name.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    return true;
}

enum class Family { Unknown, Irda, Usb, Named, Network };

Family family_of(const std::string &name) {
    if (prefixed(name, "IRDA")) return Family::Irda;
    if (prefixed(name, "USB")) return Family::Usb;
    if (prefixed(name, "LPT") || prefixed(name, "COM")) return Family::Named;
    if (prefixed(name, "TCP:")) return Family::Network;
    return Family::Unknown;
}

// Whether a COM or LPT name names one of the simulated ports: the port's
// name in any case, with at most one trailing colon.
bool names_a_port(const std::string &name) {
    std::string bare = !name.empty() && name.back() == ':' ? name.substr(0, name.size() - 1) : name;
    for (auto &c : bare) c = char(std::toupper(static_cast<unsigned char>(c)));
    return bare == "COM4" || bare == "COM5" || bare == "COM12" || bare == "LPT1";
}

std::string last_name() {
    char out[port_name_buffer];
    last_port_name(out);
    FUZZ_CHECK(std::memchr(out, '\0', sizeof out) != nullptr, "the last port name is terminated");
    return out;
}

struct Expected {
    Family family;
    bool too_long;
    BOOL opens;
    std::string recorded; // the last port name afterwards
};

Expected expect(const std::string &name) {
    Expected e;
    e.family = family_of(name);
    e.too_long = name.size() > PORT_NAME_MAX;
    e.recorded = e.too_long ? "" : name;
    // An IrDA name stands for COM4: its first four letters are replaced, the
    // rest is kept ("IrDA2" is COM42).
    e.opens = !e.too_long &&
              (e.family == Family::Usb || (e.family == Family::Irda && names_a_port("COM4" + name.substr(4))) ||
               (e.family == Family::Named && names_a_port(name)));
    return e;
}

// A TCP: name: the parser's target is a host and a port it parses again
// from its own spelling, and the open looks up that host, or nothing when
// the name does not parse.
void check_network_name(const char *name, const char *what) {
    NetTarget t;
    bool parsed = parse_tcp_name(name, &t);
    size_t lookups = sim::count(sim::Op::getaddrinfo);
    if (!parsed) {
        FUZZ_CHECK(lookups == 0, "%s: a name that does not parse was looked up", what);
        return;
    }
    FUZZ_CHECK(std::memchr(t.host, '\0', sizeof t.host) && std::memchr(t.port, '\0', sizeof t.port),
               "%s: target not terminated", what);
    unsigned long port = std::strtoul(t.port, nullptr, 10);
    FUZZ_CHECK(t.host[0] && port >= 1 && port <= 65535, "%s: target %s port %s", what, t.host, t.port);
    bool v6 = std::strchr(t.host, ':') != nullptr;
    std::string again = std::string("TCP:") + (v6 ? "[" : "") + t.host + (v6 ? "]:" : ":") + t.port;
    NetTarget u;
    FUZZ_CHECK(parse_tcp_name(again.c_str(), &u) && std::strcmp(u.host, t.host) == 0 &&
                   std::strcmp(u.port, t.port) == 0,
               "%s: %s does not parse to its own target", what, again.c_str());
    auto looked = sim::calls_of(sim::Op::getaddrinfo);
    FUZZ_CHECK(lookups == 1 && looked[0].text == t.host, "%s: %zu lookups, not of %s", what, lookups, t.host);
}

// One PMOpenPort(name, &handle) in the present world, checked; closes what
// it opened.
void open_checked(const char *name, const Expected &e, const char *what) {
    HANDLE h = reinterpret_cast<HANDLE>(uintptr_t(0x5A5A));
    uint64_t t0 = sim::now_ms();
    size_t creates = sim::count(sim::Op::CreateFileA);
    os().SetLastError(untouched);
    BOOL r = PMOpenPort(name, &h);
    DWORD error = os().GetLastError();
    uint64_t paused = sim::now_ms() - t0;

    FUZZ_CHECK(r == 0 || r == 1, "%s: result %d", what, int(r));
    FUZZ_CHECK(r == e.opens, "%s: opened %d, expected %d", what, int(r), int(e.opens));
    FUZZ_CHECK(last_name() == e.recorded, "%s: last port name \"%s\"", what, last_name().c_str());
    if (r) {
        FUZZ_CHECK(h != INVALID_HANDLE_VALUE && h != nullptr, "%s: opened without a handle", what);
        FUZZ_CHECK(sim::open_ports() == 1, "%s: %zu ports open", what, sim::open_ports());
    } else {
        FUZZ_CHECK(h == INVALID_HANDLE_VALUE, "%s: no port, handle %p", what, h);
        FUZZ_CHECK(sim::open_ports() == 0, "%s: %zu ports open after a failed open", what, sim::open_ports());
        // This world has no network printers and no port monitor keys: a
        // TCP: name finds nothing to connect to, any other name fails as before.
        DWORD want = e.too_long || e.family != Family::Unknown ? ERROR_UNKNOWN_PORT : untouched;
        FUZZ_CHECK(error == want, "%s: last-error %lu, expected %lu", what, (unsigned long)error, (unsigned long)want);
    }
    bool pauses = !e.too_long && (e.family == Family::Irda || e.family == Family::Named);
    FUZZ_CHECK(paused == (pauses ? PORT_OPEN_PAUSE_MS : 0u), "%s: paused %llu ms", what, (unsigned long long)paused);
    size_t made = sim::count(sim::Op::CreateFileA) - creates;
    if (!e.too_long && e.family == Family::Network) check_network_name(name, what);
    if (e.too_long || e.family == Family::Unknown || e.family == Family::Network)
        FUZZ_CHECK(made == 0, "%s: %zu opens tried for a name that names no port", what, made);
    if (r && e.family == Family::Irda) {
        sim::Device &com4 = sim::device("COM4");
        FUZZ_CHECK(com4.open_now == 1 && com4.dcb.BaudRate == 9600 && com4.timeouts.ReadIntervalTimeout == MAXDWORD,
                   "%s: IrDA opened without its line settings", what);
    }
    if (r) PMClosePort(h);
    FUZZ_CHECK(sim::open_ports() == 0, "%s: the port stays open after PMClosePort", what);
    fuzz::check_released(what);
}

// name: the input's bytes and a NUL, in a block of exactly that size.
void fuzz_name(const char *name_block) {
    std::string name(name_block);
    Expected e = expect(name);

    make_world();
    open_checked(name_block, e, "PMOpenPort");

    make_world();
    os().SetLastError(untouched);
    BOOL r = PMOpenPort(name_block, nullptr);
    FUZZ_CHECK(r == 0, "PMOpenPort without a handle pointer returned %d", int(r));
    FUZZ_CHECK(os().GetLastError() == (e.too_long ? ERROR_UNKNOWN_PORT : ERROR_INVALID_PARAMETER),
               "PMOpenPort without a handle pointer: last-error %lu", (unsigned long)os().GetLastError());
    FUZZ_CHECK(sim::count(sim::Op::CreateFileA) == 0, "PMOpenPort without a handle pointer tried an open");
    FUZZ_CHECK(last_name() == e.recorded, "PMOpenPort without a handle pointer: last port name \"%s\"",
               last_name().c_str());
    fuzz::check_released("PMOpenPort without a handle pointer");

    make_world();
    {
        fakejni::Env jni;
        jobject self = jni.receiver();
        jlong opened = Java_jpos_PortComm_USBWinComm_openUSBDevice(jni.env(), self, jni.string(name));
        FUZZ_CHECK(opened == 0 || opened == 1, "openUSBDevice returned %lld", (long long)opened);
        FUZZ_CHECK(opened == e.opens, "openUSBDevice opened %lld, expected %d", (long long)opened, int(e.opens));
        FUZZ_CHECK(jni.strings_held() == 0, "openUSBDevice kept the name's characters");
        FUZZ_CHECK(last_name() == e.recorded, "openUSBDevice: last port name \"%s\"", last_name().c_str());
        FUZZ_CHECK(sim::open_ports() == size_t(opened), "openUSBDevice: %zu ports open", sim::open_ports());
        jint closed = Java_jpos_PortComm_USBWinComm_closeUSBDevice(jni.env(), self);
        FUZZ_CHECK(closed == (opened ? 1 : 0), "closeUSBDevice returned %d", int(closed));
        FUZZ_CHECK(sim::open_ports() == 0, "closeUSBDevice left %zu ports open", sim::open_ports());
        fuzz::check_released("openUSBDevice");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The name as C code sees it: up to the first NUL, terminated in a
    // buffer of its own.
    std::unique_ptr<char[]> block(new char[size + 1]);
    if (size) std::memcpy(block.get(), data, size);
    block[size] = '\0';
    fuzz_name(block.get());
    return 0;
}
