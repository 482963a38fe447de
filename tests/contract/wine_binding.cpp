// The contract suite on the real DLL under Wine: ports are pseudo-terminals
// of the Linux peer (tests/wine/pty_peer.py), linked into the prefix as COM4,
// COM5 and COM6, with COM8 linked to a path that is not there; the runner
// (tests/wine/run_wine_tests.sh) sets that up, registers one USB printer
// interface and names the peer's directory in VORN_PEER_DIR. A serial far
// end is the peer: what the library wrote is its record, what a test sends
// it writes to the terminal, the line settings are the terminal's. The USB
// interface's device is a message-mode named pipe, so that its requests are
// overlapped and each write request shows as one message.
#include "binding.h"
#include "contract_fixture.h"

#include "tests/wine/peer.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn::contract {
namespace {

wt::LineSettings settings_of(const Line &l) {
    wt::LineSettings s;
    s.baud = l.baud;
    s.bits = unsigned(l.bits);
    s.parity = std::string(1, l.parity);
    s.stop = unsigned(l.stop);
    s.crtscts = l.rtscts;
    s.ixon = l.xon;
    s.ixoff = l.xoff;
    return s;
}

class PeerPort : public FarEnd {
public:
    explicit PeerPort(std::string peer_name) : peer_(std::move(peer_name)) {}

    // A fresh far end: nothing queued either way, nothing recorded.
    void reset(const Line &l) {
        long size = wt::peer_reset(peer_.c_str(), wt::setup_of(settings_of(l)));
        if (size < 0) throw std::runtime_error("the peer of " + peer_ + " did not reset");
        start_ = static_cast<unsigned long>(size);
    }

    void send(const std::string &bytes) override { wt::peer_send(peer_.c_str(), bytes); }
    std::string received(size_t expected) override {
        return wt::peer_received_from(peer_.c_str(), start_, (unsigned long)expected);
    }
    void read_slowly(unsigned bytes_per_s) override { wt::peer_read_slowly(peer_.c_str(), bytes_per_s); }
    void answer_status(const std::string &answers, const std::string &before) override {
        wt::peer_answer_status(peer_.c_str(), answers, before);
    }
    Line line() override {
        wt::LineSettings s;
        Line l;
        if (!wt::peer_line_settings(peer_.c_str(), &s)) {
            l.baud = 0;
            return l;
        }
        l.baud = s.baud;
        l.bits = int(s.bits);
        l.parity = s.parity.empty() ? '?' : s.parity[0];
        l.stop = int(s.stop);
        l.rtscts = s.crtscts;
        l.xon = s.ixon;
        l.xoff = s.ixoff;
        return l;
    }

private:
    std::string peer_;
    unsigned long start_ = 0;
};

// The name Wine gives the path of the interface the runner registered.
std::string usb_device() {
    const char *name = std::getenv("VORN_USB_DEVICE");
    if (!name || !*name) throw std::runtime_error("VORN_USB_DEVICE names no USB device (run_wine_tests.sh)");
    return name;
}

// The pipe's server end, read by a thread message by message unless the
// device is stalled; its input buffer holds two requests, so that a stalled
// device soon makes write requests wait.
class PipeUsb : public UsbEnd {
public:
    PipeUsb() {
        if (!pipe_.open(usb_device(), 2 * WRITE_CHUNK_BYTES)) throw std::runtime_error("no pipe for the USB interface");
        reader_ = std::thread([this] { take(); });
    }
    ~PipeUsb() override {
        finish();
        stop_ = true;
        reader_.join();
    }

    void send(const std::string &bytes) override { wt::server_write(pipe_.server, bytes); }
    void send_during_next_read(const std::string &bytes, unsigned ms) override {
        late_.push_back(std::thread([this, bytes, ms] {
            Sleep(ms);
            wt::server_write(pipe_.server, bytes);
        }));
    }
    void silent_next_read() override {}
    void stall() override { stalled_ = true; }
    std::string received(size_t expected) override {
        stalled_ = false;
        for (int i = 0; i < 5000 && size() < expected; i++) Sleep(1);
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }
    std::vector<size_t> requests() override {
        std::lock_guard<std::mutex> lock(mu_);
        return sizes_;
    }
    // Joins the late senders: the test is over.
    void finish() {
        for (std::thread &t : late_) t.join();
        late_.clear();
    }

private:
    size_t size() {
        std::lock_guard<std::mutex> lock(mu_);
        return got_.size();
    }
    // Reads whole messages while there are any (none before the library
    // connects), until stopped.
    void take() {
        while (!stop_) {
            if (stalled_ || wt::bytes_waiting(pipe_.server) == 0) {
                Sleep(1);
                continue;
            }
            std::string message;
            if (wt::server_read(pipe_.server, &message, 65536, 1000) != 0) continue;
            std::lock_guard<std::mutex> lock(mu_);
            sizes_.push_back(message.size());
            got_ += message;
        }
    }

    wt::PipeAsDevice pipe_;
    std::thread reader_;
    std::vector<std::thread> late_;
    std::atomic<bool> stop_{false}, stalled_{false};
    std::mutex mu_; // got_, sizes_
    std::string got_;
    std::vector<size_t> sizes_;
};

class WineBinding : public Binding {
public:
    WineBinding() {
        const char *dir = std::getenv("VORN_PEER_DIR");
        if (!dir || !*dir) throw std::runtime_error("VORN_PEER_DIR names no peer directory (run_wine_tests.sh)");
        wt::set_peer_dir(dir);
        for (const char *name : {"COM4", "COM5", "COM6"}) ports_.emplace(name, PeerPort(lower(name)));
    }

    // A pseudo-terminal keeps 8 data bits and no parity; Wine lets a second
    // opener share it, which a Windows serial driver refuses.
    const Traits &traits() const override {
        static const Traits t = [] {
            Traits w{"wine", false, true, false, true};
            w.checks_read_buffer_range = true;
            return w;
        }();
        return t;
    }
    // Time-outs start from zeroes on every port, as on a fresh device.
    void begin() override {
        for (auto &[name, port] : ports_) {
            port.reset(Line{});
            HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                throw std::runtime_error("opening " + name + " to reset it: last-error " +
                                         std::to_string(GetLastError()));
            COMMTIMEOUTS zero{};
            SetCommTimeouts(h, &zero);
            CloseHandle(h);
        }
        serial_handles_ = wt::serial_handles();
    }
    // Once the test closed what it opened, no serial handle is left open.
    void end() override {
        if (usb_) usb_->finish();
        usb_.reset();
        EXPECT_EQ(wt::serial_handles(), serial_handles_) << "serial handles left open";
    }
    FarEnd &serial(const std::string &name, const Line &initial) override {
        auto it = ports_.find(name);
        if (it == ports_.end()) throw std::invalid_argument("the Wine binding has no port " + name);
        it->second.reset(initial);
        return it->second;
    }
    UsbEnd *usb() override {
        usb_.reset();
        usb_ = std::make_unique<PipeUsb>();
        return usb_.get();
    }
    std::string absent_name() const override { return "COM8"; }
    std::string unmapped_name() const override { return "COM9"; }
    uint64_t now_ms() override {
        using namespace std::chrono;
        return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

private:
    static std::string lower(std::string s) {
        for (char &c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    }
    std::map<std::string, PeerPort> ports_;
    std::unique_ptr<PipeUsb> usb_;
    unsigned long serial_handles_ = 0;
};

} // namespace

Binding &binding() {
    static WineBinding b;
    return b;
}

} // namespace vorn::contract
