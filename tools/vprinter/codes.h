// Barcodes and QR symbols as dots, drawn by zint and libqrencode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder.h"

namespace vprinter {

struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> dots;  // row-major, 1 = black
    std::string error;          // why nothing could be drawn (then empty)
    bool at(int x, int y) const { return dots[static_cast<size_t>(y) * width + x] != 0; }
};

// The QR symbol's modules, one dot each (width == height == modules across).
Bitmap qr_modules(const QrCode &qr);
// The bars at printer dots: b.module wide per narrow bar, b.height tall.
Bitmap barcode_bars(const Barcode &b);
// "PDF417", "DataBar expanded", "composite EAN13", ...
std::string code2d_name(const Code2D &c);
// A PDF417, MaxiCode, DataBar, composite, Aztec or DataMatrix symbol at printer dots.
Bitmap code2d_dots(const Code2D &c);
// A QR or other two-dimensional symbol's printed size in dots; false when
// it cannot be encoded (the decoder's SymbolMeasure).
bool symbol_size(const Block &symbol, int *width, int *height);

}  // namespace vprinter
