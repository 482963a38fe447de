// The contract suite on network printers over loopback TCP: each of the
// suite's ports is a printer of this process listening on 127.0.0.1 at a
// free port, opened by a TCP: name. A printer serves one connection at a
// time: it records what arrives, answers DLE EOT as the test says, reads
// slowly or not at all on the test's word, and ends a connection on the
// library's FIN, as a printer ends a job; then it takes the next. The USB
// cases run on one more printer, since a network port's requests behave as
// a USB interface's. Built for the posix backend and, with Winsock, for the
// DLL under Wine.
#include "binding.h"
#include "contract_fixture.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::contract {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket no_socket = INVALID_SOCKET;
int close_socket(Socket s) { return closesocket(s); }
int poll_one(Socket s, short events, int ms) {
    WSAPOLLFD p = {s, events, 0};
    return WSAPoll(&p, 1, ms);
}
constexpr int no_signal = 0;
#else
using Socket = int;
const Socket no_socket = -1;
int close_socket(Socket s) { return ::close(s); }
int poll_one(Socket s, short events, int ms) {
    pollfd p{s, events, 0};
    return ::poll(&p, 1, ms);
}
constexpr int no_signal = MSG_NOSIGNAL;
#endif

constexpr int wait_ms = 5000; // bound of every wait of the far end
// A small receive buffer, so that a printer that stops reading stalls the
// library's writes soon.
constexpr int receive_buffer_bytes = 2048;

uint64_t mono_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A socket bound to 127.0.0.1 at a free port; its port in *port.
Socket bound_socket(int *port) {
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == no_socket) throw std::runtime_error("no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("cannot bind a socket on 127.0.0.1");
    *port = ntohs(a.sin_port);
    return s;
}

class NetPrinter : public FarEnd, public UsbEnd {
public:
    NetPrinter() {
        listener_ = bound_socket(&port_);
        int size = receive_buffer_bytes; // the accepted connections inherit it
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&size), sizeof size);
        if (::listen(listener_, 4) != 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        server_ = std::thread([this] { serve(); });
    }
    ~NetPrinter() override {
        finish();
        stop_ = true;
        server_.join();
        close_socket(listener_);
    }
    int port() const { return port_; }

    // A fresh printer: the connection of an earlier test gone, nothing
    // recorded, reading at full speed, answering nothing.
    void reset() {
        finish();
        std::lock_guard<std::mutex> lock(mu_);
        drop_ = true;
        got_.clear();
        scanned_ = 0;
        mode_ = Mode::Full;
        answers_.clear();
        before_.clear();
    }

    // Waits for the library's connection, then sends on it.
    void send(const std::string &bytes) override {
        uint64_t deadline = mono_ms() + wait_ms;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (conn_ != no_socket && !drop_) {
                    if (::send(conn_, bytes.data(), int(bytes.size()), no_signal) != int(bytes.size()))
                        ADD_FAILURE() << "the printer could not send " << bytes.size() << " bytes";
                    return;
                }
            }
            if (mono_ms() > deadline) {
                ADD_FAILURE() << "no connection to send on";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string received(size_t expected) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (mode_ == Mode::Stalled) mode_ = Mode::Full;
        }
        uint64_t deadline = mono_ms() + wait_ms;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (got_.size() >= expected || mono_ms() > deadline) return got_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Line line() override { return Line{0}; } // a network port has none
    void read_slowly(unsigned bytes_per_s) override {
        std::lock_guard<std::mutex> lock(mu_);
        mode_ = Mode::Slow;
        slow_bytes_per_s_ = bytes_per_s;
    }
    void answer_status(const std::string &answers, const std::string &before) override {
        std::lock_guard<std::mutex> lock(mu_);
        answers_ = answers;
        before_ = before;
        answering_ = true;
        scanned_ = got_.size();
    }

    void send_during_next_read(const std::string &bytes, unsigned ms) override {
        late_.push_back(std::thread([this, bytes, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            send(bytes);
        }));
    }
    void silent_next_read() override {}
    void stall() override {
        std::lock_guard<std::mutex> lock(mu_);
        mode_ = Mode::Stalled;
    }
    std::vector<size_t> requests() override { return {}; }

    // Joins the late senders: the test is over.
    void finish() {
        for (std::thread &t : late_) t.join();
        late_.clear();
        std::lock_guard<std::mutex> lock(mu_);
        answering_ = false;
    }

