// The graphics commands: ESC * column bit images, GS v 0 raster images,
// GS ( L / GS 8 L graphics (the print buffer, NV and download graphics by
// key) and GS * / GS / (the downloaded bit image).
#include "decoder.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

namespace {

// Rows of ceil(width / 8) bytes, the leftmost dot in the high bit; ORed into img.
void or_raster(Image &img, const uint8_t *d, int width, int height) {
    size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
    for (int y = 0; y < height && y < img.height; y++)
        for (int x = 0; x < width && x < img.width; x++)
            if (d[y * row_bytes + x / 8] & (0x80 >> (x % 8))) img.dots[static_cast<size_t>(y) * img.width + x] = 1;
}

// The image magnified; none (width 0) when it would hold more dots than a receipt may.
Image magnified(const Image &src, int xs, int ys) {
    if (static_cast<size_t>(src.width) * xs * src.height * ys > MAX_RECEIPT_DOTS) return Image{};
    if (xs == 1 && ys == 1) return src;
    Image img = blank(src.width * xs, src.height * ys);
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            img.dots[static_cast<size_t>(y) * img.width + x] =
                src.dots[static_cast<size_t>(y / ys) * src.width + x / xs];
    return img;
}

std::string key_name(uint8_t kc1, uint8_t kc2) {
    std::string s = "\"";
    s += static_cast<char>(kc1);
    s += static_cast<char>(kc2);
    return s + "\"";
}

}  // namespace

// ESC * m nL nH: one strip of column-ordered bit image, 8 or 24 dots tall,
// drawn at this printer's 203 dpi (8-dot modes stretch each dot over 3 rows,
// single density doubles each column).
size_t Decoder::step_bit_image(const uint8_t *p, size_t n) {
    NEED(5);
    int m = p[2];
    size_t columns = u16(p + 3);
    if (m != 0 && m != 1 && m != 32 && m != 33) {
        unknown("ESC * " + hex(p + 2, 1) + " (bad mode)", 5, false);
        return 5;
    }
    size_t per_column = m < 32 ? 1 : 3;
    size_t total = 5 + columns * per_column;
    NEED(total);
    int xscale = (m == 0 || m == 32) ? 2 : 1;
    int yscale = m < 32 ? 3 : 1;
    Image strip = blank(static_cast<int>(columns), static_cast<int>(per_column) * 8);
    or_columns(strip, p + 5, strip.width, strip.height);
    Image img = magnified(strip, xscale, yscale);
    event(format("image %ldx%ld (ESC *)", img.width, img.height));
    place(std::move(img));
    layout_.strip_printed(strip.height * yscale);
    return total;
}

// GS v 0 m xL xH yL yH d...: a raster image, x bytes (8 dots each) by y rows.
size_t Decoder::step_raster(const uint8_t *p, size_t n) {
    NEED(8);
    int m = digit_arg(p[3]);
    size_t xbytes = u16(p + 4), rows = u16(p + 6);
    uint64_t total = 8 + uint64_t(xbytes) * rows;
    if (m > 3 || total > MAX_BUFFERED_COMMAND) {
        unknown("GS v 0 " + hex(p + 3, 5) + (m > 3 ? " (bad mode)" : " (image too large)"), static_cast<size_t>(total),
                true);
        return skip_long(total, n);
    }
    NEED(total);
    Image raw = blank(static_cast<int>(xbytes * 8), static_cast<int>(rows));
    or_raster(raw, p + 8, raw.width, raw.height);
    Image img = magnified(raw, (m & 1) ? 2 : 1, (m & 2) ? 2 : 1);
    if (img.width == 0) {
        event("image not printed (GS v 0): more dots than a receipt holds");
        return static_cast<size_t>(total);
    }
    event(format("image %ldx%ld", img.width, img.height));
    place(std::move(img));
    return static_cast<size_t>(total);
}

