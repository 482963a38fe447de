// The contract suite on the real DLL under Wine: ports are pseudo-terminals
// of the Linux peer (tests/wine/pty_peer.py), linked into the prefix as COM4,
// COM5 and COM6, with COM8 linked to a path that is not there; the runner
// (tests/wine/run_wine_tests.sh) sets that up and names the peer's directory
// in VORN_PEER_DIR. The far end is the peer: what the library wrote is its
// record, what a test sends it writes to the terminal, the line settings
// are the terminal's.
#include "binding.h"
#include "contract_fixture.h"

#include "tests/wine/harness.h"
#include "tests/wine/peer.h"

#include <windows.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

// The peer's helpers report through the Wine harness's fail(); here a
// failure belongs to the running test.
void wt::fail(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ADD_FAILURE() << text;
}

namespace vorn::contract {
namespace {

std::string setup_of(const Line &l) {
    std::string flow;
    for (auto [on, name] : {std::pair{l.rtscts, "crtscts"}, {l.xon, "ixon"}, {l.xoff, "ixoff"}})
        if (on) flow += (flow.empty() ? "" : "+") + std::string(name);
    return std::to_string(l.baud) + "," + std::to_string(l.bits) + "," + l.parity + "," + std::to_string(l.stop) +
           "," + (flow.empty() ? "none" : flow);
}

class PeerPort : public FarEnd {
public:
    explicit PeerPort(std::string peer_name) : peer_(std::move(peer_name)) {}

    // A fresh far end: nothing queued either way, nothing recorded.
    void reset(const Line &l) {
        long size = wt::peer_reset(peer_.c_str(), setup_of(l));
        if (size < 0) throw std::runtime_error("the peer of " + peer_ + " did not reset");
        start_ = static_cast<unsigned long>(size);
    }

    void send(const std::string &bytes) override { wt::peer_send(peer_.c_str(), bytes); }
    std::string received(size_t expected) override {
        return wt::peer_received_from(peer_.c_str(), start_, (unsigned long)expected);
    }
    void read_slowly(unsigned bytes_per_s) override { wt::peer_read_slowly(peer_.c_str(), bytes_per_s); }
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
        static const Traits t{"wine", false, true, false, true};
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
    }
    void end() override {}
    FarEnd &serial(const std::string &name, const Line &initial) override {
        auto it = ports_.find(name);
        if (it == ports_.end()) throw std::invalid_argument("the Wine binding has no port " + name);
        it->second.reset(initial);
        return it->second;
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
};

} // namespace

Binding &binding() {
    static WineBinding b;
    return b;
}

} // namespace vorn::contract
