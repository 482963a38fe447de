// The simulator's sockets and monitor keys at the level of the slots:
// WSAStartup answers as the platform does, and CloseHandle refuses a socket
// and a registry key with 6 (they close with closesocket and RegCloseKey)
// and leaves them working.
#include "sim_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vorn::test {
namespace {

class SimNetworkSlots : public SimTest {};

TEST_F(SimNetworkSlots, WinsockStartsAsVersion2Point2) {
    WSADATA data;
    std::memset(&data, 0xA5, sizeof data);
    EXPECT_EQ(os().WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
}

TEST_F(SimNetworkSlots, CloseHandleRefusesASocketWith6AndTheSocketStillWorks) {
    sim::NetPrinter &p = sim::add_net_printer("printer.lan", "127.0.0.9", 9100);
    p.respond = [](const std::string &taken) { return "re:" + taken; };
    SOCKET s = os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9100);
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.9", &to.sin_addr), 1);
    ASSERT_EQ(os().connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << os().WSAGetLastError();

    os().SetLastError(0);
    EXPECT_FALSE(os().CloseHandle(reinterpret_cast<HANDLE>(s)));
    EXPECT_EQ(os().GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    EXPECT_EQ(os().send(s, "ab", 2, 0), 2) << os().WSAGetLastError();
    EXPECT_EQ(p.received, "ab");
    char buf[8];
    EXPECT_EQ(os().recv(s, buf, sizeof buf, 0), 5) << os().WSAGetLastError();
    EXPECT_EQ(std::string(buf, 5), "re:ab");
    EXPECT_EQ(os().closesocket(s), 0);
    EXPECT_EQ(p.fins, 1) << "closesocket ends the connection it still serves";
}

TEST_F(SimNetworkSlots, CloseHandleRefusesARegistryKeyWith6AndTheKeyStillWorks) {
    sim::add_monitor_key("IP_PRN", {{"HostName", {REG_SZ, std::string("printer.lan", 12)}}});
    HKEY key = nullptr;
    ASSERT_EQ(os().RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                                 "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Standard TCP/IP "
                                 "Port\\Ports\\IP_PRN",
                                 0, KEY_READ, &key),
              LONG(ERROR_SUCCESS));

    os().SetLastError(0);
    EXPECT_FALSE(os().CloseHandle(reinterpret_cast<HANDLE>(key)));
    EXPECT_EQ(os().GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    char host[32] = "";
    DWORD type = 0, size = sizeof host;
    EXPECT_EQ(os().RegQueryValueExA(key, "HostName", nullptr, &type, reinterpret_cast<LPBYTE>(host), &size),
              LONG(ERROR_SUCCESS));
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_STREQ(host, "printer.lan");
    EXPECT_EQ(os().RegCloseKey(key), LONG(ERROR_SUCCESS));
}

} // namespace
} // namespace vorn::test
