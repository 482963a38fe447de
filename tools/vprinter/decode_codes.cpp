// The code commands: GS k barcodes and GS ( k two-dimensional symbols.
#include "decoder.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

namespace {

const char *const BARCODE_KINDS[] = {"UPC-A", "UPC-E", "EAN13", "EAN8", "CODE39", "ITF", "CODABAR", "CODE93",
                                     "CODE128"};
const char *const UNSUPPORTED_BARCODES[] = {"GS1-128", "GS1 DataBar Omnidirectional", "GS1 DataBar Truncated",
                                            "GS1 DataBar Limited", "GS1 DataBar Expanded", "CODE128 auto"};

// CODE128 data carries its code set selectors ({A {B {C) and escapes ({{);
// under code set C each byte is a pair of digits.
std::string code128_content(const uint8_t *p, size_t n) {
    std::string out;
    char set = 'B';
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '{' && i + 1 < n) {
            uint8_t c = p[++i];
            if (c == 'A' || c == 'B' || c == 'C') set = static_cast<char>(c);
            else if (c == '{') out += '{';
            // {S (shift) and {1..{4 (function characters) carry no content
            continue;
        }
        if (set == 'C') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02u", p[i] % 100u);
            out += buf;
        } else {
            out += static_cast<char>(p[i]);
        }
    }
    return out;
}

}  // namespace

size_t Decoder::step_barcode(const uint8_t *p, size_t n) {
    NEED(3);
    int m = p[2];
    const uint8_t *data;
    size_t len, used;
    int kind;
    if (m <= 6) {  // form A: data up to NUL
        size_t i = 3;
        while (i < n && p[i] != 0 && i - 3 < MAX_BARCODE_DATA) i++;
        if (i >= n) return 0;
        if (p[i] != 0) {
            unknown("GS k " + hex(p + 2, 1) + " (no NUL after the data)", 3, true);
            return 3;
        }
        data = p + 3;
        len = i - 3;
        used = i + 1;
        kind = m;
    } else if (m >= 65 && m <= 79) {  // form B: counted data
        NEED(4);
        len = p[3];
        NEED(4 + len);
        data = p + 4;
        used = 4 + len;
        kind = m - 65;
    } else {
        unknown("GS k " + hex(p + 2, 1), 3, false);
        return 3;
    }
    if (kind > 8) {
        unknown(std::string("GS k ") + (kind - 9 < 6 ? UNSUPPORTED_BARCODES[kind - 9] : "?") + " (not supported)",
                used, true);
        return used;
    }
    flush_line();
    Barcode b = barcode_settings_;
    b.kind = BARCODE_KINDS[kind];
    b.align = align_;
    if (kind == 8) {
        b.data = code128_content(data, len);
    } else {
        b.data.assign(reinterpret_cast<const char *>(data), len);
        if (kind == 4 && b.data.size() >= 2 && b.data.front() == '*' && b.data.back() == '*')
            b.data = b.data.substr(1, b.data.size() - 2);  // CODE39 start/stop are drawn anyway
    }
    event("barcode " + b.kind + " " + quoted(b.data));
    add_block(std::move(b));
    return used;
}

// GS ( k pL pH cn fn ...: two-dimensional codes; cn 49 is QR.
size_t Decoder::step_qr(const uint8_t *p, size_t len, size_t total) {
    if (len < 2) {
        unknown("GS ( k (too short)", total, true);
        return total;
    }
    int cn = p[5], fn = p[6];
    const uint8_t *arg = p + 7;
    size_t args = len - 2;
    if (cn != 49) {
        unknown(format("GS ( k cn=%ld fn=%ld (symbol not supported)", cn, fn), total, true);
        return total;
    }
    switch (fn) {
    case 65:
        event("QR model " + hex(arg, std::min<size_t>(args, 2)));
        return total;
    case 67:
        if (args >= 1 && arg[0] >= 1 && arg[0] <= 16) qr_settings_.module = arg[0];
        event(format("QR module %ld", qr_settings_.module));
        return total;
    case 69:
        if (args >= 1 && arg[0] >= 48 && arg[0] <= 51) qr_settings_.ec = "LMQH"[arg[0] - 48];
        event(std::string("QR error correction ") + qr_settings_.ec);
        return total;
    case 80:
        if (args >= 1) {
            qr_data_.assign(reinterpret_cast<const char *>(arg + 1), args - 1);
            qr_stored_ = true;
        }
        event(format("QR store %ld bytes", static_cast<long>(qr_data_.size())));
        return total;
    case 81: {
        if (!qr_stored_) {
            unknown("GS ( k QR print with no data stored", total, true);
            return total;
        }
        flush_line();
        QrCode q = qr_settings_;
        q.data = qr_data_;
        q.align = align_;
        event("qr " + quoted(q.data));
        add_block(std::move(q));
        return total;
    }
    default:
        unknown(format("GS ( k cn=49 fn=%ld (not supported)", fn), total, true);
        return total;
    }
}

}  // namespace vprinter
