// vorncomm ports: the spooler's ports, one a line; on Linux first the port
// map, where each name leads.
#include "commands.h"
#include "common.h"
#include "system.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorncomm {
namespace {

int run_ports() {
#ifndef _WIN32
    // Where each name leads on this till, from the library's own reading.
    DWORD size = PMDescribePortMap(nullptr, 0);
    std::string map(size, '\0');
    PMDescribePortMap(&map[0], size);
    std::fputs(map.c_str(), stdout);
    std::printf("spooler's ports:\n");
#endif
    char **list = nullptr;
    DWORD count = 0;
    if (!PMEnumeratePorts(&list, &count)) {
        std::fprintf(stderr, "vorncomm: cannot list the spooler's ports: last-error %s\n",
                     describe_error(last_error()).c_str());
        return EXIT_FAILED;
    }
    for (DWORD i = 0; i < count; i++) {
        std::string target = network_target(list[i]);
        if (target.empty()) std::printf("%s\n", list[i]);
        else std::printf("%s  network printer at %s\n", list[i], target.c_str());
        std::free(list[i]); // the C runtime's free, as the DLL allocated them: each name, then the list
    }
    std::free(list);
    return EXIT_OK;
}

} // namespace

Command add_ports(CLI::App &app) {
#ifdef _WIN32
    CLI::App *ports =
        app.add_subcommand("ports",
                           "List the spooler's COM, LPT, USB and TCP/IP ports, one a line; a TCP/IP one with the "
                           "printer it leads to");
#else
    CLI::App *ports = app.add_subcommand("ports", "Show the port map (where each name leads, and the lines "
                                                  "it skipped), then the ports, one a line");
#endif
    ports->footer(kExitCodeHelp);
    return {ports, run_ports};
}

} // namespace vorncomm
