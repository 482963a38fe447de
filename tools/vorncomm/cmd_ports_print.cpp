// vorncomm ports, vorncomm print.
#include "commands.h"
#include "common.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorncomm {
namespace {

// Bytes per PMWritePort call while a progress bar is shown.
constexpr size_t kSliceBytes = 16 * 1024;
constexpr int kBarWidth = 40;
// After the driver's output queue is empty, bytes may still be on their way
// to the far end (a pseudo-terminal's reader, under Wine).
constexpr DWORD kLingerMs = 250;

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

bool stdout_is_console() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void draw_bar(size_t done, size_t total) {
    int filled = total ? int(double(done) * kBarWidth / double(total)) : kBarWidth;
    std::printf("\r[%-*.*s] %3d%% %zu/%zu bytes", kBarWidth, filled,
                "########################################", total ? int(done * 100 / total) : 100, done, total);
    std::fflush(stdout);
}

// PMClosePort purges the port, which drops what the driver still holds for
// sending. Waits while a serial driver's output queue empties (as long as it
// keeps shrinking), then a little longer.
void let_output_drain(HANDLE handle, PortKind kind) {
    if (kind == PortKind::Usb) return;
    DWORD last = MAXDWORD;
    for (int stalled = 0; stalled < 20;) {
        DWORD errors = 0;
        COMSTAT st = {};
        if (!ClearCommError(handle, &errors, &st) || st.cbOutQue == 0) break;
        stalled = st.cbOutQue < last ? 0 : stalled + 1;
        last = st.cbOutQue;
        Sleep(100);
    }
    Sleep(kLingerMs);
}

} // namespace

int run_ports() {
    char **list = nullptr;
    DWORD count = 0;
    if (!PMEnumeratePorts(&list, &count)) {
        std::fprintf(stderr, "vorncomm: cannot list the spooler's ports: last-error %s\n",
                     describe_error(GetLastError()).c_str());
        return EXIT_FAILED;
    }
    for (DWORD i = 0; i < count; i++) {
        std::printf("%s\n", list[i]);
        std::free(list[i]); // the C runtime's free, as the DLL allocated them: each name, then the list
    }
    std::free(list);
    return EXIT_OK;
}

int run_print(const std::string &port, const std::string &file) {
    if (port_kind(port) == PortKind::Unknown) {
        int code;
        HANDLE unused;
        open_port(port, &unused, &code); // reports the unknown kind
        return code;
    }
    std::string data;
    if (file == "-") {
        _setmode(_fileno(stdin), _O_BINARY);
        if (!read_all(stdin, &data)) {
            std::fprintf(stderr, "vorncomm: cannot read standard input: %s\n", std::strerror(errno));
            return EXIT_NO_OPEN;
        }
    } else {
        std::FILE *f = std::fopen(file.c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "vorncomm: cannot open file %s: %s\n", file.c_str(), std::strerror(errno));
            return EXIT_NO_OPEN;
        }
        bool ok = read_all(f, &data);
        std::fclose(f);
        if (!ok) {
            std::fprintf(stderr, "vorncomm: cannot read file %s\n", file.c_str());
            return EXIT_NO_OPEN;
        }
    }
    if (data.size() > 0x7FFFFFFF) {
        std::fprintf(stderr, "vorncomm: %s is too large to send\n", file.c_str());
        return EXIT_USAGE;
    }

    HANDLE handle;
    int code;
    if (!open_port(port, &handle, &code)) return code;

    // Without a console, one call: the write's request offsets then run on
    // through the whole job (a name that opens a file fills it in order).
    bool bar = stdout_is_console() && data.size() > kSliceBytes;
    size_t slice = bar ? kSliceBytes : data.size();
    size_t written = 0;
    DWORD status = 0;
    double start = now_seconds();
    if (bar) draw_bar(0, data.size());
    do {
        size_t n = data.size() - written < slice ? data.size() - written : slice;
        DWORD count = 0;
        status = PMWritePort(handle, data.data() + written, LONG(n), &count);
        written += count;
        if (bar) draw_bar(written, data.size());
        if (status != 0 || count != n) break;
    } while (written < data.size());
    double elapsed = now_seconds() - start;
    let_output_drain(handle, port_kind(port));
    PMClosePort(handle);
    if (bar) std::printf("\n");

    std::printf("%s: %zu of %zu bytes written in %.3f s, status %s\n", port.c_str(), written, data.size(), elapsed,
                write_status_name(status).c_str());
    if (status != 0 || written != data.size()) {
        std::fprintf(stderr, "vorncomm: the transfer to %s %s\n", port.c_str(),
                     written ? "stopped early" : "failed");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

} // namespace vorncomm
