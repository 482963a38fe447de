// The vorncomm subcommands, one file each (cmd_NAME.cpp): its options, and
// what it does once a parse chose it.
#ifndef VORNCOMM_COMMANDS_H
#define VORNCOMM_COMMANDS_H

#include <functional>

namespace CLI {
class App;
}

namespace vorncomm {

struct Command {
    CLI::App *app;            // the subcommand, with its options
    std::function<int()> run; // returns the process's exit code
};

Command add_ports(CLI::App &app);
Command add_print(CLI::App &app);
Command add_settings(CLI::App &app);
Command add_status(CLI::App &app);

} // namespace vorncomm

#endif
