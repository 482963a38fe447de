// The vorncomm subcommands. Each returns the process's exit code.
#ifndef VORNCOMM_COMMANDS_H
#define VORNCOMM_COMMANDS_H

#include <string>
#include <vector>

#include "port/port_api.h"

namespace vorncomm {

int run_ports();

// Ends with "stalled" (exit 3) when the port takes nothing for
// timeout_seconds.
int run_print(const std::string &port, const std::string &file, double timeout_seconds);

struct SettingsRequest {
    long baud = 0;           // 0: keep
    int bits = 0;            // 0: keep
    std::string parity;      // "": keep
    std::string stop;        // "": keep
    std::vector<DWORD> read_timeouts;  // empty or interval, multiplier, constant
    std::vector<DWORD> write_timeouts; // empty or multiplier, constant
};
int run_settings(const std::string &port, const SettingsRequest &request);

struct StatusRequest {
    bool watch = false;
    long count = 0;      // --watch: stop after this many messages (0: no limit)
    double seconds = 0;  // --watch: stop after this long (0: no limit)
};
int run_status(const std::string &port, const StatusRequest &request);

} // namespace vorncomm

#endif
