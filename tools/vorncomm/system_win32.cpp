#include "system.h"

#include "protocol/port_names.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

namespace vorncomm {
namespace protocol = vorn::protocol;
namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_interrupted = true;
        return TRUE; // the command ends by itself and cleans up
    }
    // Other events, such as logoff, go on to the next handler.
    return FALSE;
}

} // namespace

DWORD last_error() { return GetLastError(); }
void clear_last_error() { SetLastError(0); }

std::string system_message(DWORD code) {
    char *text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = n && text ? std::string(text, n) : std::string();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

double now_seconds() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

void sleep_ms(DWORD ms) { Sleep(ms); }

void watch_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }
bool interrupted() { return g_interrupted; }

bool stdout_is_console() {
    DWORD mode;
    // GetConsoleMode fails on a file or pipe, so success means a console.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void binary_stdin() { _setmode(_fileno(stdin), _O_BINARY); }

bool read_timeouts(HANDLE port, COMMTIMEOUTS *t) { return GetCommTimeouts(port, t) != 0; }

namespace {
bool read_value(HKEY key, const char *name, DWORD type, void *data, DWORD size) {
    DWORD got_type = 0, got = size;
    return RegQueryValueExA(key, name, nullptr, &got_type, static_cast<BYTE *>(data), &got) == ERROR_SUCCESS &&
           got_type == type;
}
} // namespace

std::string network_target(const std::string &port) {
    if (port.empty() || port.find('\\') != std::string::npos) return "";
    std::string path = protocol::MONITOR_PORTS_KEY + port;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
    char host[256] = "";
    if (!read_value(key, protocol::VALUE_HOST_NAME, REG_SZ, host, sizeof host - 1) || !host[0])
        if (!read_value(key, protocol::VALUE_IP_ADDRESS, REG_SZ, host, sizeof host - 1)) host[0] = '\0';
    DWORD number = 0, kind = protocol::PROTOCOL_RAW;
    read_value(key, protocol::VALUE_PORT_NUMBER, REG_DWORD, &number, sizeof number);
    read_value(key, protocol::VALUE_PROTOCOL, REG_DWORD, &kind, sizeof kind);
    RegCloseKey(key);
    std::string target = std::string(host) + ":" + std::to_string(number ? number : protocol::DEFAULT_PRINTER_PORT);
    return kind == protocol::PROTOCOL_RAW ? target : target + " (LPR, not supported)";
}

} // namespace vorncomm
