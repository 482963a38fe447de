// How fast the virtual printer decodes and renders against the line that
// feeds it: a 1 MiB job of receipts (text, a raster logo, a QR code and a
// barcode each) is decoded and each receipt drawn, written as PNG and as
// text, and the time compared with the 11.5 KB/s of a 115200-baud line.
//
//   decode_render_bench [--self-check] [pairs]
//
// Pairs alternate the whole job with decoding alone (bench/paired.h): the
// ratio tells the rendering's share. The line-speed factor is given as the
// median and spread of the job's runs. --self-check also compares the job
// with itself made 5% slower and fails when the median does not move by at
// least half of that.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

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
    std::string r = "\x1b@\x1b" "a\x01";
    int w = 384 / 8, h = 96;  // a logo 384 x 96 dots
    r += "\x1dv0" + std::string(1, '\0') + u16(w) + u16(h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) r += static_cast<char>(((x + y) % 7) ? 0x5A ^ y : 0xFF);
    r += "\x1d!\x11SHOP " + std::to_string(n) + "\n\x1d!\x00\x1b" "a\x00"s;
    for (int i = 0; i < 30; i++) {
        std::string item = std::to_string(i + 1) + " x Item number " + std::to_string(i * 7 + n);
        r += item + std::string(40 - item.size(), ' ') + "\x1b$" + u16(480) + std::to_string(i) + ".95\n";
    }
    r += "\x1b" "E\x01TOTAL\x1b$" + u16(456) + "123.45\n\x1b" "E\x00\x1b" "a\x01"s;
    std::string qr = "https://example.com/r/" + std::to_string(n);
    r += "\x1d(k" + u16(static_cast<int>(qr.size()) + 3) + "\x31\x50\x30" + qr + "\x1d(k" + u16(3) + "\x31\x51\x30";
    r += "\x1dH\x02\x1dkI\x0a{BR-" + std::to_string(100000 + n) + "\n\x1d" "V\x42\x10";
    return r;
}

std::string job() {
    std::string j;
    for (int n = 0; j.size() < JOB_BYTES; n++) j += receipt(n);
    return j.substr(0, JOB_BYTES);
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
                if (!write_png_file(renderer.draw(r), "/dev/null", &error)) std::fprintf(stderr, "%s\n", error.c_str());
                std::ostringstream text;
                render_text(r, text, false);
            }
        }
        bench::stretch(t0, stretch);
        return bench::ns_since(t0);
    };

    std::vector<double> job_ns;
    bench::Comparison c = bench::compare(pairs, 1, 1,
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
        bench::Comparison plain = bench::compare(pairs, 1, 1, [&] { return whole(0); }, [&] { return whole(0); });
        bench::Comparison slowed = bench::compare(pairs, 1, 1, [&] { return whole(0); }, [&] { return whole(fraction); });
        bench::print_shift("vprinter self-check", "whole", plain, slowed, fraction);
        if (plain.ratio.median / slowed.ratio.median - 1.0 < fraction / 2) {
            std::printf("vprinter self-check FAILED: a %.0f%% slower side was not seen\n", 100 * fraction);
            return 1;
        }
    }
    return 0;
}
