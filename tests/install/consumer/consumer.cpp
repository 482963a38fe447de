// A C++ caller of every PM function through the installed package: the
// header's declarations link from C++ as they do from C. Uses the serial
// port named by argv[1] (argv[2] and argv[3] as for consumer.c). Exits 0
// only if all checks passed.
#include "port/port_api.h"

#include "far_end.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Only check() changes these; main prints both and takes its final exit code from failures.
int checks = 0, failures = 0;

void check(bool ok, const char *what) {
    ++checks;
    if (!ok) ++failures;
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
}

// Copies each name before freeing it, and frees the names before the list, which holds the
// pointers to them. An empty result stands for a failed call as well as for no ports, so main's
// one check covers both.
std::vector<std::string> port_names() {
    char **list = nullptr;
    DWORD n = 0;
    std::vector<std::string> names;
    if (!PMEnumeratePorts(&list, &n)) return names;
    for (DWORD i = 0; i < n; ++i) {
        names.emplace_back(list[i]);
        std::free(list[i]);
    }
    std::free(list);
    return names;
}

} // namespace

int main(int argc, char **argv) {
    const std::string name = argc > 1 ? argv[1] : "COM5";
    const char *record = argc > 3 ? argv[2] : nullptr; // the far end's record and its size before (far_end.h)
    const unsigned long recorded = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
    // 13 bytes with the newline: a record of 100 bytes before the run must reach 113.
    const std::string line = "consumer_cpp\n";

    check(!port_names().empty(), "PMEnumeratePorts lists ports");

    // Starting from null shows that the failing call itself stored INVALID_HANDLE_VALUE.
    HANDLE h = nullptr;
    check(!PMOpenPort("", &h) && h == INVALID_HANDLE_VALUE, "PMOpenPort(\"\") returns 0");
    SetLastError(0);
    check(!PMClosePort(INVALID_HANDLE_VALUE) && GetLastError() == ERROR_INVALID_HANDLE,
          "PMClosePort(INVALID_HANDLE_VALUE) returns 0 with last-error 6");

    if (!PMOpenPort(name.c_str(), &h)) {
        check(false, "PMOpenPort of the serial port");
        std::printf("consumer_cpp: %d checks, %d failed\n", checks, failures);
        return 1;
    }
    DCB dcb{};
    check(PMGetPortProperties(h, &dcb) != 0, "PMGetPortProperties returns 1");
    // Changes two fields of the settings just read, so the others go back as the port reported
    // them. The read-back uses a separate zeroed DCB, so a match cannot come from the values
    // requested.
    dcb.BaudRate = CBR_4800;
    dcb.StopBits = ONESTOPBIT;
    DCB back{};
    check(PMSetPortProperties(h, dcb) && PMGetPortProperties(h, &back) && back.BaudRate == CBR_4800 &&
              back.StopBits == ONESTOPBIT,
          "PMSetPortProperties(4800, one stop bit) reads back");
    // In Win32, a MAXDWORD read interval with zero totals makes a read return at once with
    // whatever has arrived. The PMReadPort check below depends on this.
    check(PMSetPortTimeOuts(h, MAXDWORD, 0, 0, 0, 3000) != 0, "PMSetPortTimeOuts returns 1");
    check(PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0) != 0, "PMSetReadPortTimeOuts returns 1");
    check(PMSetWritePortTimeOuts(h, 0, 3000) != 0, "PMSetWritePortTimeOuts returns 1");

    DWORD count = 99;
    check(PMWritePort(h, line.data(), static_cast<LONG>(line.size()), &count) == 0 && count == line.size(),
          "PMWritePort sends the line");
    std::vector<char> reply(16);
    count = 99;
    check(PMReadPort(h, reply.data(), static_cast<DWORD>(reply.size()), &count) == 0 && count == 0,
          "PMReadPort returns at once with nothing");
    // With fewer than three arguments record is null and this passes without waiting.
    check(far_end_holds(record, recorded + line.size()) != 0, "the far end took the line before the close");
    check(PMClosePort(h) != 0, "PMClosePort of the serial port returns 1");

    std::printf("consumer_cpp: %d checks, %d failed\n", checks, failures);
    return failures ? 1 : 0;
}