// GS * x y d...: defines the downloaded bit image, x * 8 dots wide and
// y * 8 tall, in columns of y bytes. ESC @ clears it.
size_t Decoder::step_download_image(const uint8_t *p, size_t n) {
    NEED(4);
    int x = p[2], y = p[3];
    size_t total = 4 + static_cast<size_t>(x) * y * 8;
    if (x == 0 || y == 0 || y > 48 || x * y > 1536) {
        unknown(format("GS * %ld %ld (bad size)", x, y), total, true);
        return skip_long(total, n);
    }
    NEED(total);
    download_image_ = blank(x * 8, y * 8);
    or_columns(download_image_, p + 4, x * 8, y * 8);
    event(format("GS * downloaded image %ldx%ld defined", x * 8, y * 8));
    return total;
}

void Decoder::print_graphic(const Image &graphic, int xscale, int yscale, const std::string &what) {
    Image img = magnified(graphic, xscale, yscale);
    if (img.width == 0) {
        event("image not printed (" + what + "): more dots than a receipt holds");
        return;
    }
    event(format("image %ldx%ld", img.width, img.height) + " (" + what + ")");
    place(std::move(img));
}

// GS ( L pL pH m fn ... and GS 8 L p1 p2 p3 p4 m fn ...: the graphics
// functions, of which length bytes follow the header.
size_t Decoder::step_graphics(const uint8_t *p, size_t n, size_t header, uint64_t length) {
    std::string command = header == 5 ? "GS ( L" : "GS 8 L";
    uint64_t total = header + length;
    if (total > MAX_BUFFERED_COMMAND) {
        unknown(command + " (graphics too large)", static_cast<size_t>(total), true);
        return skip_long(total, n);
    }
    NEED(total);
    if (length < 2 || p[header] != 48) {
        unknown(command + " (bad parameters)", static_cast<size_t>(total), true);
        return static_cast<size_t>(total);
    }
    graphics_function(p + header, static_cast<size_t>(length), command);
    return static_cast<size_t>(total);
}

void Decoder::graphics_function(const uint8_t *arg, size_t args, const std::string &command) {
    int fn = arg[1];
    std::string name = command + format(" function %ld", fn);
    auto bad = [&](const char *why) { unknown(name + " (" + why + ")", args, true); };
    switch (fn) {
    case 48:
    case 51:
    case 52:
    case 64:
    case 80: graphics_request(fn, name); return;
    case 49: event(name + " (reference dot density) ignored"); return;
    case 50:
        if (buffer_graphic_.width == 0) {
            bad("print with no graphics stored");
            return;
        }
        print_graphic(buffer_graphic_, buffer_scale_x_, buffer_scale_y_, name);
        buffer_graphic_ = Image{};
        return;
    case 112:
    case 113: {  // m fn a bx by c xL xH yL yH d...
        if (args < 10) return bad("too short");
        int a = arg[2], bx = arg[3], by = arg[4], c = arg[5], x = u16(arg + 6), y = u16(arg + 8);
        size_t k = fn == 112 ? (static_cast<size_t>(x) + 7) / 8 * y : static_cast<size_t>(x) * ((y + 7) / 8);
        if ((a != 48 && a != 52) || bx < 1 || bx > 2 || by < 1 || by > 2 || c < 49 || c > 52 || x == 0 || y == 0)
            return bad("bad parameters");
        if (args < 10 + k) return bad("data shorter than its size");
        if (buffer_graphic_.width != x || buffer_graphic_.height != y) buffer_graphic_ = blank(x, y);
        if (fn == 112) or_raster(buffer_graphic_, arg + 10, x, y);
        else or_columns(buffer_graphic_, arg + 10, x, y);
        buffer_scale_x_ = bx;
        buffer_scale_y_ = by;
        event(name + format(" stored %ldx%ld", x, y) +
              (c != 49 ? format(" (colour %ld printed in black)", c - 48) : ""));
        return;
    }
    case 65:
    case 81:
        if (args < 5 || arg[2] != 'C' || arg[3] != 'L' || arg[4] != 'R') return bad("bad parameters");
        for (auto &kept : fn == 65 ? nv_graphics_ : download_graphics_) graphics_dots_ -= kept.second.dots.size();
        (fn == 65 ? nv_graphics_ : download_graphics_).clear();
        event(name + (fn == 65 ? " deleted all NV graphics" : " deleted all download graphics"));
        return;
    case 66:
    case 82: {
        if (args < 4) return bad("too short");
        auto &table = fn == 66 ? nv_graphics_ : download_graphics_;
        auto it = table.find(static_cast<uint16_t>(arg[2] << 8 | arg[3]));
        if (it != table.end()) {
            graphics_dots_ -= it->second.dots.size();
            table.erase(it);
        }
        event(name + " deleted " + key_name(arg[2], arg[3]));
        return;
    }
    case 67:
    case 68:
    case 83:
    case 84: define_graphic(fn, arg, args, name); return;
    case 69:
    case 85: {  // m fn kc1 kc2 x y
        if (args < 6) return bad("too short");
        auto &table = fn == 69 ? nv_graphics_ : download_graphics_;
        auto it = table.find(static_cast<uint16_t>(arg[2] << 8 | arg[3]));
        if (it == table.end()) return bad(("no graphic " + key_name(arg[2], arg[3])).c_str());
        int xs = arg[4], ys = arg[5];
        if (xs < 1 || xs > 2 || ys < 1 || ys > 2) return bad("bad scale");
        print_graphic(it->second, xs, ys, name + " " + key_name(arg[2], arg[3]));
        return;
    }
    default: bad("not supported");
    }
}

