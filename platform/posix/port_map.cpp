// Port names to device paths: the port map file, then the defaults.
//
// The map is the file named by VORNUSBCOMM_PORTS, else /etc/vornusbcomm/ports
// if it exists. One mapping a line, "NAME PATH" (PATH absolute, the rest of
// the line); '#' begins a comment; lines that are not a mapping are skipped;
// the first mapping of a name wins. A PATH of "TCP:host[:port]" maps a name
// that begins with none of COM, LPT, USB and IRDA to a network printer. Names are compared without regard to
// ASCII case and to one trailing colon. The file is read at each open and
// listing, so a change takes effect without a restart. Only a regular file
// is read (a FIFO with no writer would block the open for ever), and only one
// of at most max_map_bytes: a larger one is not read at all, since a mapping
// cut at the limit would lead to another device. A map that cannot be read is
// reported in the PortMap and the defaults apply.
#include "platform/posix/posix.h"
#include "protocol/port_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace vorn::posix {

const char usb_interface_prefix[] = "\\\\?\\usbprint#";

std::string port_name_key(std::string s) {
    if (!s.empty() && s.back() == ':') s.pop_back();
    for (auto &c : s) c = protocol::ascii_upper(c);
    return s;
}

namespace {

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

std::string map_file(bool *named) {
    if (const char *env = std::getenv("VORNUSBCOMM_PORTS")) {
        *named = true;
        return env;
    }
    *named = false;
    return "/etc/vornusbcomm/ports";
}

std::optional<std::string> mapped(const std::vector<PortMapping> &map, const std::string &name) {
    std::string key = port_name_key(name);
    for (auto &m : map)
        if (port_name_key(m.name) == key && !is_network_mapping(m)) return m.path;
    return std::nullopt;
}

// The file's bytes, or why there are none.
bool read_map_file(const std::string &file, std::string *text, std::string *problem) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *problem = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        *problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *problem = "not a regular file";
        ok = false;
    }
    bool too_large = ok && uint64_t(st.st_size) > max_map_bytes;
    // One byte past the limit is asked for: a file that grew after the
    // fstat is refused as well.
    char buf[4096];
    while (ok && !too_large) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_map_bytes + 1 - text->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *problem = std::strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        text->append(buf, size_t(n));
        too_large = text->size() > max_map_bytes;
    }
    ::close(fd);
    if (too_large) {
        *problem = "larger than 1 MiB";
        text->clear();
        return false;
    }
    return ok;
}

// Names with one of the four device prefixes open devices, never the network.
bool network_name_allowed(const std::string &name) {
    for (const char *prefix : {"COM", "LPT", "USB", "IRDA"})
        if (protocol::has_prefix(name.c_str(), prefix)) return false;
    return true;
}

} // namespace

const char tcp_monitor_name[] = "Standard TCP/IP Port";

bool is_network_mapping(const PortMapping &m) { return protocol::has_prefix(m.path.c_str(), tcp_prefix); }

bool same_name(const std::string &a, const std::string &b) { return port_name_key(a) == port_name_key(b); }

void parse_port_map(const std::string &text, PortMap &map) {
    const char *space = " \t\r\n";
    std::unordered_set<std::string> seen;
    size_t start = 0;
    for (unsigned number = 1; start < text.size(); number++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        size_t a = line.find_first_not_of(space);
        if (a == std::string::npos) continue; // blank, or a comment
        size_t b = line.find_first_of(space, a);
        size_t c = b == std::string::npos ? b : line.find_first_not_of(space, b);
        if (c == std::string::npos) {
            map.skipped.push_back({number, "no path after the name"});
            continue;
        }
        size_t d = line.find_last_not_of(space);
        PortMapping m{line.substr(a, b - a), line.substr(c, d + 1 - c)};
        if (!m.name.empty() && m.name.back() == ':') m.name.pop_back();
        if (m.name.empty()) {
            map.skipped.push_back({number, "no name"});
        } else if (line.find('\0') != std::string::npos) { // a path or name that C would read cut short
            map.skipped.push_back({number, "a NUL byte in the line"});
        } else if (is_network_mapping(m) && !network_name_allowed(m.name)) {
            map.skipped.push_back({number, "a COM, LPT, USB or IRDA name cannot name a network printer"});
        } else if (is_network_mapping(m) && m.path.size() == tcp_prefix_length) {
            map.skipped.push_back({number, "no host after TCP:"});
        } else if (m.path[0] != '/' && !is_network_mapping(m)) {
            map.skipped.push_back({number, "the path is not absolute"});
        } else if (!seen.insert(port_name_key(m.name)).second) {
            map.skipped.push_back({number, "the name is mapped on an earlier line"});
        } else {
            map.mappings.push_back(std::move(m));
        }
    }
}

PortMap load_port_map() {
    PortMap map;
    bool named = false;
    map.file = map_file(&named);
    if (!named && ::access(map.file.c_str(), F_OK) != 0) return map; // no map: the defaults
    std::string text;
    map.read = read_map_file(map.file, &text, &map.problem);
    if (map.read) parse_port_map(text, map);
    return map;
}

std::vector<PortMapping> read_port_map() { return load_port_map().mappings; }

std::vector<unsigned> numbered_devices(const char *dir, const char *prefix) {
    std::vector<unsigned> out;
    size_t len = std::strlen(prefix);
    if (DIR *d = ::opendir(dir)) {
        while (dirent *e = ::readdir(d)) {
            const char *n = e->d_name;
            if (std::strncmp(n, prefix, len) != 0 || !n[len] ||
                std::strspn(n + len, "0123456789") != std::strlen(n + len))
                continue;
            out.push_back(unsigned(std::strtoul(n + len, nullptr, 10)));
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> device_path_for(const char *path) { return device_path_in(read_port_map(), path); }

std::optional<std::string> device_path_in(const std::vector<PortMapping> &map, const char *path) {
    std::string s = path;
    if (protocol::has_prefix(s.c_str(), usb_interface_prefix)) {
        std::string key = s.substr(sizeof usb_interface_prefix - 1);
        if (auto p = mapped(map, key)) return p;
        if (protocol::has_prefix(key.c_str(), "LP") && ((key.size() == 3 && key[2] == '0') || port_number(key, 2)))
            return "/dev/usb/lp" + key.substr(2);
        return std::nullopt;
    }
    if (s.rfind("\\\\.\\", 0) == 0) s.erase(0, 4);
    if (!s.empty() && s.back() == ':') s.pop_back();
    if (s.empty()) return std::nullopt;
    if (auto p = mapped(map, s)) return p;
    if (protocol::has_prefix(s.c_str(), "COM"))
        if (auto n = port_number(s, 3)) return "/dev/ttyS" + std::to_string(*n - 1);
    if (protocol::has_prefix(s.c_str(), "LPT"))
        if (auto n = port_number(s, 3)) return "/dev/lp" + std::to_string(*n - 1);
    return std::nullopt;
}

} // namespace vorn::posix
