// vprinter: a virtual ESC/POS receipt printer on a pseudo-terminal.
//
//   vprinter --dir OUT [--http PORT] [--tcp PORT | --listen ADDR:PORT] [--paper 58|80] [--no-text]
//            [--kanji gb18030|shift-jis|big5|ks-c-5601] [--font FILE] [--bold-font FILE] [--cjk-font FILE]
//
// --kanji: the encoding of Kanji mode's two-byte text, drawn from the CJK
// font (placeholders without it).
//
// OUT/pty      the terminal side's path (link it as a COM port)
// OUT/tcp      with --tcp or --listen: where it takes raw TCP print jobs,
//              "ADDR:PORT" (--tcp PORT listens on 127.0.0.1; PORT 0: a free
//              port). One connection at a time, as a printer's port 9100; the
//              next waits in the queue until it ends. Answers and automatic
//              status go back where the bytes that asked came from.
// OUT/control  a FIFO taking lines: offline on|off, paper out|near|ok,
//              cover open|closed, silent on|off
// OUT/events.log  one line per command, state change, answer and receipt
// OUT/receipt-NNN.png  each receipt, cut to cut, at 576 dots across (384 on 58 mm paper)
// OUT/receipt-NNN.txt  the same receipt as text
// OUT/http     with --http: the live view's address (PORT 0: a free port)
// OUT/ready    written once it listens; removed when it stops
//
// Each receipt is also written as text to standard output. SIGTERM or
// SIGINT stops it after rendering whatever is pending.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "control.h"
#include "decoder.h"
#include "live_view.h"
#include "render.h"
#include "tcp_port.h"

using namespace vprinter;

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char c = 1;
    ssize_t ignored = write(signal_pipe[1], &c, 1);
    (void)ignored;
}