private:
    enum class Mode { Full, Slow, Stalled };

    // The printer's loop: takes a connection, reads it as the mode says
    // until the library's FIN (or a reset), closes it, takes the next.
    void serve() {
        constexpr int tick_ms = 5;
        while (!stop_) {
            Socket conn = no_socket;
            if (poll_one(listener_, POLLIN, tick_ms) == 1) conn = ::accept(listener_, nullptr, nullptr);
            if (conn == no_socket) continue;
            {
                std::lock_guard<std::mutex> lock(mu_);
                conn_ = conn;
                drop_ = false;
            }
            while (!stop_ && read_some(tick_ms)) {
            }
            std::lock_guard<std::mutex> lock(mu_);
            close_socket(conn_);
            conn_ = no_socket;
        }
    }

    // One step of reading the connection; false once it has ended.
    bool read_some(int tick_ms) {
        Mode mode;
        size_t room;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (drop_) return false;
            mode = mode_;
            room = mode == Mode::Slow ? std::max<size_t>(1, slow_bytes_per_s_ * tick_ms / 1000) : 65536;
        }
        if (mode == Mode::Stalled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
            return true;
        }
        if (poll_one(conn_, POLLIN, tick_ms) != 1) return true;
        char buf[65536];
        int n = int(::recv(conn_, buf, int(std::min(room, sizeof buf)), 0));
        if (n <= 0) return false; // the library's FIN, or a reset
        std::lock_guard<std::mutex> lock(mu_);
        got_.append(buf, size_t(n));
        if (answering_) {
            std::string reply = status_reply(got_, scanned_, answers_, before_, &scanned_);
            if (!reply.empty() && ::send(conn_, reply.data(), int(reply.size()), no_signal) != int(reply.size()))
                ADD_FAILURE() << "the printer could not answer";
        }
        if (mode == Mode::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
        return true;
    }

    Socket listener_ = no_socket;
    int port_ = 0;
    std::thread server_;
    std::vector<std::thread> late_;
    std::atomic<bool> stop_{false};
    std::mutex mu_; // everything below
    Socket conn_ = no_socket;
    bool drop_ = false; // the connection belongs to an earlier test
    std::string got_;
    size_t scanned_ = 0;
    Mode mode_ = Mode::Full;
    size_t slow_bytes_per_s_ = 0;
    bool answering_ = false;
    std::string answers_, before_;
};

std::string upper(std::string s) {
    for (char &c : s) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

class TcpBinding : public Binding {
public:
    TcpBinding() {
#ifdef _WIN32
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
#endif
        for (const char *name : {"COM4", "COM5", "COM6", "USB"}) printers_[name] = std::make_unique<NetPrinter>();
        // A port nothing listens on (a socket bound there and closed).
        Socket s = bound_socket(&closed_port_);
        close_socket(s);
    }

    // A second connection is taken into the printer's queue: the open
    // succeeds and waits there, so it is not refused.
    const Traits &traits() const override {
        static const Traits t = [] {
            Traits n{"tcp", false, true, false};
            n.shares_open_ports = true;
            n.sees_usb_requests = false;
            n.network_ports = true;
            n.stalled_write_bytes = 1024 * 1024;
            return n;
        }();
        return t;
    }
    void begin() override {
        for (auto &[name, printer] : printers_) printer->reset();
    }
    void end() override {
        for (auto &[name, printer] : printers_) printer->finish();
    }
    FarEnd &serial(const std::string &name, const Line &) override { return printer(name); }
    UsbEnd *usb() override { return &printer("USB"); }
    // COM5 as TCP:127.0.0.1:PORT, with the case of the letters kept (com5:
    // tcp:...); a name spelled with its colon is reached as localhost.
    std::string name_of(const std::string &suite_name) const override {
        std::string name = suite_name;
        bool colon = !name.empty() && name.back() == ':';
        if (colon) name.pop_back();
        auto it = printers_.find(upper(name));
        if (it == printers_.end()) throw std::invalid_argument("the tcp binding has no port " + suite_name);
        std::string prefix = "TCP:";
        for (size_t i = 0; i < 3 && i < name.size(); i++)
            if (name[i] >= 'a' && name[i] <= 'z') prefix[i] = char(prefix[i] - 'A' + 'a');
        return prefix + (colon ? "localhost:" : "127.0.0.1:") + std::to_string(it->second->port());
    }
    std::string absent_name() const override { return "TCP:127.0.0.1:" + std::to_string(closed_port_); }
    std::string unmapped_name() const override { return "TCP:127.0.0.1:65536"; }
    uint64_t now_ms() override { return mono_ms(); }

private:
    NetPrinter &printer(const std::string &name) {
        auto it = printers_.find(name);
        if (it == printers_.end()) throw std::invalid_argument("the tcp binding has no port " + name);
        return *it->second;
    }

    std::map<std::string, std::unique_ptr<NetPrinter>> printers_;
    int closed_port_ = 0;
};

} // namespace

Binding &binding() {
    static TcpBinding b;
    return b;
}

} // namespace vorn::contract
