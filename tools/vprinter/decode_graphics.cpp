// The graphics commands: ESC * column bit images and GS v 0 raster images.
#include "decoder.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

// ESC * m nL nH: one strip of column-ordered bit image, 8 or 24 dots tall,
// drawn at this printer's 203 dpi (8-dot modes stretch each dot over 3 rows,
// single density doubles each column).
size_t Decoder::step_bit_image(const uint8_t *p, size_t n) {
    NEED(5);
    int m = p[2];
    size_t columns = p[3] | p[4] << 8;
    if (m != 0 && m != 1 && m != 32 && m != 33) {
        unknown("ESC * " + hex(p + 2, 1) + " (bad mode)", 5, false);
        return 5;
    }
    size_t per_column = m < 32 ? 1 : 3;
    size_t total = 5 + columns * per_column;
    NEED(total);
    int xscale = (m == 0 || m == 32) ? 2 : 1;
    int yscale = m < 32 ? 3 : 1;
    flush_line();
    Image img;
    img.width = static_cast<int>(columns) * xscale;
    img.height = static_cast<int>(per_column) * 8 * yscale;
    img.align = align_;
    img.dots.assign(static_cast<size_t>(img.width) * img.height, 0);
    const uint8_t *d = p + 5;
    for (size_t col = 0; col < columns; col++)
        for (size_t j = 0; j < per_column; j++)
            for (int bit = 0; bit < 8; bit++) {
                if (!(d[col * per_column + j] & (0x80 >> bit))) continue;
                int row = static_cast<int>(j * 8 + bit) * yscale;
                for (int dy = 0; dy < yscale; dy++)
                    for (int dx = 0; dx < xscale; dx++)
                        img.dots[static_cast<size_t>(row + dy) * img.width + col * xscale + dx] = 1;
            }
    event(format("image %ldx%ld (ESC *)", img.width, img.height));
    pending_graphic_height_ = img.height;
    add_block(std::move(img));
    return total;
}

// GS v 0 m xL xH yL yH d...: a raster image, x bytes (8 dots each) by y rows.
size_t Decoder::step_raster(const uint8_t *p, size_t n) {
    NEED(8);
    int m = digit_arg(p[3]);
    size_t xbytes = p[4] | p[5] << 8, rows = p[6] | p[7] << 8;
    uint64_t total = 8 + uint64_t(xbytes) * rows;
    if (m > 3 || total > MAX_BUFFERED_COMMAND) {
        unknown("GS v 0 " + hex(p + 3, 5) + (m > 3 ? " (bad mode)" : " (image too large)"),
                static_cast<size_t>(total), true);
        return skip_long(total, n);
    }
    NEED(total);
    int xs = (m & 1) ? 2 : 1, ys = (m & 2) ? 2 : 1;
    flush_line();
    Image img;
    img.width = static_cast<int>(xbytes * 8) * xs;
    img.height = static_cast<int>(rows) * ys;
    img.align = align_;
    img.dots.assign(static_cast<size_t>(img.width) * img.height, 0);
    const uint8_t *d = p + 8;
    for (size_t y = 0; y < rows; y++)
        for (size_t x = 0; x < xbytes * 8; x++) {
            if (!(d[y * xbytes + x / 8] & (0x80 >> (x % 8)))) continue;
            for (int dy = 0; dy < ys; dy++)
                for (int dx = 0; dx < xs; dx++)
                    img.dots[(y * ys + dy) * img.width + x * xs + dx] = 1;
        }
    event(format("image %ldx%ld", img.width, img.height));
    add_block(std::move(img));
    return static_cast<size_t>(total);
}

}  // namespace vprinter
