// vorncomm print: a file's bytes (or standard input) to a port, with a
// progress bar on a console.
#include "commands.h"
#include "common.h"
#include "system.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace vorncomm {
namespace {

// Bytes per PMWritePort call: between two, the progress is shown and
// Ctrl-C is seen (4 KiB take about 4 s at 9600 baud).
constexpr size_t kSliceBytes = 4 * 1024;
constexpr int kBarWidth = 20;
constexpr double kRedrawSeconds = 0.1; // at most ten redraws a second
// A serial request's write time-out: a stalled port is retried this often,
// so that Ctrl-C is seen while it stalls.
constexpr DWORD kStallCheckMs = 500;

// The write's status code by name.
std::string write_status_name(DWORD status) {
    switch (status) {
    case 0: return "0 (ok)";
    case 31: return "31 (refused)";
    case 1460: return "1460 (timed out)";
    default: return describe_error(status);
    }
}

bool read_all(std::FILE *f, std::string *out) {
    char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
    return !std::ferror(f);
}

std::string human_bytes(double n) {
    char text[32];
    if (n >= 1024 * 1024) std::snprintf(text, sizeof text, "%.1f MiB", n / (1024 * 1024));
    else if (n >= 1024) std::snprintf(text, sizeof text, "%.1f KiB", n / 1024);
    else std::snprintf(text, sizeof text, "%.0f B", n);
    return text;
}

// A one-line progress bar on a console, drawn by a thread of its own ten
// times a second, each time in one write: the writes never wait for the
// console (Wine's wraps every character in cursor codes).
class Progress {
  public:
    Progress(size_t total, double start, bool shown) : total_(total), start_(start) {
        if (shown) drawer_ = std::thread([this] { run(); });
    }
    ~Progress() { finish(); }
    void update(size_t done) { done_ = done; }
    // Stops the drawing and draws the last state, with a line end.
    void finish() {
        if (!drawer_.joinable()) return;
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        drawer_.join();
        draw(done_, now_seconds(), true);
    }

  private:
    void run() {
        std::unique_lock<std::mutex> l(mu_);
        while (!wake_.wait_for(l, std::chrono::milliseconds(int(kRedrawSeconds * 1000)), [this] { return stop_; }))
            draw(done_, now_seconds(), false);
    }
    void draw(size_t done, double now, bool last) {
        double seconds = now - start_, rate = seconds > 0 ? double(done) / seconds : 0;
        int filled = total_ ? int(double(done) * kBarWidth / double(total_)) : kBarWidth;
        char left[32] = "";
        if (done < total_ && rate > 0) std::snprintf(left, sizeof left, ", %.0f s left", double(total_ - done) / rate);
        char line[160];
        int n = std::snprintf(line, sizeof line, "\r[%-*.*s] %3d%% %zu/%zu bytes, %s/s%s%s", kBarWidth, filled,
                              "####################", total_ ? int(done * 100 / total_) : 100, done, total_,
                              human_bytes(rate).c_str(), left, last ? "\n" : "   ");
        std::fwrite(line, 1, size_t(n), stdout);
        std::fflush(stdout);
    }

    size_t total_;
    double start_;
    std::atomic<size_t> done_{0};
    std::thread drawer_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
};

bool read_input(const std::string &file, std::string *data) {
    if (file == "-") {
        binary_stdin();
        if (read_all(stdin, data)) return true;
        std::fprintf(stderr, "vorncomm: cannot read standard input: %s\n", std::strerror(errno));
        return false;
    }
    std::FILE *f = std::fopen(file.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "vorncomm: cannot open file %s: %s\n", file.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = read_all(f, data);
    std::fclose(f);
    if (!ok) std::fprintf(stderr, "vorncomm: cannot read file %s\n", file.c_str());
    return ok;
}

// Ends with "stalled" (exit 3) when the port takes nothing for
// timeout_seconds.
// The port opens before the input is read: a name that opens nothing is
// told at once, not after standard input ended.
int run_print(const std::string &port, const std::string &file, double timeout_seconds) {
    HANDLE handle;
    int code;
    if (!open_port(port, &handle, &code)) return code;
    std::string data;
    if (!read_input(file, &data)) {
        PMClosePort(handle);
        return EXIT_NO_OPEN;
    }
    if (data.size() > 0x7FFFFFFF) {
        PMClosePort(handle);
        std::fprintf(stderr, "vorncomm: %s is too large to send\n", file.c_str());
        return EXIT_USAGE;
    }
    watch_interrupts();
    // A serial write has no limit unless the port's time-outs give one: a
    // request that moves nothing ends after kStallCheckMs and is made again,
    // until the port took nothing for the time-out. USB requests are given
    // 9000 ms each anyway.
    COMMTIMEOUTS saved = {};
    bool restore = read_timeouts(handle, &saved);
    DWORD timeout_ms = DWORD(timeout_seconds * 1000);
    PMSetWritePortTimeOuts(handle, 0, timeout_ms < kStallCheckMs ? timeout_ms : kStallCheckMs);

    size_t written = 0;
    DWORD status = 0;
    double start = now_seconds();
    double progressed = start;
    Progress bar(data.size(), start, stdout_is_console());
    while (written < data.size() && !interrupted()) {
        size_t n = data.size() - written < kSliceBytes ? data.size() - written : kSliceBytes;
        DWORD count = 0;
        status = PMWritePort(handle, data.data() + written, LONG(n), &count);
        written += count;
        double now = now_seconds();
        if (count) progressed = now;
        bar.update(written);
        if (status == ERROR_TIMEOUT && (now - progressed) * 1000 < timeout_ms) continue; // not stalled for long yet
        if (status != 0) break;
    }
    double elapsed = now_seconds() - start;
    bar.finish();
    bool stopped = interrupted() && written < data.size();
    // The close keeps what the port accepted: no pause before it.
    if (restore) PMSetWritePortTimeOuts(handle, saved.WriteTotalTimeoutMultiplier, saved.WriteTotalTimeoutConstant);
    PMClosePort(handle);

    std::printf("%s: %zu of %zu bytes written in %.4f s, status %s\n", port.c_str(), written, data.size(), elapsed,
                write_status_name(status).c_str());
    if (stopped) {
        std::fprintf(stderr, "vorncomm: interrupted after %zu of %zu bytes\n", written, data.size());
        return EXIT_INTERRUPTED;
    }
    if (status == ERROR_TIMEOUT) {
        std::fprintf(stderr, "vorncomm: stalled after %zu of %zu bytes\n", written, data.size());
        return EXIT_FAILED;
    }
    if (status != 0 || written != data.size()) {
        std::fprintf(stderr, "vorncomm: the transfer to %s %s\n", port.c_str(), written ? "stopped early" : "failed");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

struct PrintOptions {
    std::string port, file = "-";
    double timeout = 10;
};

} // namespace

Command add_print(CLI::App &app) {
    auto o = std::make_shared<PrintOptions>();
    CLI::App *print = app.add_subcommand("print", "Send a file's bytes (or standard input) to a port");
    print->add_option("PORT", o->port, std::string("port name: ") + kPortNames)->required();
    print->add_option("FILE", o->file, "file to send; - or none: standard input")->capture_default_str();
    print->add_option("--timeout", o->timeout, "give up when the port takes nothing for SECONDS")
        ->check(CLI::Range(0.001, 4294967.0))
        ->capture_default_str();
    print->footer(kExitCodeHelp);
    return {print, [o] { return run_print(o->port, o->file, o->timeout); }};
}

} // namespace vorncomm
