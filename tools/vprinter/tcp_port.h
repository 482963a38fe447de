// The printer's network interface: raw TCP, as port 9100 of a receipt
// printer. It serves one connection at a time; a second one is accepted by
// the system into the listener's queue and waits there, its bytes unread,
// until the first has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vprinter {

class TcpPort {
public:
    TcpPort() = default;
    ~TcpPort();
    TcpPort(const TcpPort &) = delete;
    TcpPort &operator=(const TcpPort &) = delete;

    // Listens at host (an IPv4 or IPv6 address, as parse_listen_address
    // gives it) and port (0 takes a free one). False with *error.
    bool listen(const std::string &host, int port, std::string *error);
    // Where it listens, "ADDR:PORT" with the port taken.
    const std::string &address() const { return address_; }

    // The descriptor to poll: the listener while no connection stands, else
    // the connection.
    int poll_fd() const { return conn_ >= 0 ? conn_ : listener_; }
    bool connected() const { return conn_ >= 0; }
    // Takes the next connection, if one waits.
    bool accept();
    // Reads what the client sent: the bytes, 0 once the client has closed
    // or reset the connection (then it is closed here too), -1 for nothing now.
    long receive(uint8_t *buf, size_t size);
    // Sends bytes to the client; the bytes it took (all unless it stopped
    // reading or has gone).
    size_t send(const uint8_t *data, size_t n);
    void close_connection();

private:
    int listener_ = -1, conn_ = -1;
    std::string address_;
};

// Parses "ADDR:PORT" for --listen; false when it is not one.
bool parse_listen_address(const std::string &text, std::string *host, int *port);

}  // namespace vprinter
