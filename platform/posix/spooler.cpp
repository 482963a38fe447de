// The port listing (EnumPortsA): what the spooler lists on Windows is, on
// Linux, the port map and the serial, parallel and USB printer devices
// present, each under the name a caller opens it by:
//   the map's names whose device exists, and its network printers, in file
//   order;
//   COMn for /dev/ttyS<n-1> (a port that sysfs reports as having no UART,
//   type 0, is not present), LPTn for /dev/lp<n-1>, by number;
//   USBnnn (USB001, USB002, ...) for /dev/usb/lpN by N.
// A name listed once is not listed again (a mapped COM1 hides the default
// one). /dev/ttyUSB* and /dev/ttyACM* have no default name: they are
// listed under the names the map gives them.
// The checks and the layout of the block are the shared emulation's
// (emulation.h); pMonitorName "Local Port" ("Standard TCP/IP Port" for a network printer),
// pDescription the device path (the "TCP:..." target). A size query keeps its
// listing for the calling thread, and a fill that follows it at once (within
// a second) lays out that listing: the map and the devices are read once
// for the two calls. Any other call looks at them afresh, so a listing can
// change between calls (then a fill may fail with 122).
#include "platform/posix/posix.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <unordered_set>

namespace vorn::posix {
namespace {

struct Port {
    std::string name, path;
    bool network = false;
};

bool uart_present(unsigned n) {
    std::ifstream type("/sys/class/tty/ttyS" + std::to_string(n) + "/type");
    int value = -1;
    if (!(type >> value)) return true; // no word from sysfs: the node is all there is
    return value != 0;
}

std::vector<Port> ports_present() {
    std::vector<Port> out;
    std::unordered_set<std::string> names;
    auto listed = [&names](const std::string &name) { return names.count(port_name_key(name)) != 0; };
    auto add = [&out, &names](const std::string &name, const std::string &path) {
        names.insert(port_name_key(name));
        out.push_back({name, path});
    };
    for (auto &m : read_port_map()) { // names are unique in the map
        if (is_network_mapping(m)) {
            add(m.name, m.path);
            out.back().network = true;
        } else if (::access(m.path.c_str(), F_OK) == 0) {
            add(m.name, m.path);
        }
    }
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

std::string monitor_of(const Port &p) { return p.network ? tcp_monitor_name : "Local Port"; }

} // namespace

BOOL WINAPI EnumPortsA(LPSTR server, DWORD level, LPBYTE buf, DWORD size, LPDWORD needed, LPDWORD returned) {
    if (DWORD error = emulation::port_listing_error(server, level, needed, returned)) return fail(error);
    // The listing of this thread's size query just before, if any.
    thread_local std::vector<Port> queried;
    thread_local uint64_t queried_at = 0;
    bool filling = buf && size > 0;
    std::vector<Port> ports;
    if (filling && queried_at && now_ms() - queried_at < 1000) ports.swap(queried);
    else ports = ports_present();
    queried.clear();
    queried_at = 0;
    std::vector<emulation::PortRecord> records;
    for (auto &p : ports) records.push_back({p.name, monitor_of(p), p.path});
    BOOL ok = emulation::pack_port_info_2(records, buf, size, needed, returned);
    if (!ok && !filling) { // a size query: its fill comes next
        queried.swap(ports);
        queried_at = now_ms();
    }
    return ok;
}

} // namespace vorn::posix