bool write_atomic(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "vprinter: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

class Printer {
public:
    Printer(const PrinterModel &model, std::string dir, PictureRenderer &renderer, bool show_text, int master,
            FILE *log)
        : dir_(std::move(dir)), renderer_(renderer), show_text_(show_text), master_(master), log_(log),
          decoder_(model) {
        decoder_.measure_symbols_with(symbol_size);
    }

    // Bytes from the terminal (tcp false) or the network connection; the
    // answers go back the same way.
    void received(const uint8_t *data, size_t n, bool tcp = false) {
        reply_tcp_ = tcp;
        decoder_.feed(data, n);
        pump();
    }

    void serve_network(TcpPort *tcp) { tcp_ = tcp; }

    // A line from the control FIFO.
    void control(const std::string &line) {
        log("control " + line);
        std::string reason;
        if (auto c = parse_control(line, &reason)) {
            apply_control(*c, decoder_);
        } else {
            log("control-error unknown: " + line);
            std::fprintf(stderr, "vprinter: %s\n", reason.c_str());
        }
        pump();
        publish();
    }

    // The live view, told of each state change and receipt.
    void show_in(LiveView *view) {
        view_ = view;
        publish();
    }

    void finish() {
        Receipt pending = decoder_.take_pending();
        pump();
        if (!pending.blocks.empty()) render(pending);
    }

    // A line of the log; flushed unless more follow at once (a write's events, flushed together).
    void log(const std::string &line, bool flush = true) {
        std::fprintf(log_, "%s\n", line.c_str());
        if (flush) std::fflush(log_);
    }

private:
    void pump() {
        std::vector<std::string> events = decoder_.take_events();
        for (const std::string &e : events) log(e, false);
        if (!events.empty()) std::fflush(log_);
        std::vector<uint8_t> out = decoder_.take_output();
        size_t done = 0;
        if (reply_tcp_ && tcp_) {  // owed to the network client: to it while it is there, else to no one
            done = tcp_->connected() ? tcp_->send(out.data(), out.size()) : 0;
            if (done < out.size()) log("answer-dropped " + std::to_string(out.size() - done) + " bytes");
            done = out.size();
        }
        while (done < out.size()) {
            ssize_t w = write(master_, out.data() + done, out.size() - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            // Nobody reads the terminal side and its queue is full.
            log("answer-dropped " + std::to_string(out.size() - done) + " bytes");
            break;
        }
        for (Receipt &r : decoder_.take_receipts()) render(r);
    }

    void render(const Receipt &r) {
        char name[32];
        std::snprintf(name, sizeof name, "receipt-%03d.png", ++count_);
        std::string error;
        std::vector<std::string> warnings;
        Canvas &c = canvas_;  // reused: a receipt's picture allocates nothing new
        renderer_.draw(r, c, &warnings);
        bool ok = write_png_file(c, dir_ + "/" + name, &error);
        for (const std::string &w : warnings) log("render-warning " + w);
        if (!ok) log("render-error " + error);
        log("receipt " + std::to_string(count_) + " cut=" + (r.cut.empty() ? "none" : r.cut) +
            " blocks=" + std::to_string(r.blocks.size()) + " png=" + name + " size=" + std::to_string(c.width) + "x" +
            std::to_string(c.height));
        std::ostringstream text;
        render_text(r, text, false);
        std::string text_name = "receipt-" + receipt_number(count_) + ".txt";
        if (!write_atomic(dir_ + "/" + text_name, text.str())) log("render-error cannot write " + text_name);
        if (show_text_) {
            std::cout << "receipt " << count_ << ": " << dir_ << "/" << name << "\n";
            render_text(r, std::cout, isatty(STDOUT_FILENO));
            std::cout.flush();
        }
        publish();
    }

    void publish() {
        if (!view_) return;
        ViewStatus s;
        s.state = decoder_.state();
        s.silent = decoder_.silent();
        s.reports_offline = (decoder_.status_byte(1) & 0x08) != 0;
        s.receipts = count_;
        view_->publish(s);
    }

    std::string dir_;
    PictureRenderer &renderer_;
    bool show_text_;
    int master_;
    FILE *log_;
    Decoder decoder_;
    int count_ = 0;
    LiveView *view_ = nullptr;
    Canvas canvas_;
    TcpPort *tcp_ = nullptr;
    bool reply_tcp_ = false;
};

constexpr size_t MAX_CONTROL_LINE = 4096;

// A TCP port, 0 for any free one; -1 when s is not one.
int parse_port(const char *s) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    return *s && !*end && errno == 0 && v >= 0 && v <= 65535 ? static_cast<int>(v) : -1;
}

// --paper: the print width of 80 or 58 mm paper.
bool paper_from(const std::string &s, int *dots) {
    if (s == "80") *dots = PAPER_WIDTH_DOTS;
    else if (s == "58") *dots = PAPER_58_WIDTH_DOTS;
    else return false;
    return true;
}

const char *const USAGE =
    "usage: vprinter --dir OUT [--http PORT] [--tcp PORT | --listen ADDR:PORT] [--paper 58|80] [--no-text]\n"
    "                [--kanji gb18030|shift-jis|big5|ks-c-5601] [--font FILE] [--bold-font FILE] [--cjk-font FILE]\n";

struct Options {
    std::string dir, font = VPRINTER_FONT, bold_font = VPRINTER_BOLD_FONT, cjk_font = VPRINTER_CJK_FONT;
    bool show_text = true;
    int http_port = -1;       // no live view
    std::string listen_host;  // where raw TCP is taken ("" for none) and its port
    int listen_port = 0;
    PrinterModel model;
};

// The command line; exits with the usage for --help or a bad one.
Options parse_options(int argc, char **argv) {
    Options o;
    bool usage_error = false;
    for (int i = 1; i < argc && !usage_error; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (a == "--dir" && i + 1 < argc) o.dir = argv[++i];
        else if (a == "--http" && i + 1 < argc) usage_error = (o.http_port = parse_port(argv[++i])) < 0;
        else if (a == "--tcp" && i + 1 < argc && o.listen_host.empty()) {
            o.listen_port = parse_port(argv[++i]);
            usage_error = o.listen_port < 0;
            o.listen_host = "127.0.0.1";
        } else if (a == "--listen" && i + 1 < argc && o.listen_host.empty()) {
            usage_error = !parse_listen_address(argv[++i], &o.listen_host, &o.listen_port);
        } else if (a == "--paper" && i + 1 < argc) usage_error = !paper_from(argv[++i], &o.model.paper_width);
        else if (a == "--kanji" && i + 1 < argc) usage_error = !kanji_from(argv[++i], &o.model.kanji);
        else if (a == "--font" && i + 1 < argc) o.font = argv[++i];
        else if (a == "--cjk-font" && i + 1 < argc) o.cjk_font = argv[++i];
        else if (a == "--bold-font" && i + 1 < argc) o.bold_font = argv[++i];
        else if (a == "--no-text") o.show_text = false;
        else usage_error = true;
    }
    if (usage_error || o.dir.empty()) {
        std::fputs(USAGE, stderr);
        std::exit(2);
    }
    return o;
}

// The pseudo-terminal. The master side stays open throughout, and so does
// one descriptor on the terminal side: the line settings survive Wine
// opening and closing it, and the master never sees a hang-up.
struct Terminal {
    int master = -1, terminal = -1;
    std::string path;
};

Terminal open_terminal() {
    Terminal t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) fail("cannot open a pseudo-terminal");
    t.path = ptsname(t.master);
    t.terminal = open(t.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.terminal < 0) fail("cannot open " + t.path);
    termios line{};
    if (tcgetattr(t.terminal, &line) != 0) fail("tcgetattr");
    cfmakeraw(&line);
    if (tcsetattr(t.terminal, TCSANOW, &line) != 0) fail("tcsetattr");
    fcntl(t.master, F_SETFL, fcntl(t.master, F_GETFL) | O_NONBLOCK);
    return t;
}

