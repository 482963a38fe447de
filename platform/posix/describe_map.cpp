// The port map as a technician needs to read it (PMDescribePortMap).
#include "platform/posix/posix.h"

#include <sys/stat.h>

namespace vorn::posix {

std::string port_map_text() {
    PortMap map = load_port_map();
    std::string out = "port map: " + map.file;
    if (!map.read && !map.problem.empty()) out += ": not read (" + map.problem + ")";
    else if (!map.read) out += ": not there, and VORNUSBCOMM_PORTS names none";
    out += "\n";
    for (const PortMapping &m : map.mappings) {
        struct stat st;
        if (is_network_mapping(m)) { // a network printer: reached at open, not looked for here
            out += "  " + m.name + " -> " + m.path + " (network printer)\n";
            continue;
        }
        out += "  " + m.name + " -> " + m.path + (::stat(m.path.c_str(), &st) == 0 ? " (present)" : " (missing)");
        if (auto d = device_path_in({}, m.name.c_str())) out += ", default " + *d;
        out += "\n";
    }
    for (const PortMap::Skipped &s : map.skipped)
        out += "  line " + std::to_string(s.line) + " skipped: " + s.why + "\n";
    out += "names not in the map: COMn -> /dev/ttySn-1, LPTn -> /dev/lpn-1, USB -> /dev/usb/lpN\n";
    return out;
}

} // namespace vorn::posix
