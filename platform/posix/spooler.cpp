// The port listing (EnumPortsA): what the spooler lists on Windows is, on
// Linux, the port map and the serial, parallel and USB printer devices
// present, each under the name a caller opens it by:
//   the map's names whose device exists, in file order;
//   COMn for /dev/ttyS<n-1> (a port that sysfs reports as having no UART,
//   type 0, is not present), LPTn for /dev/lp<n-1>, by number;
//   USBnnn (USB001, USB002, ...) for /dev/usb/lpN by N.
// A name listed once is not listed again (a mapped COM1 hides the default
// one). /dev/ttyUSB* and /dev/ttyACM* have no default name: they are
// listed under the names the map gives them.
// Level 2 only (else 124), the local machine only (a server name: 50).
// Records are laid out as the platform does: the PORT_INFO_2A records at
// the start of buf, their strings behind them inside the same block (from
// its end). pMonitorName "Local Port", pDescription the device path,
// fPortType read|write. *needed is the size of the whole block; FALSE with
// 122 and *returned 0 when buf is NULL or smaller. A size query keeps its
// listing for the calling thread, and a fill that follows it at once (within
// a second) lays out that listing: the map and the devices are read once
// for the two calls. Any other call looks at them afresh, so a listing can
// change between calls (then a fill may fail with 122).
#include "platform/posix/posix.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <unordered_set>

namespace vorn::posix {
namespace {

struct Port {
    std::string name, path;
};

bool uart_present(unsigned n) {
    std::ifstream type("/sys/class/tty/ttyS" + std::to_string(n) + "/type");
    int value = -1;
    if (!(type >> value)) return true; // no word from sysfs: the node is all there is
    return value != 0;
}

// A name as the listing compares it: ASCII upper case, one trailing colon dropped.
std::string listing_key(std::string s) {
    if (!s.empty() && s.back() == ':') s.pop_back();
    for (auto &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<Port> ports_present() {
    std::vector<Port> out;
    std::unordered_set<std::string> names;
    auto listed = [&names](const std::string &name) { return names.count(listing_key(name)) != 0; };
    auto add = [&out, &names](const std::string &name, const std::string &path) {
        names.insert(listing_key(name));
        out.push_back({name, path});
    };
    for (auto &m : read_port_map()) // names are unique in the map
        if (::access(m.path.c_str(), F_OK) == 0) add(m.name, m.path);
    for (unsigned n : numbered_devices("/dev", "ttyS")) {
        std::string name = "COM" + std::to_string(n + 1);
        if (uart_present(n) && !listed(name)) add(name, "/dev/ttyS" + std::to_string(n));
    }
    for (unsigned n : numbered_devices("/dev", "lp")) {
        std::string name = "LPT" + std::to_string(n + 1);
        if (!listed(name)) add(name, "/dev/lp" + std::to_string(n));
    }
    unsigned usb = 1;
    for (unsigned n : numbered_devices("/dev/usb", "lp")) {
        char name[16];
        do std::snprintf(name, sizeof name, "USB%03u", usb++);
        while (listed(name));
        add(name, "/dev/usb/lp" + std::to_string(n));
    }
    return out;
}

constexpr DWORD error_invalid_level = 124;
constexpr DWORD port_type_read_write = 3;
const char monitor_name[] = "Local Port";

} // namespace

BOOL WINAPI EnumPortsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned) {
    if (needed) *needed = 0;
    if (returned) *returned = 0;
    if (server && *server) {
        set_error(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (level != 2) {
        set_error(error_invalid_level);
        return FALSE;
    }
    // The listing of this thread's size query just before, if any.
    thread_local std::vector<Port> queried;
    thread_local uint64_t queried_at = 0;
    bool filling = buf && size > 0;
    std::vector<Port> ports;
    if (filling && queried_at && now_ms() - queried_at < 1000) ports.swap(queried);
    else ports = ports_present();
    queried.clear();
    queried_at = 0;
    size_t need = ports.size() * sizeof(PORT_INFO_2A);
    for (auto &p : ports) need += p.name.size() + 1 + sizeof monitor_name + p.path.size() + 1;
    if (needed) *needed = DWORD(need);
    if (!buf || size < need) {
        if (!filling) { // a size query: its fill comes next
            queried.swap(ports);
            queried_at = now_ms();
        }
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto *rec = reinterpret_cast<PORT_INFO_2A *>(buf);
    char *str = reinterpret_cast<char *>(buf) + need;
    auto put = [&str](const char *s, size_t n) {
        str -= n;
        std::memcpy(str, s, n);
        return str;
    };
    for (size_t i = 0; i < ports.size(); i++) {
        rec[i].pPortName = put(ports[i].name.c_str(), ports[i].name.size() + 1);
        rec[i].pMonitorName = put(monitor_name, sizeof monitor_name);
        rec[i].pDescription = put(ports[i].path.c_str(), ports[i].path.size() + 1);
        rec[i].fPortType = port_type_read_write;
        rec[i].Reserved = 0;
    }
    if (returned) *returned = DWORD(ports.size());
    return TRUE;
}

} // namespace vorn::posix
