// Port names to device paths: the port map file, then the defaults.
//
// The map is the file named by VORNUSBCOMM_PORTS, else /etc/vornusbcomm/ports
// if it exists. One mapping a line, "NAME PATH" (PATH absolute, the rest of
// the line); '#' begins a comment; lines that are not a mapping are skipped;
// the first mapping of a name wins. Names are compared without regard to
// ASCII case and to one trailing colon. The file is read at each open and
// listing, so a change takes effect without a restart.
#include "platform/posix/posix.h"

#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>

namespace vorn::posix {

const char usb_interface_prefix[] = "\\\\?\\usbprint#";

namespace {

std::string upper_without_colon(std::string s) {
    if (!s.empty() && s.back() == ':') s.pop_back();
    for (auto &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool starts_with_ignoring_case(const std::string &s, const char *prefix) {
    size_t i = 0;
    for (; prefix[i]; i++)
        if (i >= s.size() || std::toupper(static_cast<unsigned char>(s[i])) !=
                                 std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The number after a prefix: digits only, from 1, no leading zero.
std::optional<unsigned> port_number(const std::string &s, size_t from) {
    if (from >= s.size() || s.size() - from > 4 || s[from] == '0') return std::nullopt;
    unsigned n = 0;
    for (size_t i = from; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        n = n * 10 + unsigned(s[i] - '0');
    }
    return n;
}

std::string map_file() {
    if (const char *env = std::getenv("VORNUSBCOMM_PORTS")) return env;
    return "/etc/vornusbcomm/ports";
}

std::optional<std::string> mapped(const std::vector<PortMapping> &map, const std::string &name) {
    for (auto &m : map)
        if (same_name(m.name, name)) return m.path;
    return std::nullopt;
}

} // namespace

bool same_name(const std::string &a, const std::string &b) { return upper_without_colon(a) == upper_without_colon(b); }

std::vector<PortMapping> read_port_map() {
    std::vector<PortMapping> out;
    std::ifstream in(map_file());
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        const char *space = " \t\r\n";
        size_t a = line.find_first_not_of(space);
        if (a == std::string::npos) continue;
        size_t b = line.find_first_of(space, a);
        if (b == std::string::npos) continue;
        size_t c = line.find_first_not_of(space, b);
        if (c == std::string::npos) continue;
        size_t d = line.find_last_not_of(space);
        PortMapping m{line.substr(a, b - a), line.substr(c, d + 1 - c)};
        if (!m.name.empty() && m.name.back() == ':') m.name.pop_back();
        if (m.name.empty() || m.path[0] != '/' || mapped(out, m.name)) continue;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<unsigned> numbered_devices(const char *dir, const char *prefix) {
    std::vector<unsigned> out;
    size_t len = std::strlen(prefix);
    if (DIR *d = ::opendir(dir)) {
        while (dirent *e = ::readdir(d)) {
            const char *n = e->d_name;
            if (std::strncmp(n, prefix, len) != 0 || !n[len] || std::strspn(n + len, "0123456789") != std::strlen(n + len))
                continue;
            out.push_back(unsigned(std::strtoul(n + len, nullptr, 10)));
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> device_path_for(const char *path) {
    std::string s = path;
    std::vector<PortMapping> map = read_port_map();
    if (starts_with_ignoring_case(s, usb_interface_prefix)) {
        std::string key = s.substr(sizeof usb_interface_prefix - 1);
        if (auto p = mapped(map, key)) return p;
        if (starts_with_ignoring_case(key, "LP") && ((key.size() == 3 && key[2] == '0') || port_number(key, 2)))
            return "/dev/usb/lp" + key.substr(2);
        return std::nullopt;
    }
    if (s.rfind("\\\\.\\", 0) == 0) s.erase(0, 4);
    if (!s.empty() && s.back() == ':') s.pop_back();
    if (s.empty()) return std::nullopt;
    if (auto p = mapped(map, s)) return p;
    if (starts_with_ignoring_case(s, "COM"))
        if (auto n = port_number(s, 3)) return "/dev/ttyS" + std::to_string(*n - 1);
    if (starts_with_ignoring_case(s, "LPT"))
        if (auto n = port_number(s, 3)) return "/dev/lp" + std::to_string(*n - 1);
    return std::nullopt;
}

} // namespace vorn::posix
