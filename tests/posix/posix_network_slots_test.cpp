// The posix backend's monitor keys: a port map line "NAME TCP:..." gives the
// library the values it reads as it reads the same text as a TCP: name.
#include "platform/platform.h"
#include "port/net_name.h"
#include "protocol/port_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vorn::os;

const std::string monitor_ports_key = vorn::protocol::MONITOR_PORTS_KEY;

// A port map of the test's own, named by VORNUSBCOMM_PORTS while it lives.
class PortMap {
  public:
    explicit PortMap(const std::string &text) {
        int fd = mkstemp(file_);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        setenv("VORNUSBCOMM_PORTS", file_, 1);
    }
    ~PortMap() {
        unsetenv("VORNUSBCOMM_PORTS");
        unlink(file_);
    }

  private:
    char file_[32] = "/tmp/vorn-slot-ports-XXXXXX";
};

HKEY open_key(const std::string &port) {
    HKEY key = nullptr;
    if (os().RegOpenKeyExA(HKEY_LOCAL_MACHINE, (monitor_ports_key + port).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// What the library makes of a map line's key: the target of its HostName and
// PortNumber, as the monitor's ports are read (false: refused, or no key).
bool target_of_key(const std::string &port, vorn::NetTarget *out) {
    HKEY key = open_key(port);
    if (!key) return false;
    char host[512] = "";
    DWORD number = 0, size = sizeof host;
    EXPECT_EQ(os().RegQueryValueExA(key, "HostName", nullptr, nullptr, reinterpret_cast<LPBYTE>(host), &size),
              LONG(ERROR_SUCCESS));
    size = sizeof number;
    EXPECT_EQ(os().RegQueryValueExA(key, "PortNumber", nullptr, nullptr, reinterpret_cast<LPBYTE>(&number), &size),
              LONG(ERROR_SUCCESS));
    EXPECT_EQ(os().RegCloseKey(key), LONG(ERROR_SUCCESS));
    return vorn::make_target(host, number, out);
}

TEST(PosixMonitorKeys, AMapLineNamesThePrinterItsTextNamesAsATcpName) {
    const std::vector<std::string> paths = {
        // names the library opens
        "TCP:127.0.0.1",
        "tcp:printer.lan:9101",
        "TCP:[::1]",
        "TCP:[::1]:9101",
        "TCP:[fe80::1%eth0]:1",
        "TCP:host:09100",
        // and names it refuses
        "TCP:",
        "TCP::9100",
        "TCP:127.0.0.1:",
        "TCP:127.0.0.1:0",
        "TCP:127.0.0.1:65536",
        "TCP:127.0.0.1:abc",
        "TCP:127.0.0.1:9100:1",
        "TCP:[::1",
        "TCP:[::1:9100",
        "TCP:[]:9100",
        "TCP:[::1]x",
        "TCP:[::1]:",
        "TCP:::1",
        "TCP:[127.0.0.1]",
        "TCP:[127.0.0.1]:9100",
        "TCP:a b",
        "TCP:host/x",
        "TCP:[::1]:65536",
        "TCP:" + std::string(254, 'a'),
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        PortMap map("PRN " + path + "\n");
        vorn::NetTarget by_name{}, by_key{};
        bool name_opens = vorn::parse_tcp_name(path.c_str(), &by_name);
        bool key_opens = target_of_key("PRN", &by_key);
        EXPECT_EQ(key_opens, name_opens) << "the map line and the TCP: name disagree";
        if (!key_opens || !name_opens) continue;
        EXPECT_STREQ(by_key.host, by_name.host);
        EXPECT_STREQ(by_key.port, by_name.port);
    }
}

} // namespace
