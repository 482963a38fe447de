#include "codes.h"

#include <qrencode.h>
#include <zint.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vprinter {

Bitmap qr_modules(const QrCode &qr) {
    Bitmap out;
    QRecLevel level = qr.ec == 'M' ? QR_ECLEVEL_M : qr.ec == 'Q' ? QR_ECLEVEL_Q : qr.ec == 'H' ? QR_ECLEVEL_H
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
    out.width = out.height = code->width;
    out.dots.resize(static_cast<size_t>(code->width) * code->width);
    for (size_t i = 0; i < out.dots.size(); i++) out.dots[i] = code->data[i] & 1;
    QRcode_free(code);
    return out;
}

namespace {
int zint_symbology(const std::string &kind) {
    if (kind == "UPC-A") return BARCODE_UPCA;
    if (kind == "UPC-E") return BARCODE_UPCE;
    if (kind == "EAN13" || kind == "EAN8") return BARCODE_EANX;
    if (kind == "CODE39") return BARCODE_CODE39;
    if (kind == "ITF") return BARCODE_C25INTER;
    if (kind == "CODABAR") return BARCODE_CODABAR;
    if (kind == "CODE93") return BARCODE_CODE93;
    if (kind == "CODE128") return BARCODE_CODE128;
    return 0;
}
}  // namespace

Bitmap barcode_bars(const Barcode &b) {
    Bitmap out;
    int symbology = zint_symbology(b.kind);
    if (!symbology) {
        out.error = "barcode kind " + b.kind + " not drawn";
        return out;
    }
    std::unique_ptr<zint_symbol, void (*)(zint_symbol *)> sym(ZBarcode_Create(), ZBarcode_Delete);
    sym->symbology = symbology;
    sym->show_hrt = 0;  // the printer draws the text itself (GS H)
    // Raster output draws a module as 2 * scale pixels.
    sym->scale = static_cast<float>(b.module) / 2.0f;
    sym->height = static_cast<float>(b.height) / static_cast<float>(b.module);
    int rc = ZBarcode_Encode_and_Buffer(sym.get(), reinterpret_cast<const unsigned char *>(b.data.data()),
                                        static_cast<int>(b.data.size()), 0);
    if (rc >= ZINT_ERROR) {
        out.error = b.kind + ": " + sym->errtxt;
        return out;
    }
    out.width = sym->bitmap_width;
    out.height = sym->bitmap_height;
    out.dots.resize(static_cast<size_t>(out.width) * out.height);
    for (size_t i = 0; i < out.dots.size(); i++) out.dots[i] = sym->bitmap[3 * i] < 128;
    return out;
}

}  // namespace vprinter
