// What the decoder's files share: the control bytes, limits and the small
// formatting helpers of the log. Internal to the decoder.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <string>
#include <type_traits>

#include "decoder.h"

namespace vprinter::detail {

constexpr uint8_t LF = 0x0A, HT = 0x09, CR = 0x0D, FF = 0x0C, DLE = 0x10, EOT = 0x04, ENQ = 0x05, DC4 = 0x14,
                  ESC = 0x1B, FS = 0x1C, GS = 0x1D;

// Commands whose data is at most this large are kept whole; longer ones
// (graphics this printer does not draw) are discarded as they arrive.
constexpr uint64_t MAX_BUFFERED_COMMAND = 4u << 20;
// Image dots one receipt may hold, and items one page; beyond, they are dropped.
constexpr size_t MAX_RECEIPT_DOTS = size_t(64) << 20;
constexpr size_t MAX_PAGE_ITEMS = 4096;
// Dots the graphics kept by key may hold together (NV and download).
constexpr size_t MAX_KEPT_GRAPHICS_DOTS = size_t(16) << 20;
// GS k form A: data ends with NUL within this many bytes.
constexpr size_t MAX_BARCODE_DATA = 255;

inline std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

inline std::string quoted(const std::string &s) {
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            q += buf;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

inline std::string format(const char *fmt, long a = 0, long b = 0, long c = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// A little-endian 16-bit word (nL nH).
inline int u16(const uint8_t *p) { return p[0] | p[1] << 8; }

// An image of width x height dots, all white.
inline Image blank(int width, int height) {
    Image img;
    img.width = width;
    img.height = height;
    img.dots.assign(static_cast<size_t>(width) * height, 0);
    return img;
}

// Columns of ceil(height / 8) bytes, the top dot in the high bit; ORed into img.
inline void or_columns(Image &img, const uint8_t *d, int width, int height) {
    size_t column_bytes = (static_cast<size_t>(height) + 7) / 8;
    for (int x = 0; x < width && x < img.width; x++)
        for (int y = 0; y < height && y < img.height; y++)
            if (d[x * column_bytes + y / 8] & (0x80 >> (y % 8))) img.dots[static_cast<size_t>(y) * img.width + x] = 1;
}

// Arguments given either as 0..n or as the digits '0'..'n'.
inline int digit_arg(uint8_t v) { return v >= '0' && v <= '9' ? v - '0' : v; }

inline bool align_from(uint8_t v, Align *out) {
    switch (digit_arg(v)) {
    case 0: *out = Align::Left; return true;
    case 1: *out = Align::Center; return true;
    case 2: *out = Align::Right; return true;
    default: return false;
    }
}

// A command of a fixed length, by its code byte (the one after the prefix):
// run once all its bytes are here.
struct Fixed {
    uint8_t length = 0;  // 0: not a fixed-length command
    void (*run)(Decoder &d, const uint8_t *p) = nullptr;
};
using FixedTable = std::array<Fixed, 256>;

struct FixedEntry {
    uint8_t code, length;
    void (*run)(Decoder &d, const uint8_t *p);
};

// Constant: the tables are built before any code runs, whatever the order of static initialisation.
constexpr FixedTable make_table(std::initializer_list<FixedEntry> entries) {
    FixedTable t{};
    for (const FixedEntry &e : entries) t[e.code] = Fixed{e.length, e.run};
    return t;
}

}  // namespace vprinter::detail

namespace vprinter {

// The tables of fixed-length commands after ESC, GS and FS (fixed_commands.cpp).
struct Decoder::Commands {
    static const detail::FixedTable esc, gs, fs;
    // A command this printer takes and does nothing with: logged as
    // "ignored ESC x" or "ignored GS x" with its Params parameter bytes.
    template <uint8_t Prefix, size_t Params> static void ignored(Decoder &d, const uint8_t *p);
    // ESC E n, ESC G n: bold on or off (double-strike prints as bold).
    static void bold(Decoder &d, const uint8_t *p);
};

}  // namespace vprinter

// A command step returns 0 while fewer than k of its bytes are here.
#define NEED(k)                \
    do {                       \
        if (n < (k)) return 0; \
    } while (0)