// m fn a kc1 kc2 b xL xH yL yH [c d...] x b: a graphic of b colours kept
// under its key (two bytes 32..126) in the NV (67, 68) or download (83, 84)
// table; 68 and 84 give it in columns.
void Decoder::define_graphic(int fn, const uint8_t *arg, size_t args, const std::string &name) {
    auto bad = [&](const char *why) { unknown(name + " (" + why + ")", args, true); };
    if (args < 10) return bad("too short");
    int a = arg[2], kc1 = arg[3], kc2 = arg[4], colours = arg[5], x = u16(arg + 6), y = u16(arg + 8);
    bool columns = fn == 68 || fn == 84;
    if ((a != 48 && a != 52) || kc1 < 32 || kc1 > 126 || kc2 < 32 || kc2 > 126 || colours < 1 || colours > 4 ||
        x == 0 || y == 0)
        return bad("bad parameters");
    size_t k = columns ? static_cast<size_t>(x) * ((y + 7) / 8) : (static_cast<size_t>(x) + 7) / 8 * y;
    if (args < 10 + colours * (1 + k)) return bad("data shorter than its size");
    auto &table = fn < 80 ? nv_graphics_ : download_graphics_;
    uint16_t key = static_cast<uint16_t>(kc1 << 8 | kc2);
    auto old = table.find(key);
    size_t freed = old == table.end() ? 0 : old->second.dots.size();
    size_t dots = static_cast<size_t>(x) * y;
    if (graphics_dots_ - freed + dots > MAX_KEPT_GRAPHICS_DOTS) return bad("graphics memory full");
    Image img = blank(x, y);
    for (int i = 0; i < colours; i++) {
        const uint8_t *d = arg + 10 + i * (1 + k) + 1;
        if (columns) or_columns(img, d, x, y);
        else or_raster(img, d, x, y);
    }
    graphics_dots_ = graphics_dots_ - freed + dots;
    table[key] = std::move(img);
    event(name + " defined " + key_name(static_cast<uint8_t>(kc1), static_cast<uint8_t>(kc2)) +
          format(" %ldx%ld", x, y));
}

}  // namespace vprinter
