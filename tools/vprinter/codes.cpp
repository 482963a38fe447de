/*
 * Encodes the decoder's symbols and returns them as Bitmaps, with a message in error instead of
 * dots when the parameters or the encoder refuse them. QR data goes through libqrencode at one dot
 * a module; the rest goes through a zint_symbol that is created, given its options, encoded, and
 * then read either as zint's raster or as its module matrix. That order matters, because zint
 * reads the options while encoding and the dots exist only afterwards. No state is kept between
 * calls. symbol_size measures a symbol by drawing it with the same functions.
 */
#include "codes.h"

#include <qrencode.h>
#include <zint.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vprinter {

Bitmap qr_modules(const QrCode &qr) {
    Bitmap out;
    // An ec letter other than M, Q or H falls back to level L.
    QRecLevel level = qr.ec == 'M'   ? QR_ECLEVEL_M
                      : qr.ec == 'Q' ? QR_ECLEVEL_Q
                      : qr.ec == 'H' ? QR_ECLEVEL_H
                                     : QR_ECLEVEL_L;
    if (qr.data.empty()) {
        out.error = "no QR data";
        return out;
    }
    // Text without NUL gets the smallest mode mix, as a printer chooses; anything else goes as bytes.
    QRcode *code = qr.data.find('\0') == std::string::npos
                       ? QRcode_encodeString(qr.data.c_str(), 0, level, QR_MODE_8, 1)
                       : QRcode_encodeData(static_cast<int>(qr.data.size()),
                                           reinterpret_cast<const unsigned char *>(qr.data.data()), 0, level);
    if (!code) {
        out.error = std::string("QR encoding failed: ") + std::strerror(errno);
        return out;
    }
    // From here to QRcode_free there is no early return, so the code libqrencode allocated is
    // released once its modules are copied.
    out.width = out.height = code->width;
    out.dots.resize(static_cast<size_t>(code->width) * code->width);
    // libqrencode keeps the colour in bit 0 of each module's byte and flags about the module's
    // role in the others, so the mask is needed to get plain 0 or 1.
    for (size_t i = 0; i < out.dots.size(); i++) out.dots[i] = code->data[i] & 1;
    QRcode_free(code);
    return out;
}

