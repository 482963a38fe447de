// The virtual receipt printer as a child process of a test: started in a
// scratch directory of its own and waited for until it is ready; stopped
// with SIGTERM (SIGKILL when it does not go in time) and its directory
// removed at the end.
#ifndef VORN_TESTS_SUPPORT_PRINTER_PROCESS_H
#define VORN_TESTS_SUPPORT_PRINTER_PROCESS_H

#include "tests/support/polling.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::testsupport {

class PrinterProcess {
  public:
    PrinterProcess() = default;
    PrinterProcess(const PrinterProcess &) = delete;
    PrinterProcess &operator=(const PrinterProcess &) = delete;
    ~PrinterProcess() {
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // Runs `program --dir DIR [args]` on a new scratch directory DIR, its
    // standard output into the file `out` there (nowhere when `out` is
    // empty), and waits until it is ready. Returns "" then, else what went
    // wrong.
    std::string start(const char *program, const std::string &out = "", const std::vector<std::string> &args = {}) {
        char tmpl[] = "/tmp/vorn-vprinter-XXXXXX";
        if (!mkdtemp(tmpl)) return "no scratch directory";
        dir_ = tmpl;
        const std::string out_path = out.empty() ? "/dev/null" : dir_ + "/" + out;
        pid_ = fork();
        if (pid_ < 0) return "fork failed";
        if (pid_ == 0) {
            if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(126);
            std::vector<char *> argv = {const_cast<char *>(program), const_cast<char *>("--dir"), &dir_[0]};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        if (!eventually([&] { return access((dir_ + "/ready").c_str(), F_OK) == 0; }, kWithin))
            return std::string(program) + " did not get ready";
        pty_ = read_line(dir_ + "/pty");
        tcp_ = read_line(dir_ + "/tcp");
        return "";
    }

    // Sends SIGTERM and reaps the printer: its wait status, or -1 when it
    // was not running or did not go in time (it is killed then).
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = -1;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kWithin)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status = -1;
        }
        pid_ = -1;
        return status;
    }

    // The scratch directory (the printer's files: pty, events.log, receipts).
    const std::string &dir() const { return dir_; }
    // The path of the printer's pseudo-terminal.
    const std::string &pty() const { return pty_; }
    // Where it takes raw TCP jobs ("127.0.0.1:N"), when started with --tcp.
    const std::string &tcp() const { return tcp_; }

  private:
    static constexpr std::chrono::seconds kWithin{15};
    std::string dir_, pty_, tcp_;
    pid_t pid_ = -1;
};

} // namespace vorn::testsupport

#endif
