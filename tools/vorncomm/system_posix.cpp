#include "system.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vorncomm {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

} // namespace

// The library's last-error of this thread, which starts at 0: vorncomm
// opens one port per run.
DWORD last_error() { return PMGetLastError(); }
void clear_last_error() {}

std::string network_target(const std::string &) { return ""; }

// The codes the port functions report, in the words of the platform they
// come from.
std::string system_message(DWORD code) {
    switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 31: return "A device attached to the system is not functioning.";
    case 87: return "The parameter is incorrect.";
    case 995: return "The I/O operation has been aborted.";
    case 1167: return "The device is not connected.";
    case 1460: return "This operation returned because the timeout period expired.";
    case 1796: return "The specified port is unknown.";
    default: return "";
    }
}

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void sleep_ms(DWORD ms) {
    // tv_nsec must stay below one second, hence the split: 2500 ms becomes 2 s and 500000000 ns. A
    // caught signal ends the sleep early.
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

void watch_interrupts() {
    // The flags stay zero, without SA_RESTART, so a blocking read returns with EINTR on a signal
    // instead of resuming.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}
bool interrupted() { return g_interrupted != 0; }

bool stdout_is_console() { return isatty(STDOUT_FILENO) != 0; }

void binary_stdin() {}

bool read_timeouts(HANDLE, COMMTIMEOUTS *) { return false; }

} // namespace vorncomm