namespace {

using Symbol = std::unique_ptr<zint_symbol, void (*)(zint_symbol *)>;

Symbol new_symbol(int symbology) {
    // The unique_ptr owns the zint symbol and calls ZBarcode_Delete on whichever return the caller
    // takes, error returns included.
    Symbol sym(ZBarcode_Create(), ZBarcode_Delete);
    sym->symbology = symbology;
    sym->show_hrt = 0;  // the printer draws the text itself (GS H)
    return sym;
}

// zint's raster: one module is 2 * scale pixels, so scale = dots / 2.
Bitmap raster(zint_symbol *sym, const std::string &what) {
    Bitmap out;
    // Codes below ZINT_ERROR are warnings that still leave a usable symbol, so they don't count as
    // failures here or in encode.
    if (ZBarcode_Buffer(sym, 0) >= ZINT_ERROR) {
        out.error = what + ": " + sym->errtxt;
        return out;
    }
    out.width = sym->bitmap_width;
    out.height = sym->bitmap_height;
    out.dots.resize(static_cast<size_t>(out.width) * out.height);
    // zint's bitmap has three bytes a pixel (red, green, blue); the first is enough to tell black
    // from white, and below 128 counts as black.
    for (size_t i = 0; i < out.dots.size(); i++) out.dots[i] = sym->bitmap[3 * i] < 128;
    return out;
}

// A matrix symbol's modules drawn as module x row_height dots each.
Bitmap modules(const zint_symbol *sym, int module, int row_height) {
    // Builds the dots from zint's module matrix instead of its raster, so the caller can choose a
    // row height independent of the module width. The symbol must already be encoded, since width,
    // rows and encoded_data are filled in by that.
    Bitmap out;
    out.width = sym->width * module;
    out.height = sym->rows * row_height;
    out.dots.assign(static_cast<size_t>(out.width) * out.height, 0);
    for (int r = 0; r < sym->rows; r++)
        for (int c = 0; c < sym->width; c++)
            if ((sym->encoded_data[r][c >> 3] >> (c & 7)) & 1)
                for (int y = r * row_height; y < (r + 1) * row_height; y++)
                    std::fill_n(out.dots.begin() + static_cast<size_t>(y) * out.width + c * module, module, 1);
    return out;
}

// Passes the length explicitly, so NUL bytes in the data don't end it early. On failure zint's
// text goes into out->error behind the name in what, and the caller returns out as it is.
bool encode(zint_symbol *sym, const std::string &data, Bitmap *out, const std::string &what) {
    int rc = ZBarcode_Encode(sym, reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    if (rc >= ZINT_ERROR) {
        out->error = what + ": " + sym->errtxt;
        return false;
    }
    return true;
}

// EAN13 and EAN8 share one symbology because zint picks between them by the number of digits. 0
// stands for a kind that isn't drawn.
int zint_symbology(const std::string &kind) {
    if (kind == "UPC-A") return BARCODE_UPCA;
    if (kind == "UPC-E") return BARCODE_UPCE;
    if (kind == "EAN13" || kind == "EAN8") return BARCODE_EANX;
    if (kind == "CODE39") return BARCODE_CODE39;
    if (kind == "ITF") return BARCODE_C25INTER;
    if (kind == "CODABAR") return BARCODE_CODABAR;
    if (kind == "CODE93") return BARCODE_CODE93;
    if (kind == "CODE128") return BARCODE_CODE128;
    if (kind == "GS1-128") return BARCODE_GS1_128;
    return 0;
}

// The DataBar forms and the linear components of composite symbols.
int databar_symbology(const std::string &variant, bool composite) {
    // A 0 under plain marks linear components that exist here only within a composite, so asking
    // for one as a DataBar gives the same 0 as an unknown name. Truncated shares omnidirectional's
    // symbology; code2d_dots sets its lower height.
    struct Form {
        const char *name;
        int plain, composite;
    } forms[] = {
        {"omnidirectional", BARCODE_DBAR_OMN, BARCODE_DBAR_OMN_CC},
        {"truncated", BARCODE_DBAR_OMN, BARCODE_DBAR_OMN_CC},
        {"stacked", BARCODE_DBAR_STK, BARCODE_DBAR_STK_CC},
        {"stacked omnidirectional", BARCODE_DBAR_OMNSTK, BARCODE_DBAR_OMNSTK_CC},
        {"limited", BARCODE_DBAR_LTD, BARCODE_DBAR_LTD_CC},
        {"expanded", BARCODE_DBAR_EXP, BARCODE_DBAR_EXP_CC},
        {"expanded stacked", BARCODE_DBAR_EXPSTK, BARCODE_DBAR_EXPSTK_CC},
        {"EAN8", 0, BARCODE_EANX_CC},
        {"EAN13", 0, BARCODE_EANX_CC},
        {"UPC-A", 0, BARCODE_UPCA_CC},
        {"UPC-E", 0, BARCODE_UPCE_CC},
        {"GS1-128", 0, BARCODE_GS1_128_CC},
    };
    for (const Form &f : forms)
        if (variant == f.name) return composite ? f.composite : f.plain;
    return 0;
}

// GS1 element strings come with their AIs in parentheses or in brackets.
void gs1_input(zint_symbol *sym, const std::string &data) {
    sym->input_mode = GS1_MODE | (data.find('(') != std::string::npos ? GS1PARENS_MODE : 0);
}

// DataBar numbers: the GTIN's 13 digits, a 14th (its check digit) dropped.
std::string databar_digits(const std::string &variant, const std::string &data) {
    // The expanded forms carry element strings rather than a bare GTIN, so 14 characters there are
    // not a number with a check digit and must stay whole.
    bool linear = variant != "expanded" && variant != "expanded stacked";
    if (linear && data.size() == 14) return data.substr(0, 13);
    return data;
}

// DataMatrix sizes zint numbers 1..30, as rows x columns.
int datamatrix_size(int columns, int rows) {
    // A size's number is its position plus one, so the order must stay zint's: the 24 squares
    // first, then the rectangles. For example 8 rows by 18 columns is entry 24 and returns 25; a
    // size not listed returns 0.
    static const int SIZES[][2] = {{10, 10}, {12, 12}, {14, 14},   {16, 16},   {18, 18},   {20, 20},
                                   {22, 22}, {24, 24}, {26, 26},   {32, 32},   {36, 36},   {40, 40},
                                   {44, 44}, {48, 48}, {52, 52},   {64, 64},   {72, 72},   {80, 80},
                                   {88, 88}, {96, 96}, {104, 104}, {120, 120}, {132, 132}, {144, 144},
                                   {8, 18},  {8, 32},  {12, 26},   {12, 36},   {16, 36},   {16, 48}};
    for (int i = 0; i < 30; i++)
        if (SIZES[i][0] == rows && SIZES[i][1] == columns) return i + 1;
    return 0;
}

// MaxiCode modes 2 and 3 carry a structured message: postal code, country
// and class of service first (after an optional "[)>" RS "01" GS "yy"
// header), separated by GS. zint takes those three as its primary message.
bool maxicode_primary(const std::string &data, int mode, std::string *primary, std::string *rest) {
    std::string d = data;
    // The literal is split after \x1e and before \x1d's own digits could run on, because a hex
    // escape takes in every hex digit that follows. The nine bytes dropped are these seven and the
    // two of yy.
    if (d.compare(0, 7,
                  "[)>\x1e"
                  "01\x1d") == 0 &&
        d.size() >= 9)
        d = d.substr(9);
    // Each search runs only if the one before found its GS, so c is npos unless all three
    // separators are there.
    size_t a = d.find('\x1d'), b = a == std::string::npos ? a : d.find('\x1d', a + 1);
    size_t c = b == std::string::npos ? b : d.find('\x1d', b + 1);
    if (c == std::string::npos) return false;
    std::string postcode = d.substr(0, a), country = d.substr(a + 1, b - a - 1), service = d.substr(b + 1, c - b - 1);
    if (country.size() != 3 || service.size() != 3) return false;
    // Mode 2 postal codes are filled with zeros on the left to nine digits; the min keeps the
    // subtraction from wrapping when the code is longer. "12345", "840" and "001" give the primary
    // "000012345840001", and the rest is the header, if there was one, followed by what comes
    // after the third GS.
    if (mode == 2) postcode = std::string(9 - std::min<size_t>(9, postcode.size()), '0') + postcode;
    *primary = postcode + country + service;
    *rest = data.substr(0, data.size() - d.size()) + d.substr(c + 1);
    return true;
}

}  // namespace

Bitmap barcode_bars(const Barcode &b) {
    Bitmap out;
    int symbology = zint_symbology(b.kind);
    if (!symbology) {
        out.error = "barcode kind " + b.kind + " not drawn";
        return out;
    }
    Symbol sym = new_symbol(symbology);
    sym->scale = static_cast<float>(b.module) / 2.0f;
    // zint counts height in modules, so the dots are divided by the module width: 162 dots at
    // module 3 become 54, which scale 1.5 draws as 162 again.
    sym->height = static_cast<float>(b.height) / static_cast<float>(b.module);
    // EAN and UPC data carry their check digit, which zint adds itself: it
    // tells EAN-8 from EAN-13 by the length (7 or 12), UPC-E takes its
    // number system digit and 6 digits.
    std::string data = b.data;
    if (b.kind == "EAN8" || b.kind == "EAN13" || b.kind == "UPC-A" || b.kind == "UPC-E") data.pop_back();
    if (b.kind == "GS1-128") gs1_input(sym.get(), data);
    if (!encode(sym.get(), data, &out, b.kind)) return out;
    return raster(sym.get(), b.kind);
}

std::string code2d_name(const Code2D &c) {
    // Indexed by c.kind, so the names must stand in the order of the enumerators' values.
    static const char *const NAMES[] = {"PDF417", "MaxiCode", "DataBar", "composite", "Aztec", "DataMatrix"};
    return NAMES[c.kind] + (c.variant.empty() ? "" : " " + c.variant);
}

Bitmap code2d_dots(const Code2D &c) {
    Bitmap out;
    int module = std::max(1, c.module);
    switch (c.kind) {
    case Code2D::Pdf417: {
        Symbol sym = new_symbol(c.truncated ? BARCODE_PDF417COMP : BARCODE_PDF417);
        sym->option_2 = c.columns;
        sym->option_3 = c.rows;
        // A negative ec leaves the level to zint.
        if (c.ec >= 0) sym->option_1 = c.ec;
        if (c.ec_ratio) {  // the smallest level whose 2^(level+1) words reach ratio tenths of the data's
            // Rounds up: ratio 1 with 100 bytes wants 10 words, and the loop stops at level 3,
            // whose 16 words are the first to reach that. The result replaces any level set from
            // c.ec, and 8 is the highest.
            int want = (c.ec_ratio * static_cast<int>(c.data.size()) + 9) / 10, level = 0;
            while (level < 8 && (2 << level) < want) level++;
            sym->option_1 = level;
        }
        if (!encode(sym.get(), c.data, &out, "PDF417")) return out;
        return modules(sym.get(), module, module * std::max(1, c.row_height));
    }
    case Code2D::MaxiCode: {
        Symbol sym = new_symbol(BARCODE_MAXICODE);
        sym->option_1 = c.mode;
        std::string data = c.data, primary;
        if (c.mode == 2 || c.mode == 3) {
            if (!maxicode_primary(c.data, c.mode, &primary, &data)) {
                out.error = "MaxiCode mode " + std::to_string(c.mode) + ": no postal code, country and class";
                return out;
            }
            // primary is a fixed array inside the symbol, so snprintf bounds the copy and ends it
            // with NUL.
            std::snprintf(sym->primary, sizeof sym->primary, "%s", primary.c_str());
        }
        sym->scale = 0.75f;  // about an inch across at 203 dpi, as printed
        if (!encode(sym.get(), data, &out, "MaxiCode")) return out;
        return raster(sym.get(), "MaxiCode");
    }
    case Code2D::DataBar:
    case Code2D::Composite: {
        bool composite = c.kind == Code2D::Composite;
        int symbology = databar_symbology(c.variant, composite);
        std::string what = code2d_name(c);
        if (!symbology) {
            out.error = what + " not drawn";
            return out;
        }
        Symbol sym = new_symbol(symbology);
        sym->scale = static_cast<float>(module) / 2.0f;
        // Set in modules, like the height in barcode_bars.
        if (c.variant == "truncated") sym->height = 13;
        // Counts 49 modules to a pair: 384 dots at module 2 give 384 / 98 = 3 pairs. The clamp
        // keeps at least one pair when the width is too small for any, and a max_width of 0 leaves
        // the choice to zint.
        if (c.max_width && (c.variant == "expanded stacked"))
            sym->option_2 = std::clamp(c.max_width / (module * 49), 1, 11);  // segment pairs across
        std::string data = c.data;
        if (composite) {
            // For a composite, the linear part goes into primary and the two-dimensional part is
            // the data encoded. The GTIN forms alone go through databar_digits, which would
            // otherwise cut a GS1-128 string that happens to be 14 characters long.
            std::string linear = c.variant == "omnidirectional" || c.variant == "truncated" || c.variant == "stacked" ||
                                         c.variant == "stacked omnidirectional" || c.variant == "limited"
                                     ? databar_digits(c.variant, c.linear)
                                     : c.linear;
            if (c.variant == "EAN8" || c.variant == "EAN13" || c.variant == "UPC-A") {
                size_t body = c.variant == "EAN8" ? 7 : c.variant == "EAN13" ? 12 : 11;
                // The check digit is dropped only when the length shows it is there: 13 digits for
                // EAN13 become 12, while 12 stay as they are.
                if (linear.size() == body + 1) linear.pop_back();
            }
            std::snprintf(sym->primary, sizeof sym->primary, "%s", linear.c_str());
            gs1_input(sym.get(), data);
        } else if (c.variant == "expanded" || c.variant == "expanded stacked") {
            gs1_input(sym.get(), data);
        } else {
            data = databar_digits(c.variant, data);
        }
        if (!encode(sym.get(), data, &out, what)) return out;
        return raster(sym.get(), what);
    }
    case Code2D::Aztec: {
        Symbol sym = new_symbol(BARCODE_AZTEC);
        // Turns the percentage into zint's levels 1 to 4: 23 gives level 2, 24 gives level 3. With
        // 0 or less zint decides.
        if (c.ec > 0) sym->option_1 = c.ec <= 10 ? 1 : c.ec <= 23 ? 2 : c.ec <= 36 ? 3 : 4;
        // zint numbers the compact sizes 1 to 4 and the full ones after them, so 3 layers are 3
        // when compact and 7 when full.
        if (c.layers) sym->option_2 = c.compact ? c.layers : c.layers + 4;
        if (!encode(sym.get(), c.data, &out, "Aztec")) return out;
        return modules(sym.get(), module, module);
    }
    case Code2D::DataMatrix: {
        Symbol sym = new_symbol(BARCODE_DATAMATRIX);
        // A fixed size needs the columns and, for a rectangle, the rows too; a square takes its
        // columns for both. A rectangle with either missing sets no option and leaves the size to
        // zint.
        if (c.columns && (c.rows || !c.rectangle)) {
            int size = datamatrix_size(c.columns, c.rectangle ? c.rows : c.columns);
            if (!size) {
                out.error = "DataMatrix " + std::to_string(c.columns) + "x" +
                            std::to_string(c.rectangle ? c.rows : c.columns) + ": no such size";
                return out;
            }
            sym->option_2 = size;
        } else if (!c.rectangle) {
            // Without this zint's automatic choice could also be a rectangle.
            sym->option_3 = DM_SQUARE;
        }
        if (!encode(sym.get(), c.data, &out, "DataMatrix")) return out;
        return modules(sym.get(), module, module);
    }
    }
    out.error = "symbol not drawn";
    return out;
}

bool symbol_size(const Block &symbol, int *width, int *height) {
    Bitmap b;
    int scale = 1;
    // qr_modules gives one dot a module, so its size is multiplied by q->module: 25 modules at 4
    // dots make 100. code2d_dots already returns printer dots and keeps scale 1. Any other block
    // leaves b empty and returns false, with *width and *height untouched.
    if (auto *q = std::get_if<QrCode>(&symbol)) {
        b = qr_modules(*q);
        scale = q->module;
    } else if (auto *c = std::get_if<Code2D>(&symbol)) {
        b = code2d_dots(*c);
    }
    if (!b.error.empty() || b.width == 0) return false;
    *width = b.width * scale;
    *height = b.height * scale;
    return true;
}

}  // namespace vprinter
