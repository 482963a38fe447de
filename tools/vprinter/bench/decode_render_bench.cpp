// How fast the virtual printer decodes and renders against the line that
// feeds it: a 1 MiB job of receipts (text, a raster logo, a QR code and a
// barcode each) is decoded and each receipt drawn, written as PNG and as
// text, and the time compared with the 11.5 KB/s of a 115200-baud line.
//
//   decode_render_bench [--self-check] [pairs]
//
// Pairs alternate the whole job with decoding alone (bench/paired.h): the
// ratio tells the rendering's share. The line-speed factor is given as the
// median and spread of the job's runs.
//
// Then the realistic job: the example receipt 800 times (1 MiB) through the
// printer program on its pseudo-terminal, end to end (written to the
// terminal until its last receipt's text file is there), paired with the
// same work in this process (decode, draw, PNG and text files, the log).
// The goal: at least 150x the line end to end, at most 1.1x the time of
// the in-process side.
//
// VPRINTER_BENCH_PROGRAM names another build of the program for the
// realistic job (to compare with an earlier one). --self-check compares each job with itself made 5% slower and fails when
// the median does not move by at least half of that.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "bench/paired.h"
#include "decoder.h"
#include "render.h"

using namespace vprinter;
namespace bench = vorn::bench;
using namespace std::string_literals;

