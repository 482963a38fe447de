// vorncomm settings: a serial port's DCB and COMMTIMEOUTS, applied and read
// back.
#include "commands.h"
#include "common.h"
#include "system.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <vector>

namespace vorncomm {
namespace {

// The DCB's codes: Parity 0..4, StopBits 0..2, the handshake modes.
const char *const kParityNames[] = {"none", "odd", "even", "mark", "space"};
// The position in each table is the code itself, so the order must stay: "1.5" sits at index 1 and
// "2" at index 2.
const char *const kStopNames[] = {"1", "1.5", "2"};
constexpr unsigned kHandshake = 2; // fRtsControl, fDtrControl

// N comes from the array, so the bound follows the table. A port may report a code outside it, and
// that prints as "?" instead of reading past the end.
template <size_t N> const char *name_of(const char *const (&names)[N], unsigned code) {
    return code < N ? names[code] : "?";
}
// The inverse of name_of, by exact match. A name not in the table gives 0, the same as the first
// entry, so names have to be checked before they get here; main does that with IsMember.
template <size_t N> BYTE code_of(const char *const (&names)[N], const std::string &name) {
    for (size_t i = 0; i < N; i++)
        if (name == names[i]) return BYTE(i);
    return 0;
}

std::string flow_names(const DCB &dcb) {
    std::string out;
    auto add = [&out](const char *name) {
        if (!out.empty()) out += ", ";
        out += name;
    };
    // Either half of a pair is enough to name it: fOutxCtsFlow set with fRtsControl at 1 still
    // reads as RTS/CTS. With both pairs active the result is "RTS/CTS, DTR/DSR".
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == kHandshake) add("RTS/CTS");
    if (dcb.fOutxDsrFlow || dcb.fDtrControl == kHandshake) add("DTR/DSR");
    if (dcb.fOutX) add("XON/XOFF out");
    if (dcb.fInX) add("XON/XOFF in");
    return out.empty() ? "none" : out;
}

int fail(HANDLE handle, const char *what, const std::string &port) {
    // Taken before anything else runs, since the message lookup and PMClosePort may replace the
    // last error. A zero code drops the whole suffix from the message.
    DWORD code = last_error();
    std::fprintf(stderr, "vorncomm: %s %s%s%s\n", what, port.c_str(), code ? ": last-error " : "",
                 code ? describe_error(code).c_str() : "");
    // The handle is closed here, so a caller must return at once and not use or close it again.
    PMClosePort(handle);
    return EXIT_FAILED;
}

// A field the port was asked to take, and what it holds after.
struct Check {
    std::vector<std::string> refused;
    void field(const char *name, bool asked, unsigned long want, unsigned long got, const char *want_text = nullptr,
               const char *got_text = nullptr) {
        if (!asked || want == got) return;
        char text[160];
        if (want_text) std::snprintf(text, sizeof text, "%s (asked %s, has %s)", name, want_text, got_text);
        else std::snprintf(text, sizeof text, "%s (asked %lu, has %lu)", name, want, got);
        refused.push_back(text);
    }
};

void show(const std::string &port, const DCB &dcb, bool have_timeouts, const COMMTIMEOUTS &t) {
    std::printf("%s (%s)\n", port.c_str(), port_kind_name(port_kind(port)));
    std::printf("  baud            %lu\n", (unsigned long)dcb.BaudRate);
    std::printf("  data bits       %u\n", unsigned(dcb.ByteSize));
    std::printf("  parity          %s\n", name_of(kParityNames, dcb.Parity));
    std::printf("  stop bits       %s\n", name_of(kStopNames, dcb.StopBits));
    std::printf("  flow control    %s\n", flow_names(dcb).c_str());
    if (have_timeouts) {
        std::printf("  read time-outs  interval %lu, multiplier %lu, constant %lu ms\n",
                    (unsigned long)t.ReadIntervalTimeout, (unsigned long)t.ReadTotalTimeoutMultiplier,
                    (unsigned long)t.ReadTotalTimeoutConstant);
        std::printf("  write time-outs multiplier %lu, constant %lu ms\n", (unsigned long)t.WriteTotalTimeoutMultiplier,
                    (unsigned long)t.WriteTotalTimeoutConstant);
    } else {
        std::printf("  time-outs       not readable here\n");
    }
}

struct SettingsRequest {
    std::string port;
    long baud = 0;                     // 0: keep
    int bits = 0;                      // 0: keep
    std::string parity;                // "": keep
    std::string stop;                  // "": keep
    std::vector<DWORD> read_timeouts;  // empty or interval, multiplier, constant
    std::vector<DWORD> write_timeouts; // empty or multiplier, constant
};

// The read/write-timeouts lists must be complete.
bool timeout_lists_complete(const SettingsRequest &r) {
    if (!r.read_timeouts.empty() && r.read_timeouts.size() != 3) {
        std::fprintf(stderr, "--read-timeouts: expected 3 values INTERVAL,MULTIPLIER,CONSTANT\n");
        return false;
    }
    if (!r.write_timeouts.empty() && r.write_timeouts.size() != 2) {
        std::fprintf(stderr, "--write-timeouts: expected 2 values MULTIPLIER,CONSTANT\n");
        return false;
    }
    return true;
}

int run_settings(const SettingsRequest &r) {
    if (!timeout_lists_complete(r)) return EXIT_USAGE;
    const std::string &port = r.port;
    HANDLE handle;
    int code;
    if (!open_port(port, &handle, &code)) return code;

    DCB want = {};
    want.DCBlength = sizeof want;
    clear_last_error();
    if (!PMGetPortProperties(handle, &want)) return fail(handle, "cannot read the line settings of", port);
    bool line_change = r.baud || r.bits || !r.parity.empty() || !r.stop.empty();
    if (line_change) {
        if (r.baud) want.BaudRate = DWORD(r.baud);
        if (r.bits) want.ByteSize = BYTE(r.bits);
        if (!r.parity.empty()) {
            want.Parity = code_of(kParityNames, r.parity);
            want.fParity = want.Parity != 0;
        }
        if (!r.stop.empty()) want.StopBits = code_of(kStopNames, r.stop);
        clear_last_error();
        if (!PMSetPortProperties(handle, want)) return fail(handle, "cannot apply the line settings to", port);
    }
    clear_last_error();
    if (!r.read_timeouts.empty() &&
        !PMSetReadPortTimeOuts(handle, r.read_timeouts[0], r.read_timeouts[1], r.read_timeouts[2]))
        return fail(handle, "cannot apply the read time-outs to", port);
    if (!r.write_timeouts.empty() && !PMSetWritePortTimeOuts(handle, r.write_timeouts[0], r.write_timeouts[1]))
        return fail(handle, "cannot apply the write time-outs to", port);

    // Read back: a driver may accept a setting and run at another.
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    clear_last_error();
    if (!PMGetPortProperties(handle, &dcb)) return fail(handle, "cannot read the line settings of", port);
    COMMTIMEOUTS t = {};
    bool have_timeouts = read_timeouts(handle, &t);
    PMClosePort(handle);
    show(port, dcb, have_timeouts, t);

    Check c;
    c.field("baud", r.baud != 0, want.BaudRate, dcb.BaudRate);
    c.field("data bits", r.bits != 0, want.ByteSize, dcb.ByteSize);
    c.field("parity", !r.parity.empty(), want.Parity, dcb.Parity, name_of(kParityNames, want.Parity),
            name_of(kParityNames, dcb.Parity));
    c.field("stop bits", !r.stop.empty(), want.StopBits, dcb.StopBits, name_of(kStopNames, want.StopBits),
            name_of(kStopNames, dcb.StopBits));
    bool rt = !r.read_timeouts.empty() && have_timeouts, wt = !r.write_timeouts.empty() && have_timeouts;
    c.field("read interval", rt, rt ? r.read_timeouts[0] : 0, t.ReadIntervalTimeout);
    c.field("read multiplier", rt, rt ? r.read_timeouts[1] : 0, t.ReadTotalTimeoutMultiplier);
    c.field("read constant", rt, rt ? r.read_timeouts[2] : 0, t.ReadTotalTimeoutConstant);
    c.field("write multiplier", wt, wt ? r.write_timeouts[0] : 0, t.WriteTotalTimeoutMultiplier);
    c.field("write constant", wt, wt ? r.write_timeouts[1] : 0, t.WriteTotalTimeoutConstant);
    if (c.refused.empty()) return EXIT_OK;
    std::string list;
    for (const std::string &f : c.refused) list += (list.empty() ? "" : ", ") + f;
    std::fprintf(stderr, "vorncomm: %s did not take: %s\n", port.c_str(), list.c_str());
    return EXIT_FAILED;
}

} // namespace

Command add_settings(CLI::App &app) {
    auto r = std::make_shared<SettingsRequest>();
    CLI::App *settings = app.add_subcommand("settings", "Show a serial port's line settings and time-outs, "
                                                        "applying the ones given first");
    settings->add_option("PORT", r->port, "port name: COMn, LPTn or IRDA")->required();
    settings->add_option("--baud", r->baud, "baud rate")->check(CLI::Range(1L, 10000000L));
    settings->add_option("--bits", r->bits, "data bits")->check(CLI::Range(5, 8));
    settings->add_option("--parity", r->parity, "parity")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}));
    settings->add_option("--stop", r->stop, "stop bits")->check(CLI::IsMember({"1", "1.5", "2"}));
    settings
        ->add_option("--read-timeouts", r->read_timeouts,
                     "read time-outs INTERVAL,MULTIPLIER,CONSTANT in ms (4294967295 for MAXDWORD)")
        ->delimiter(',')
        ->expected(3);
    settings->add_option("--write-timeouts", r->write_timeouts, "write time-outs MULTIPLIER,CONSTANT in ms")
        ->delimiter(',')
        ->expected(2);
    settings->footer(kExitCodeHelp);
    return {settings, [r] { return run_settings(*r); }};
}

} // namespace vorncomm