// The control FIFO, opened for reading and writing: it never reports
// end-of-file between writers.
int open_control_fifo(const std::string &path) {
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) fail("cannot make " + path);
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + path);
    return fd;
}

// SIGTERM and SIGINT write to signal_pipe, which the loop polls.
void catch_signals() {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Complete lines of the control FIFO's text go to the printer; a line
// longer than MAX_CONTROL_LINE is dropped.
void control_lines(std::string &text, Printer &printer) {
    for (size_t nl; (nl = text.find('\n')) != std::string::npos;) {
        std::string line = text.substr(0, nl);
        text.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) printer.control(line);
    }
    if (text.size() > MAX_CONTROL_LINE) {
        printer.log("control-error line too long");
        text.clear();
    }
}

// Until a signal: bytes from the terminal and from the TCP connection to the
// printer (a connection taken when none stands), control lines from the FIFO
// and the live view.
void run(const Terminal &t, int control, LiveView *view, TcpPort *tcp, Printer &printer) {
    std::string control_text;
    uint8_t buf[65536];
    for (;;) {
        pollfd fds[5] = {{t.master, POLLIN, 0},
                         {control, POLLIN, 0},
                         {signal_pipe[0], POLLIN, 0},
                         {view ? view->control_fd() : -1, POLLIN, 0},
                         {tcp ? tcp->poll_fd() : -1, POLLIN, 0}};
        if (poll(fds, 5, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (fds[2].revents) return;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(t.master, buf, sizeof buf);
            if (n > 0) printer.received(buf, static_cast<size_t>(n));
            // EIO: no one has the terminal side open; not while we hold it, but harmless.
            else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) fail("read " + t.path);
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = read(control, buf, sizeof buf);
            if (n > 0) control_text.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
            control_lines(control_text, printer);
        }
        if (fds[3].revents & POLLIN) view->run_controls([&](const std::string &line) { printer.control(line); });
        if (fds[4].revents && !tcp->connected()) {
            if (tcp->accept()) printer.log("tcp connected");
        } else if (fds[4].revents) {
            long n = tcp->receive(buf, sizeof buf);
            if (n > 0) printer.received(buf, static_cast<size_t>(n), true);
            else if (n == 0) printer.log("tcp closed");
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse_options(argc, argv);
    if (mkdir(o.dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + o.dir);

    std::unique_ptr<PictureRenderer> renderer;
    try {
        renderer = std::make_unique<PictureRenderer>(o.font, o.bold_font, o.cjk_font);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vprinter: %s (install fonts-dejavu-core and fonts-wqy-zenhei, or give the font)\n",
                     e.what());
        return 1;
    }

    Terminal t = open_terminal();
    int control = open_control_fifo(o.dir + "/control");
    FILE *log = std::fopen((o.dir + "/events.log").c_str(), "w");
    if (!log) fail("cannot create " + o.dir + "/events.log");
    catch_signals();

    Printer printer(o.model, o.dir, *renderer, o.show_text, t.master, log);
    LiveView view(o.dir);
    std::string http_path = o.dir + "/http";
    unlink(http_path.c_str());
    if (o.http_port >= 0) {
        std::string error;
        if (!view.start(o.http_port, &error)) {
            std::fprintf(stderr, "vprinter: %s\n", error.c_str());
            return 1;
        }
        std::string url = "http://127.0.0.1:" + std::to_string(view.port()) + "/";
        if (!write_atomic(http_path, url + "\n")) fail("cannot write " + http_path);
        printer.show_in(&view);
        printer.log("http " + url);
    }
    TcpPort tcp;
    std::string tcp_path = o.dir + "/tcp";
    unlink(tcp_path.c_str());
    if (!o.listen_host.empty()) {
        std::string error;
        if (!tcp.listen(o.listen_host, o.listen_port, &error)) {
            std::fprintf(stderr, "vprinter: %s\n", error.c_str());
            return 1;
        }
        if (!write_atomic(tcp_path, tcp.address() + "\n")) fail("cannot write " + tcp_path);
        printer.serve_network(&tcp);
        printer.log("tcp " + tcp.address());
    }
    if (!write_atomic(o.dir + "/pty", t.path + "\n")) fail("cannot write " + o.dir + "/pty");
    printer.log("ready pty=" + t.path);
    if (!write_atomic(o.dir + "/ready", std::to_string(getpid()) + "\n")) fail("cannot write " + o.dir + "/ready");

    run(t, control, o.http_port >= 0 ? &view : nullptr, o.listen_host.empty() ? nullptr : &tcp, printer);

    printer.finish();
    view.stop();
    printer.log("stopped");
    unlink((o.dir + "/ready").c_str());
    unlink(http_path.c_str());
    unlink(tcp_path.c_str());
    std::fclose(log);
    close(control);
    close(t.terminal);
    close(t.master);
    return 0;
}