namespace {

constexpr double LINE_BYTES_PER_S = 115200.0 / 10.0;  // 8 data bits, a start and a stop bit
constexpr size_t JOB_BYTES = 1u << 20;

std::string u16(int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

std::string receipt(int n) {
    std::string r = "\x1b@\x1b"
                    "a\x01";
    int w = 384 / 8, h = 96;  // a logo 384 x 96 dots
    r += "\x1dv0" + std::string(1, '\0') + u16(w) + u16(h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) r += static_cast<char>(((x + y) % 7) ? 0x5A ^ y : 0xFF);
    r += "\x1d!\x11SHOP " + std::to_string(n) +
         "\n\x1d!\x00\x1b"
         "a\x00"s;
    for (int i = 0; i < 30; i++) {
        std::string item = std::to_string(i + 1) + " x Item number " + std::to_string(i * 7 + n);
        r += item + std::string(40 - item.size(), ' ') + "\x1b$" + u16(480) + std::to_string(i) + ".95\n";
    }
    r += "\x1b"
         "E\x01TOTAL\x1b$" +
         u16(456) +
         "123.45\n\x1b"
         "E\x00\x1b"
         "a\x01"s;
    std::string qr = "https://example.com/r/" + std::to_string(n);
    r += "\x1d(k" + u16(static_cast<int>(qr.size()) + 3) + "\x31\x50\x30" + qr + "\x1d(k" + u16(3) + "\x31\x51\x30";
    r += "\x1dH\x02\x1dkI\x0a{BR-" + std::to_string(100000 + n) +
         "\n\x1d"
         "V\x42\x10";
    return r;
}

std::string job() {
    std::string j;
    for (int n = 0; j.size() < JOB_BYTES; n++) j += receipt(n);
    return j.substr(0, JOB_BYTES);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

std::string receipt_name(const std::string &dir, int n, const char *ext) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "/receipt-%03d.%s", n, ext);
    return dir + buf;
}

// The printer program on its pseudo-terminal, fed from this process.
class Program {
public:
    explicit Program(const std::string &dir) : dir_(dir) {
        pid_ = fork();
        if (pid_ == 0) {
            const char *other = std::getenv("VPRINTER_BENCH_PROGRAM");  // another build's, to compare with
            const char *program = other && *other ? other : VPRINTER_PROGRAM;
            execl(program, program, "--dir", dir.c_str(), "--no-text", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000 && !exists(dir + "/ready"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string pty = slurp(dir + "/pty");
        while (!pty.empty() && pty.back() == '\n') pty.pop_back();
        fd_ = open(pty.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) {
            std::fprintf(stderr, "vprinter did not start\n");
            std::exit(1);
        }
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Program() {
        close(fd_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // Writes the job and waits for its last receipt's text file: ns.
    double print(const std::string &job, int receipts, double stretch) {
        auto t0 = bench::Clock::now();
        for (size_t at = 0; at < job.size();) {
            ssize_t w = write(fd_, job.data() + at, job.size() - at);
            if (w > 0) at += static_cast<size_t>(w);
            else if (errno != EINTR) std::exit(1);
        }
        done_ += receipts;
        std::string last = receipt_name(dir_, done_, "txt");
        while (!exists(last)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        bench::stretch(t0, stretch);
        return bench::ns_since(t0);
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int done_ = 0;
};

// The program's work in this process: decode the job as the terminal
// delivers it, draw each receipt into one canvas, write its PNG and text
// files and log the events.
double in_process(PictureRenderer &renderer, const std::string &job, const std::string &dir, int *count,
                  double stretch) {
    auto t0 = bench::Clock::now();
    Decoder d;
    d.measure_symbols_with(symbol_size);
    static Canvas canvas;
    FILE *log = std::fopen((dir + "/events.log").c_str(), "a");
    for (size_t at = 0; at < job.size(); at += 4096) {
        d.feed(std::string_view(job).substr(at, 4096));
        for (const std::string &e : d.take_events()) std::fprintf(log, "%s\n", e.c_str());
        std::fflush(log);
        for (const Receipt &r : d.take_receipts()) {
            std::string error;
            renderer.draw(r, canvas);
            ++*count;
            if (!write_png_file(canvas, receipt_name(dir, *count, "png"), &error))
                std::fprintf(stderr, "%s\n", error.c_str());
            std::fprintf(log, "receipt %d\n", *count);
            std::fflush(log);
            std::ostringstream text;
            render_text(r, text, false);
            std::string tmp = receipt_name(dir, *count, "txt") + ".tmp";
            FILE *f = std::fopen(tmp.c_str(), "w");
            std::fputs(text.str().c_str(), f);
            std::fclose(f);
            std::rename(tmp.c_str(), receipt_name(dir, *count, "txt").c_str());
        }
    }
    std::fclose(log);
    bench::stretch(t0, stretch);
    return bench::ns_since(t0);
}

std::string scratch(const char *name) {
    std::string tmpl = std::string("/tmp/vprinter-bench-") + name + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) std::exit(1);
    return tmpl;
}

// The realistic job: the process against this process, pair by pair. False
// when the self-check did not see a 5% slower side.
bool realistic(PictureRenderer &renderer, int pairs, bool self_check) {
    const std::string one = slurp(VPRINTER_EXAMPLE);
    const int receipts = 800;
    std::string job;
    for (int i = 0; i < receipts; i++) job += one;
    std::string program_dir = scratch("program"), local_dir = scratch("local");
    Program program(program_dir + "/out");
    int local_count = 0;
    std::vector<double> program_ns;
    auto process_side = [&](double stretch) {
        double t = program.print(job, receipts, stretch);
        program_ns.push_back(t);
        return t;
    };
    auto local_side = [&](double stretch) { return in_process(renderer, job, local_dir, &local_count, stretch); };
    bench::Comparison c = bench::compare(
        pairs, 1, 1, [&] { return process_side(0); }, [&] { return local_side(0); });
    program_ns.erase(program_ns.begin());  // the warm-up pair's
    std::vector<double> factors;
    double line_ns = job.size() / LINE_BYTES_PER_S * 1e9;
    for (double t : program_ns) factors.push_back(line_ns / t);
    bench::Spread f = bench::spread_of(factors);
    std::printf("vprinter realistic job: the example receipt %d times (%zu bytes) through the program end to end: "
                "%.1fx the speed of a 115200-baud line (median of %zu runs, IQR %.1f..%.1f, min..max %.1f..%.1f; "
                "goal at least 150x)\n",
                receipts, job.size(), f.median, f.count, f.q1, f.q3, f.min, f.max);
    bench::print("vprinter realistic job, program vs in-process (goal at most 1.1)", "program", "in-process", c, 1e6,
                 "ms");
    bool seen = true;
    if (self_check) {
        const double fraction = 0.05;
        bench::Comparison plain = bench::compare(
            pairs, 1, 1, [&] { return local_side(0); }, [&] { return local_side(0); });
        bench::Comparison slowed = bench::compare(
            pairs, 1, 1, [&] { return local_side(0); }, [&] { return local_side(fraction); });
        bench::print_shift("vprinter realistic self-check", "in-process", plain, slowed, fraction);
        seen = plain.ratio.median / slowed.ratio.median - 1.0 >= fraction / 2;
        if (!seen)
            std::printf("vprinter realistic self-check FAILED: a %.0f%% slower side was not seen\n", 100 * fraction);
    }
    std::system(("rm -rf '" + program_dir + "' '" + local_dir + "'").c_str());
    return seen;
}

}  // namespace

int main(int argc, char **argv) {
    bool self_check = argc > 1 && std::strcmp(argv[1], "--self-check") == 0;
    int pairs = argc > 1 + self_check ? std::atoi(argv[1 + self_check]) : 9;
    PictureRenderer renderer(VPRINTER_FONT, VPRINTER_BOLD_FONT);
    const std::string bytes = job();
    size_t receipts = 0;

    auto decode_only = [&] {
        auto t0 = bench::Clock::now();
        Decoder d;
        for (size_t at = 0; at < bytes.size(); at += 4096) d.feed(std::string_view(bytes).substr(at, 4096));
        receipts = d.take_receipts().size();
        d.take_events();
        return bench::ns_since(t0);
    };
    auto whole = [&](double stretch) {
        auto t0 = bench::Clock::now();
        Decoder d;
        for (size_t at = 0; at < bytes.size(); at += 4096) {
            d.feed(std::string_view(bytes).substr(at, 4096));
            d.take_events();
            for (const Receipt &r : d.take_receipts()) {
                std::string error;
                static Canvas canvas;  // as the program draws: into one canvas
                renderer.draw(r, canvas);
                if (!write_png_file(canvas, "/dev/null", &error)) std::fprintf(stderr, "%s\n", error.c_str());
                std::ostringstream text;
                render_text(r, text, false);
            }
        }
        bench::stretch(t0, stretch);
        return bench::ns_since(t0);
    };

    std::vector<double> job_ns;
    bench::Comparison c = bench::compare(
        pairs, 1, 1,
        [&] {
            double t = whole(0);
            job_ns.push_back(t);
            return t;
        },
        decode_only);
    job_ns.erase(job_ns.begin());  // the warm-up pair's
    std::vector<double> factors;
    double line_ns = JOB_BYTES / LINE_BYTES_PER_S * 1e9;
    for (double t : job_ns) factors.push_back(line_ns / t);
    bench::Spread f = bench::spread_of(factors);
    std::printf("vprinter: 1 MiB job, %zu receipts: decode and render %.1fx the speed of a 115200-baud line "
                "(median of %zu runs, IQR %.1f..%.1f, min..max %.1f..%.1f)\n",
                receipts, f.median, f.count, f.q1, f.q3, f.min, f.max);
    bench::print("vprinter decode+render vs decode", "whole", "decode", c, 1e6, "ms");

    if (self_check) {
        const double fraction = 0.05;
        bench::Comparison plain = bench::compare(
            pairs, 1, 1, [&] { return whole(0); }, [&] { return whole(0); });
        bench::Comparison slowed = bench::compare(
            pairs, 1, 1, [&] { return whole(0); }, [&] { return whole(fraction); });
        bench::print_shift("vprinter self-check", "whole", plain, slowed, fraction);
        if (plain.ratio.median / slowed.ratio.median - 1.0 < fraction / 2) {
            std::printf("vprinter self-check FAILED: a %.0f%% slower side was not seen\n", 100 * fraction);
            return 1;
        }
    }
    return realistic(renderer, pairs, self_check) ? 0 : 1;
}
