// The contract suite on the posix backend: ports are pseudo-terminals. The
// library opens the terminal side through the port map file (named by
// VORNUSBCOMM_PORTS, written before the first open); the far end is the
// master, which records what the library wrote and sends what a test
// gives it; the line settings are read from the terminal side, of which the
// binding keeps a descriptor open (so that the library's close never hangs
// the terminal up). The USB printer interface is one more pseudo-terminal,
// which the map names USB001.
#include "binding.h"
#include "contract_fixture.h"
#include "port/last_port_name.h"
#include "tests/support/pty_far_end.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vorn::contract {
namespace {

constexpr int wait_ms = 5000; // bound of every wait for bytes

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

using testsupport::mono_ms;
using testsupport::open_descriptors;

const std::map<DWORD, speed_t> speeds = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                                         {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

class Pty : public FarEnd {
public:
    const std::string &path() const { return far_.path(); }

    // A fresh far end: nothing queued either way, nothing recorded, raw
    // with the given settings.
    void reset(const Line &l) {
        stop_reader();
        tcflush(far_.terminal(), TCIOFLUSH);
        far_.read_now();
        far_.forget();
        termios t{};
        if (tcgetattr(far_.terminal(), &t) != 0) fail("tcgetattr " + path());
        cfmakeraw(&t);
        auto speed = speeds.find(l.baud);
        if (speed == speeds.end()) throw std::invalid_argument("no speed " + std::to_string(l.baud));
        cfsetispeed(&t, speed->second);
        cfsetospeed(&t, speed->second);
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        t.c_cflag |= CREAD | CLOCAL | (l.bits == 5 ? CS5 : l.bits == 6 ? CS6 : l.bits == 7 ? CS7 : CS8);
        if (l.parity != 'N') t.c_cflag |= PARENB;
        if (l.parity == 'O' || l.parity == 'M') t.c_cflag |= PARODD;
        if (l.parity == 'M' || l.parity == 'S') t.c_cflag |= CMSPAR;
        if (l.stop == 2) t.c_cflag |= CSTOPB;
        if (l.rtscts) t.c_cflag |= CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF);
        if (l.xon) t.c_iflag |= IXON;
        if (l.xoff) t.c_iflag |= IXOFF;
        if (tcsetattr(far_.terminal(), TCSANOW, &t) != 0) fail("tcsetattr " + path());
    }

    void send(const std::string &bytes) override { far_.send_readable(bytes, wait_ms); }

    std::string received(size_t expected) override { return far_.received(expected, wait_ms, !reader_.joinable()); }

    // A reader thread that takes a few bytes from the master every few
    // milliseconds, at bytes_per_s on average.
    void read_slowly(unsigned bytes_per_s) override {
        stop_reader();
        stop_ = false;
        reader_ = std::thread([this, bytes_per_s] {
            constexpr int tick_ms = 8;
            size_t per_tick = std::max<size_t>(1, size_t(bytes_per_s) * tick_ms / 1000);
            while (!stop_) {
                far_.read_now(per_tick);
                far_.wait(0, tick_ms);
            }
        });
    }

    // A reader thread that answers as a printer.
    void answer_status(const std::string &answers, const std::string &before) override {
        stop_reader();
        stop_ = false;
        reader_ = std::thread([this, answers, before] {
            size_t scanned = 0;
            while (!stop_) {
                far_.wait(POLLIN, 10);
                if (far_.read_now(256).empty()) continue;
                std::string reply = status_reply(far_.recorded(), scanned, answers, before, &scanned);
                if (!reply.empty() && ::write(far_.master(), reply.data(), reply.size()) != ssize_t(reply.size()))
                    fail("answering on " + path());
            }
        });
    }

    Line line() override {
        termios t{};
        if (tcgetattr(far_.terminal(), &t) != 0) fail("tcgetattr " + path());
        Line l;
        l.baud = 0;
        for (const auto &[baud, speed] : speeds)
            if (cfgetospeed(&t) == speed) l.baud = baud;
        switch (t.c_cflag & CSIZE) {
        case CS5: l.bits = 5; break;
        case CS6: l.bits = 6; break;
        case CS7: l.bits = 7; break;
        default: l.bits = 8;
        }
        if (!(t.c_cflag & PARENB)) l.parity = 'N';
        else if (t.c_cflag & CMSPAR) l.parity = t.c_cflag & PARODD ? 'M' : 'S';
        else l.parity = t.c_cflag & PARODD ? 'O' : 'E';
        l.stop = t.c_cflag & CSTOPB ? 2 : 1;
        l.rtscts = t.c_cflag & CRTSCTS;
        l.xon = t.c_iflag & IXON;
        l.xoff = t.c_iflag & IXOFF;
        return l;
    }

    ~Pty() override { stop_reader(); }

private:
    void stop_reader() {
        if (!reader_.joinable()) return;
        stop_ = true;
        reader_.join();
    }
    testsupport::PtyFarEnd far_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

// A USB printer interface on a pseudo-terminal: the port map names it USB001,
// so that the library's interface search lists it and opens it overlapped.
// The far end stalls by stopping the terminal's output, as flow control
// would: the library's writes then wait.
class PtyUsb : public UsbEnd {
public:
    const std::string &path() const { return far_.path(); }

    // Nothing queued either way, nothing recorded, taking bytes.
    void reset() {
        finish();
        tcflow(far_.terminal(), TCOON);
        tcflush(far_.terminal(), TCIOFLUSH);
        far_.read_now();
        far_.forget();
    }
    void send(const std::string &bytes) override { far_.send_readable(bytes, wait_ms); }
    void send_during_next_read(const std::string &bytes, unsigned ms) override {
        late_.push_back(std::thread([this, bytes, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            far_.send(bytes, wait_ms);
        }));
    }
    void silent_next_read() override {}
    void stall() override {
        if (tcflow(far_.terminal(), TCOOFF) != 0) fail("tcflow " + path());
    }
    std::string received(size_t expected) override {
        tcflow(far_.terminal(), TCOON);
        return far_.received(expected, wait_ms);
    }
    std::vector<size_t> requests() override { return {}; }
    // Joins the late senders: the test is over.
    void finish() {
        for (std::thread &t : late_) t.join();
        late_.clear();
    }
    ~PtyUsb() override { finish(); }

private:
    testsupport::PtyFarEnd far_;
    std::vector<std::thread> late_;
};

// Whether the system refuses a read of 4 GiB into a buffer in the program's
// data before it reads: Linux does where the range runs past the top of the
// address space (always on a 32-bit system), and so does qemu-user, which
// checks that the whole range is mapped. Asked of an empty pipe, which
// otherwise answers EAGAIN.
static bool system_checks_read_range() {
    static char probe[64];
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    ssize_t n = ::read(fds[0], probe, 0xFFFFFFFFu);
    int error = errno;
    close(fds[0]);
    close(fds[1]);
    return n < 0 && error == EFAULT;
}

class PtyBinding : public Binding {
public:
    PtyBinding() {
        char dir[] = "/tmp/vorn-contract-XXXXXX";
        if (!mkdtemp(dir)) fail("mkdtemp");
        dir_ = dir;
        for (const char *name : {"COM4", "COM5", "COM6"}) ports_[name] = std::make_unique<Pty>();
        write_map(false);
        // A COM name the map leaves to the default path, which is not there.
        for (int n = 99;; n++) {
            struct stat st;
            if (stat(("/dev/ttyS" + std::to_string(n - 1)).c_str(), &st) != 0) {
                unmapped_ = "COM" + std::to_string(n);
                break;
            }
        }
    }
    // The map as a person would write it: a comment, a blank line, names in
    // either case with or without their colon; USB001 only while a test has
    // the interface (the map is read at each open).
    void write_map(bool with_usb) {
        std::string map = dir_ + "/ports";
        std::ofstream out(map);
        out << "# ports of the contract suite\n\n"
            << "COM4 " << ports_["COM4"]->path() << "\n"
            << "COM5 " << ports_["COM5"]->path() << "\n"
            << "com6: " << ports_["COM6"]->path() << "\n"
            << "COM8 " << dir_ << "/absent\n";
        if (with_usb) out << "USB001 " << usb_.path() << "\n";
        out.close();
        if (!out) fail("writing " + map);
        setenv("VORNUSBCOMM_PORTS", map.c_str(), 1);
    }
    ~PtyBinding() override {
        ports_.clear();
        unlink((dir_ + "/ports").c_str());
        rmdir(dir_.c_str());
    }

    const Traits &traits() const override {
        static const Traits t = [] {
            Traits p{"pty", false, true, false, false, false};
            p.checks_read_buffer_range = system_checks_read_range();
            return p;
        }();
        return t;
    }
    // The backend keeps time-outs with the open handle (each open starts
    // them from zeroes), not with the port: a fresh world is fresh far ends.
    void begin() override {
        write_map(false);
        for (auto &[name, pty] : ports_) pty->reset(Line{});
        descriptors_ = open_descriptors();
    }
    // Once the test closed what it opened, the library holds no descriptor.
    void end() override {
        usb_.finish();
        EXPECT_EQ(open_descriptors(), descriptors_) << "descriptors left open";
    }
    FarEnd &serial(const std::string &name, const Line &initial) override {
        auto it = ports_.find(name);
        if (it == ports_.end()) throw std::invalid_argument("the pty binding has no port " + name);
        it->second->reset(initial);
        return *it->second;
    }
    UsbEnd *usb() override {
        usb_.reset();
        write_map(true);
        return &usb_;
    }
    std::string absent_name() const override { return "COM8"; }
    std::string unmapped_name() const override { return unmapped_; }
    uint64_t now_ms() override { return uint64_t(mono_ms()); }
    std::optional<std::string> last_port_name() override {
        char out[port_name_buffer];
        vorn::last_port_name(out);
        return std::string(out);
    }

private:
    std::string dir_, unmapped_;
    std::map<std::string, std::unique_ptr<Pty>> ports_;
    PtyUsb usb_;
    size_t descriptors_ = 0;
};

} // namespace

Binding &binding() {
    static PtyBinding b;
    return b;
}

} // namespace vorn::contract
