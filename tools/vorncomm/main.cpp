// vorncomm: a console tool for the ports VornUSBComm.dll reaches. Lists the
// spooler's ports, prints a file, shows and changes line settings, and asks
// the printer for its status.
#include "commands.h"
#include "common.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

using namespace vorncomm;

int main(int argc, char **argv) {
    CLI::App app{"vorncomm: talk to a receipt printer through VornUSBComm", "vorncomm"};
    app.footer(kExitCodeHelp);
    app.set_version_flag("--version", "vorncomm " VORNCOMM_VERSION);
    // /srv/receipts/x.bin is a file, not an option, on every platform.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.fallthrough(false);
    const Command commands[] = {add_ports(app), add_print(app), add_settings(app), add_status(app)};

    // CLI11 reports a missing subcommand before a word that names none.
    if (argc > 1 && argv[1][0] != '-') {
        std::string names;
        bool known = false;
        for (const Command &c : commands) {
            names += (names.empty() ? "" : ", ") + c.app->get_name();
            known = known || c.app->get_name() == argv[1];
        }
        if (!known) {
            std::fprintf(stderr, "unknown subcommand: %s (%s)\nRun with --help for more information.\n", argv[1],
                         names.c_str());
            return EXIT_USAGE;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return EXIT_USAGE;
    }
    for (const Command &c : commands)
        if (*c.app) return c.run();
    return EXIT_USAGE;
}
