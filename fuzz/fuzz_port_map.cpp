// libFuzzer target over the Linux port map: any bytes as the map's file,
// read through the file and parsed, then names looked up in it. No crash, no
// hang, no leak; and the map holds what a reader of the file would expect.
#include "fuzz_invariant.h"
#include "platform/posix/posix.h"
#include "protocol/port_names.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <unordered_set>

using namespace vorn::posix;

namespace {

std::string key(std::string s) {
    if (!s.empty() && s.back() == ':') s.pop_back();
    for (auto &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The file the map is read from, made once per process.
const std::string &map_path() {
    static std::string path = [] {
        char dir[] = "/tmp/vorn-fuzz-map-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        std::string p = std::string(dir) + "/ports";
        setenv("VORNUSBCOMM_PORTS", p.c_str(), 1);
        return p;
    }();
    return path;
}

// A network line is a key of the emulated TCP/IP port monitor (unless its
// name has a backslash, which no key name has), whose values are complete.
void check_monitor_key(const PortMapping &m) {
    if (m.name.find('\\') != std::string::npos) return;
    std::string path = vorn::protocol::MONITOR_PORTS_KEY + m.name;
    HKEY k = nullptr;
    FUZZ_CHECK(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS && k,
               "no key for network line \"%s\"", m.name.c_str());
    char host[512];
    DWORD type = 0, size = sizeof host;
    LONG r = RegQueryValueExA(k, "HostName", nullptr, &type, reinterpret_cast<BYTE *>(host), &size);
    FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_MORE_DATA, "HostName of \"%s\": %ld", m.name.c_str(), long(r));
    if (r == ERROR_SUCCESS) FUZZ_CHECK(type == REG_SZ && size >= 1 && host[size - 1] == '\0', "HostName not a text");
    DWORD port = 0;
    size = sizeof port;
    FUZZ_CHECK(RegQueryValueExA(k, "PortNumber", nullptr, &type, reinterpret_cast<BYTE *>(&port), &size) ==
                       ERROR_SUCCESS &&
                   type == REG_DWORD && (port == 0xFFFFFFFFu || (port >= 1 && port <= 65535)),
               "PortNumber %lu", (unsigned long)port);
    FUZZ_CHECK(RegCloseKey(k) == ERROR_SUCCESS, "key not closed");
    FUZZ_CHECK(!device_path_in({m}, m.name.c_str()), "\"%s\" names a device", m.name.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    FILE *f = std::fopen(map_path().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    PortMap map = load_port_map();
    FUZZ_CHECK(map.read, "a regular file is read: %s", map.problem.c_str());
    PortMap parsed;
    parse_port_map(text, parsed);
    FUZZ_CHECK(parsed.mappings.size() == map.mappings.size(), "the file and the text give the same map");

    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    lines += !text.empty() && text.back() != '\n';
    FUZZ_CHECK(map.mappings.size() + map.skipped.size() <= lines, "%zu mappings and %zu skipped of %zu lines",
               map.mappings.size(), map.skipped.size(), lines);
    unsigned last = 0;
    for (auto &s : map.skipped) {
        FUZZ_CHECK(s.line > last && s.line <= lines, "skipped line %u after %u", s.line, last);
        last = s.line;
    }
    std::unordered_set<std::string> names;
    for (auto &m : map.mappings) {
        FUZZ_CHECK(!m.name.empty(), "an empty name");
        bool network = is_network_mapping(m);
        FUZZ_CHECK(!m.path.empty() && (m.path[0] == '/' || network), "path \"%s\"", m.path.c_str());
        if (network) {
            std::string upper = key(m.name);
            for (const char *prefix : {"COM", "LPT", "USB", "IRDA"})
                FUZZ_CHECK(upper.rfind(prefix, 0) != 0, "device name \"%s\" on a network printer", m.name.c_str());
            FUZZ_CHECK(m.path.size() > 4, "network path \"%s\" without a host", m.path.c_str());
        }
        FUZZ_CHECK(m.name.find_first_of(" \t\r\n#") == std::string::npos, "name \"%s\"", m.name.c_str());
        FUZZ_CHECK(names.insert(key(m.name)).second, "name \"%s\" twice", m.name.c_str());
    }
    // Each name finds its own path, however it is spelled; the first line
    // wins. (A name written as a device path, "\\.\X", is looked up as X.)
    for (auto &m : map.mappings) {
        if (is_network_mapping(m)) {
            check_monitor_key(m);
            continue;
        }
        if (m.name[0] == '\\') continue;
        std::string spelled = m.name + ":";
        for (auto &c : spelled) c = char(std::tolower(static_cast<unsigned char>(c)));
        auto found = device_path_in(map.mappings, spelled.c_str());
        FUZZ_CHECK(found && *found == m.path, "\"%s\" finds \"%s\"", spelled.c_str(),
                   found ? found->c_str() : "nothing");
    }
    for (const char *name : {"COM1", "com5:", "\\\\.\\COM10", "LPT2", "USB001", "\\\\?\\usbprint#lp0", "", ":"})
        device_path_in(map.mappings, name);
    return 0;
}
