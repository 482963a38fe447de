// vorncomm: a console tool for the ports VornUSBComm.dll reaches. Lists the
// spooler's ports, prints a file, shows and changes line settings, and asks
// the printer for its status.
#include "commands.h"
#include "common.h"

#include <CLI/CLI.hpp>

#include <cstdio>

using namespace vorncomm;

// Declares the options, parses, then runs one subcommand. The options are bound to local variables
// by reference, so those must stay alive until app.parse has filled them.
int main(int argc, char **argv) {
    CLI::App app{"vorncomm: talk to a receipt printer through VornUSBComm", "vorncomm"};
    app.footer(kExitCodeHelp);
    app.set_version_flag("--version", "vorncomm " VORNCOMM_VERSION);
    // /srv/receipts/x.bin is a file, not an option, on every platform.
    app.allow_windows_style_options(false);
    // Exactly one subcommand is required, which is what lets the dispatch at the end test them one
    // by one.
    app.require_subcommand(1);
    app.fallthrough(false);

#ifdef _WIN32
    CLI::App *ports = app.add_subcommand("ports", "List the spooler's COM, LPT and USB ports, one a line");
#else
    CLI::App *ports = app.add_subcommand("ports", "Show the port map (where each name leads, and the lines "
                                                  "it skipped), then the ports, one a line");
#endif
    ports->footer(kExitCodeHelp);

    // Three subcommands share port; as only one can be parsed in a run, they do not overwrite each
    // other's value.
    std::string port, file = "-";
    CLI::App *print = app.add_subcommand("print", "Send a file's bytes (or standard input) to a port");
    print->add_option("PORT", port, "port name: COMn, LPTn, IRDA or USBnnn")->required();
    print->add_option("FILE", file, "file to send; - or none: standard input")->capture_default_str();
    double print_timeout = 10;
    print->add_option("--timeout", print_timeout, "give up when the port takes nothing for SECONDS")
        ->check(CLI::Range(0.001, 4294967.0))
        ->capture_default_str();
    print->footer(kExitCodeHelp);

    SettingsRequest settings_request;
    CLI::App *settings = app.add_subcommand("settings", "Show a serial port's line settings and time-outs, "
                                                        "applying the ones given first");
    settings->add_option("PORT", port, "port name: COMn, LPTn or IRDA")->required();
    // The lower limits of --baud and --bits keep 0 out of the user's reach, since in
    // SettingsRequest 0 means the setting is kept.
    settings->add_option("--baud", settings_request.baud, "baud rate")->check(CLI::Range(1L, 10000000L));
    settings->add_option("--bits", settings_request.bits, "data bits")->check(CLI::Range(5, 8));
    // These names must match the table in cmd_settings.cpp letter for letter: a name accepted here
    // but missing there would be turned into code 0. The same goes for --stop.
    settings->add_option("--parity", settings_request.parity, "parity")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}));
    settings->add_option("--stop", settings_request.stop, "stop bits")->check(CLI::IsMember({"1", "1.5", "2"}));
    // The delimiter splits one argument, so 50,0,1000 arrives as three values: interval 50,
    // multiplier 0, constant 1000.
    settings->add_option("--read-timeouts", settings_request.read_timeouts,
                         "read time-outs INTERVAL,MULTIPLIER,CONSTANT in ms (4294967295 for MAXDWORD)")
        ->delimiter(',')
        ->expected(3);
    settings->add_option("--write-timeouts", settings_request.write_timeouts,
                         "write time-outs MULTIPLIER,CONSTANT in ms")
        ->delimiter(',')
        ->expected(2);
    settings->footer(kExitCodeHelp);

    StatusRequest status_request;
    CLI::App *status = app.add_subcommand("status", "Ask the printer for its status and decode it");
    status->add_option("PORT", port, "port name: COMn, LPTn, IRDA or USBnnn")->required();
    // The option is kept in a variable so that --count and --seconds can require it. Either of
    // them without --watch is a parse error and ends with the usage code.
    CLI::Option *watch = status->add_flag("--watch", status_request.watch,
                                          "switch on automatic status back and print each status message "
                                          "as it arrives, until Ctrl-C");
    // Zero is refused because StatusRequest uses it for no limit; leaving the option out gives
    // that.
    status->add_option("--count", status_request.count, "with --watch: stop after N messages")
        ->check(CLI::Range(1L, 1000000000L))
        ->needs(watch);
    status->add_option("--seconds", status_request.seconds, "with --watch: stop after N seconds")
        ->check(CLI::Range(0.001, 1e9))
        ->needs(watch);
    status->footer(kExitCodeHelp);

    // CLI11 reports a missing subcommand before a word that names none.
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        // The filter accepts every registered subcommand. Without a filter, get_subcommands
        // returns the parsed ones, and nothing has been parsed yet.
        for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
            known = known || sub->get_name() == argv[1];
        if (!known) {
            std::fprintf(stderr, "unknown subcommand: %s (ports, print, settings, status)\n"
                                 "Run with --help for more information.\n", argv[1]);
            return EXIT_USAGE;
        }
    }
    // CLI11 signals help and version by exceptions derived from ParseError, so their handlers must
    // come before the general one. Otherwise --help would end with the usage code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Called for the message it prints. Its return value is dropped because CLI11's own error
        // numbers are not among this tool's exit codes.
        app.exit(e);
        return EXIT_USAGE;
    }
    // The read/write-timeouts lists must be complete.
    if (!settings_request.read_timeouts.empty() && settings_request.read_timeouts.size() != 3) {
        std::fprintf(stderr, "--read-timeouts: expected 3 values INTERVAL,MULTIPLIER,CONSTANT\n");
        return EXIT_USAGE;
    }
    if (!settings_request.write_timeouts.empty() && settings_request.write_timeouts.size() != 2) {
        std::fprintf(stderr, "--write-timeouts: expected 2 values MULTIPLIER,CONSTANT\n");
        return EXIT_USAGE;
    }

    // A CLI::App converts to true when it was parsed, so one of these tests succeeds and its
    // result becomes the exit code.
    if (*ports) return run_ports();
    if (*print) return run_print(port, file, print_timeout);
    if (*settings) return run_settings(port, settings_request);
    if (*status) return run_status(port, status_request);
    return EXIT_USAGE;
}
