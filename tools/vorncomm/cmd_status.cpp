// vorncomm status: the printer's status, asked for once or watched.
//
// Once: PMQueryPrinterStatus, the real-time status requests DLE EOT 1..4 on
// any port kind. --watch switches on automatic status back (GS a) and reads
// its 4-byte messages with PMReadPort (a USB printer sends them through its
// read pipe) until Ctrl-C, a count or a time limit.
#include "commands.h"
#include "common.h"
#include "printer_status.h"
#include "system.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

namespace vorncomm {
namespace {

constexpr DWORD kWatchReadMs = 200;            // one read of a serial port's watch loop
constexpr DWORD kIdlePauseMs = 100;            // between reads that returned at once with nothing
constexpr unsigned char kStatusBackAll = 0x0F; // GS a: drawer, online/offline, error, paper sensor

struct StatusRequest {
    std::string port;
    bool watch = false;
    long count = 0;     // --watch: stop after this many messages (0: no limit)
    double seconds = 0; // --watch: stop after this long (0: no limit)
};

// Ends a watch: Ctrl-C, the message count or the time limit.
struct WatchLimit {
    const StatusRequest &r;
    double start;
    bool over(long messages) const {
        if (interrupted()) return true;
        if (r.count && messages >= r.count) return true;
        return r.seconds > 0 && now_seconds() - start >= r.seconds;
    }
};

bool write_bytes(HANDLE h, const std::string &port, const unsigned char *bytes, LONG n) {
    DWORD count = 0;
    DWORD status = PMWritePort(h, bytes, n, &count);
    if (status == 0 && count == DWORD(n)) return true;
    std::fprintf(stderr, "vorncomm: cannot write to %s: status %s\n", port.c_str(), describe_error(status).c_str());
    return false;
}

int status_once(HANDLE h, const std::string &port) {
    BYTE answers[4] = {0, 0, 0, 0};
    DWORD answered = 0;
    DWORD result = PMQueryPrinterStatus(h, answers, &answered);
    std::printf("%s (%s), real-time status:\n", port.c_str(), port_kind_name(port_kind(port)));
    Decoded all;
    for (int n = 1; n <= 4; n++) {
        char label[40];
        std::snprintf(label, sizeof label, "DLE EOT %d (%s)", n, realtime_request_name(n));
        if (DWORD(n) > answered) {
            std::printf("  %-26s --  no answer\n", label);
            continue;
        }
        Decoded d = decode_realtime(n, answers[n - 1]);
        std::printf("  %-26s %02x  %s\n", label, answers[n - 1], d.summary().c_str());
        all.merge(d);
    }
    if (result != 0) {
        if (result == ERROR_TIMEOUT) std::fprintf(stderr, "vorncomm: no answer from the printer on %s\n", port.c_str());
        else
            std::fprintf(stderr, "vorncomm: the status query on %s failed: %s\n", port.c_str(),
                         describe_error(result).c_str());
        return EXIT_FAILED;
    }
    std::printf("status: %s\n", all.words.empty() ? "ready" : all.summary().c_str());
    return all.problem() ? EXIT_PROBLEM : EXIT_OK;
}

int status_watch(HANDLE h, const std::string &port, const StatusRequest &r) {
    watch_interrupts();
    PMSetReadPortTimeOuts(h, 0, 0, kWatchReadMs); // a serial read returns with its bytes, or after the wait
    const unsigned char on[] = {0x1D, 0x61, kStatusBackAll}, off[] = {0x1D, 0x61, 0x00};
    if (!write_bytes(h, port, on, sizeof on)) return EXIT_FAILED;
    std::printf("%s (%s), automatic status back; Ctrl-C ends\n", port.c_str(), port_kind_name(port_kind(port)));
    std::fflush(stdout);
    StatusMessageReader reader;
    WatchLimit limit{r, now_seconds()};
    long messages = 0;
    Decoded last;
    int result = EXIT_OK;
    while (!limit.over(messages)) {
        char buffer[64];
        DWORD got = 0;
        double asked = now_seconds();
        DWORD status = PMReadPort(h, buffer, sizeof buffer, &got);
        for (const std::string &m : reader.feed(std::string(buffer, got))) {
            last = decode_status_message(reinterpret_cast<const unsigned char *>(m.data()));
            std::printf("  %8.3f s  %s  %s\n", now_seconds() - limit.start, hex_bytes(m).c_str(),
                        last.summary().c_str());
            std::fflush(stdout);
            if (limit.over(++messages)) break;
        }
        if (status != 0 && status != ERROR_MORE_DATA && status != ERROR_TIMEOUT) {
            std::fprintf(stderr, "vorncomm: cannot read from %s: status %s\n", port.c_str(),
                         describe_error(status).c_str());
            result = EXIT_FAILED;
            break;
        }
        if (got == 0 && now_seconds() - asked < 0.05) sleep_ms(kIdlePauseMs); // reads that do not wait
    }
    if (!reader.skipped.empty()) std::printf("  other bytes: %s\n", hex_bytes(reader.skipped).c_str());
    write_bytes(h, port, off, sizeof off);
    if (result != EXIT_OK) return result;
    if (messages == 0) {
        std::fprintf(stderr, "vorncomm: no status message arrived\n");
        return EXIT_FAILED;
    }
    return last.problem() ? EXIT_PROBLEM : EXIT_OK;
}

int run_status(const StatusRequest &r) {
    HANDLE handle;
    int code;
    if (!open_port(r.port, &handle, &code)) return code;
    int result = r.watch ? status_watch(handle, r.port, r) : status_once(handle, r.port);
    PMClosePort(handle);
    return result;
}

} // namespace

Command add_status(CLI::App &app) {
    auto r = std::make_shared<StatusRequest>();
    CLI::App *status = app.add_subcommand("status", "Ask the printer for its status and decode it");
    status->add_option("PORT", r->port, std::string("port name: ") + kPortNames)->required();
    CLI::Option *watch = status->add_flag("--watch", r->watch,
                                          "switch on automatic status back and print each status message "
                                          "as it arrives, until Ctrl-C");
    status->add_option("--count", r->count, "with --watch: stop after N messages")
        ->check(CLI::Range(1L, 1000000000L))
        ->needs(watch);
    status->add_option("--seconds", r->seconds, "with --watch: stop after N seconds")
        ->check(CLI::Range(0.001, 1e9))
        ->needs(watch);
    status->footer(kExitCodeHelp);
    return {status, [r] { return run_status(*r); }};
}

} // namespace vorncomm
