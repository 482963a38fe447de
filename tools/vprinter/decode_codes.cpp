// The code commands: GS k barcodes and GS ( k two-dimensional symbols.
#include "decoder.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

namespace {

// Turns the printer's barcode and two-dimensional code commands into symbols handed to place(),
// and reports through event() or unknown() what was printed, set or refused. step_barcode does its
// work in one call: it finds the data, normalises it for its kind and places the symbol.
// step_codes serves symbols built up over several commands, so settings and stored data stay in
// members between calls, and a print needs an earlier store. Both return how many bytes of input
// they use up, also when the content is refused, so that decoding can go on after the command.
const char *const BARCODE_KINDS[] = {"UPC-A", "UPC-E",   "EAN13",  "EAN8",   "CODE39",
                                     "ITF",   "CODABAR", "CODE93", "CODE128"};
// GS k m = 75..78: the DataBar forms, drawn as the two-dimensional command's.
const char *const LINEAR_DATABAR[] = {"omnidirectional", "truncated", "limited", "expanded"};

// CODE128 data carries its code set selectors ({A {B {C) and escapes ({{);
// under code set C each byte is a pair of digits.
std::string code128_content(const uint8_t *p, size_t n) {
    std::string out;
    // Data that names no code set is read as set B, the fallback that step_barcode announces.
    char set = 'B';
    for (size_t i = 0; i < n; i++) {
        // A lone { as the last byte has nothing to select, so it falls through and is treated as
        // data.
        if (p[i] == '{' && i + 1 < n) {
            uint8_t c = p[++i];
            if (c == 'A' || c == 'B' || c == 'C') set = static_cast<char>(c);
            else if (c == '{') out += '{';
            // {S (shift) and {1..{4 (function characters) carry no content
            continue;
        }
        if (set == 'C') {
            char buf[4];
            // The zero padding keeps every byte two digits wide: after {C the bytes 12 and 5 give
            // "1205", not "125".
            std::snprintf(buf, sizeof buf, "%02u", p[i] % 100u);
            out += buf;
        } else {
            out += static_cast<char>(p[i]);
        }
    }
    return out;
}

bool all_digits(const std::string &s) {
    // An empty string is refused too, which the callers rely on to reject a barcode without data.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The EAN/UPC check digit of the digits given (weights 3, 1, 3, ... from the right).
char check_digit(const std::string &digits) {
    int sum = 0;
    // Expects digits only. For "1234567" the sum is 7*3 + 6 + 5*3 + 4 + 3*3 + 2 + 1*3 = 60.
    for (size_t i = 0; i < digits.size(); i++) sum += (digits[digits.size() - 1 - i] - '0') * (i % 2 ? 1 : 3);
    // The outer % 10 turns 10 into 0 when the sum is a multiple of ten: 60 gives '0', so the full
    // EAN8 number is "12345670".
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The UPC-A number (11 digits, no check digit) that a UPC-E number
// system digit and 6-digit body stand for.
std::string upce_expanded(char ns, const std::string &b) {
    std::string a(1, ns);
    // The last body digit tells where the dropped zeros go. With number system 0, "123453" takes
    // the '3' case and becomes 0 123 00000 45, that is "01230000045". Each case yields 11 digits;
    // b must hold six.
    switch (b[5]) {
    case '0':
    case '1':
    case '2': return a + b.substr(0, 2) + b[5] + "0000" + b.substr(2, 3);
    case '3': return a + b.substr(0, 3) + "00000" + b.substr(3, 2);
    case '4': return a + b.substr(0, 4) + "00000" + b[4];
    default: return a + b.substr(0, 5) + "0000" + b[5];
    }
}

// The UPC-E body of an 11-digit UPC-A number, or "" when it has none.
std::string upce_body(const std::string &a) {
    const std::string m = a.substr(1, 5), p = a.substr(6, 5);
    // One candidate for each way of dropping zeros, built without checking that the dropped digits
    // really are zeros. The loop below does that by expanding each one again: for "01230000045"
    // the first, "120453", expands to another number, and the second, "123453", matches.
    std::string candidates[] = {m.substr(0, 2) + p.substr(2, 3) + m[2], m.substr(0, 3) + p.substr(3, 2) + "3",
                                m.substr(0, 4) + p[4] + "4", m + p[4]};
    for (const std::string &body : candidates)
        if (upce_expanded(a[0], body) == a) return body;
    return "";
}

// EAN and UPC data as the printer takes it, in the form a scanner reads:
// with the check digit (computed when not given, checked when given). An
// empty result with *why set when the printer does not print it.
std::string ean_upc_content(int kind, const std::string &d, std::string *why) {
    if (!all_digits(d)) {
        *why = "digits only";
        return "";
    }
    // The count of digits before the check digit; UPC-E gets 0 because the next branch deals with
    // it and returns.
    size_t body = kind == 0 ? 11 : kind == 2 ? 12 : kind == 3 ? 7 : 0;
    if (kind == 1) {  // UPC-E: 6, 7 or 8 digits, or the 11 or 12 of its UPC-A form
        std::string upca;
        if (d.size() >= 6 && d.size() <= 8) {
            // Six digits come without a number system, so 0 is assumed; with seven or eight the
            // first digit is the number system and the body starts after it.
            std::string ns = d.size() == 6 ? "0" : d.substr(0, 1);
            upca = upce_expanded(ns[0], d.substr(d.size() == 6 ? 0 : 1, 6));
            // The UPC-E check digit is that of the expanded UPC-A number, so the expansion has to
            // come first.
            if (d.size() == 8 && d[7] != check_digit(upca)) {
                *why = std::string("check digit ") + d[7] + ", " + check_digit(upca) + " expected";
                return "";
            }
        } else if (d.size() == 11 || d.size() == 12) {
            upca = d.substr(0, 11);
            if (d.size() == 12 && d[11] != check_digit(upca)) {
                *why = std::string("check digit ") + d[11] + ", " + check_digit(upca) + " expected";
                return "";
            }
            // Only this path can fail here: a number expanded from a UPC-E body always has at
            // least one body.
            if (upce_body(upca).empty()) {
                *why = "UPC-A number has no UPC-E form";
                return "";
            }
        } else {
            *why = "6, 7, 8, 11 or 12 digits";
            return "";
        }
        if (upca[0] != '0' && upca[0] != '1') {
            *why = "number system 0 or 1";
            return "";
        }
        // The body is derived again from the UPC-A number, so input in either form gives the same
        // eight digits. Where several bodies expand to one number the first candidate wins:
        // "120453" comes out as "120450".
        return upca.substr(0, 1) + upce_body(upca) + check_digit(upca);
    }
    if (d.size() != body && d.size() != body + 1) {
        *why = format("%ld or %ld digits", static_cast<long>(body), static_cast<long>(body + 1));
        return "";
    }
    std::string digits = d.substr(0, body);
    char check = check_digit(digits);
    if (d.size() == body + 1 && d[body] != check) {
        *why = std::string("check digit ") + d[body] + ", " + check + " expected";
        return "";
    }
    return digits + check;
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
        // The input ended before a NUL was seen, so nothing is used up yet.
        if (i >= n) return 0;
        // The loop stopped at the size limit. Only the three header bytes are passed over, since
        // the end of the data is unknown.
        if (p[i] != 0) {
            unknown("GS k " + hex(p + 2, 1) + " (no NUL after the data)", 3, true);
            return 3;
        }
        data = p + 3;
        len = i - 3;
        // The NUL counts as part of the command: with two data bytes i is 5, len 2 and used 6.
        used = i + 1;
        kind = m;
    } else if (m >= 65 && m <= 79) {  // form B: counted data
        NEED(4);
        len = p[3];
        NEED(4 + len);
        data = p + 4;
        used = 4 + len;
        // Maps 65..79 to 0..14, so that 65..71 share the kinds of form A; 73 becomes 8, CODE128.
        kind = m - 65;
    } else {
        unknown("GS k " + hex(p + 2, 1), 3, false);
        return 3;
    }
    std::string given(reinterpret_cast<const char *>(data), len);
    if (kind >= 10 && kind <= 13) {  // GS1 DataBar: the GTIN, with or without its AI 01
        // Works on a copy, so the type, module and data set below leave the settings and stored
        // data of GS ( k as they were.
        Code2D c = code2d_[Code2D::DataBar];
        c.variant = LINEAR_DATABAR[kind - 10];
        c.module = std::clamp(barcode_settings_.module, 2, 8);
        c.data = given;
        // The expanded type (13) keeps its data whole. For the others the length test protects a
        // 14-digit number that happens to begin with 01: only 16 characters can be the identifier
        // plus 14 digits.
        if (kind != 13 && given.compare(0, 4, "(01)") == 0) c.data = given.substr(4);
        else if (kind != 13 && given.size() == 16 && given.compare(0, 2, "01") == 0) c.data = given.substr(2);
        event("barcode DataBar " + c.variant + " " + quoted(c.data));
        place(std::move(c));
        return used;
    }
    if (kind > 14) {
        unknown("GS k " + hex(p + 2, 1) + " (not supported)", used, true);
        return used;
    }
    Barcode b = barcode_settings_;
    // Kinds 9 and 14 lie beyond the nine entries of BARCODE_KINDS and must be named before the
    // table is indexed.
    b.kind = kind == 9 ? "GS1-128" : kind == 14 ? "CODE128" : BARCODE_KINDS[kind];
    if (kind <= 3) {
        std::string why;
        b.data = ean_upc_content(kind, given, &why);
        if (b.data.empty()) {
            event("barcode " + b.kind + " " + quoted(given) + " not printed: " + why);
            return used;
        }
    } else if (kind == 5 && (len % 2 || !all_digits(given))) {
        // Empty data ends up here as well: its length is even, but all_digits refuses it.
        event("barcode ITF " + quoted(given) + " not printed: an even number of digits");
        return used;
    } else if (kind == 9 || kind == 14) {  // GS1 element strings; CODE128 whose code sets the printer chooses
        b.data = given;
    } else if (kind == 8) {
        if (len < 2 || data[0] != '{' || (data[1] != 'A' && data[1] != 'B' && data[1] != 'C'))
            event("barcode CODE128 data without a code set selector: taken as code set B");
        // Selectors are resolved here, so b.data holds the readable content and not the bytes
        // sent.
        b.data = code128_content(data, len);
    } else {
        b.data = given;
        if (kind == 4 && b.data.size() >= 2 && b.data.front() == '*' && b.data.back() == '*')
            b.data = b.data.substr(1, b.data.size() - 2);  // CODE39 start/stop are drawn anyway
    }
    // Reported before place(), because b is moved from there.
    event("barcode " + b.kind + " " + quoted(b.data));
    place(std::move(b));
    return used;
}

// GS ( k pL pH cn fn ...: two-dimensional codes; cn 49 is QR, 48 and 50..54
// the symbols zint draws.
size_t Decoder::step_codes(const uint8_t *p, size_t len, size_t total) {
    // len counts from cn, so at least cn and fn must be there; this also keeps len - 2 below from
    // wrapping round. The caller must already hold all len bytes.
    if (len < 2) {
        unknown("GS ( k (too short)", total, true);
        return total;
    }
    int cn = p[5], fn = p[6];
    if (cn == 49) qr_function(fn, p + 7, len - 2, total);
    else if (cn == 48 || (cn >= 50 && cn <= 54)) code2d_function(cn, fn, p + 7, len - 2, total);
    else unknown(format("GS ( k cn=%ld fn=%ld (symbol not supported)", cn, fn), total, true);
    return total;
}

void Decoder::qr_function(int fn, const uint8_t *arg, size_t args, size_t total) {
    switch (fn) {
    case 65: event("QR model " + hex(arg, std::min<size_t>(args, 2))); return;
    case 67:
        // A value out of range leaves the module as it was, and the event then shows the size
        // still in force.
        if (args >= 1 && arg[0] >= 1 && arg[0] <= 16) qr_settings_.module = arg[0];
        event(format("QR module %ld", qr_settings_.module));
        return;
    case 69:
        // The argument indexes the letters: 50 - 48 = 2 picks 'Q'.
        if (args >= 1 && arg[0] >= 48 && arg[0] <= 51) qr_settings_.ec = "LMQH"[arg[0] - 48];
        event(std::string("QR error correction ") + qr_settings_.ec);
        return;
    case 80:
        if (args >= 1) {
            qr_data_.assign(reinterpret_cast<const char *>(arg + 1), args - 1);
            // A flag of its own lets stored data of zero length count as stored.
            qr_stored_ = true;
        }
        event(format("QR store %ld bytes", static_cast<long>(qr_data_.size())));
        return;
    case 81:
    case 82: {  // print, or tell the size
        // Printing moves this copy away, so the stored data and settings remain for another print.
        QrCode q = qr_settings_;
        q.data = qr_data_;
        if (fn == 82) {
            symbol_size_request(q, qr_stored_, "QR");
        } else if (!qr_stored_) {
            unknown("GS ( k QR print with no data stored", total, true);
        } else {
            event("qr " + quoted(q.data));
            place(std::move(q));
        }
        return;
    }
    default: unknown(format("GS ( k cn=49 fn=%ld (not supported)", fn), total, true);
    }
}

namespace {

// Indexed by Code2D::Kind, so the order must follow that enum.
const char *const CODE2D_NAMES[] = {"PDF417", "MaxiCode", "DataBar", "composite", "Aztec", "DataMatrix"};
const char *const DATABAR_TYPES[] = {"omnidirectional", "truncated", "stacked",         "stacked omnidirectional",
                                     "limited",         "expanded",  "expanded stacked"};  // n = 72..78
// UPC-E stands twice because both 68 and 69 select it; dropping one would shift every later entry.
const char *const COMPOSITE_LINEAR[] = {"EAN8",      "EAN13",    "UPC-A",
                                        "UPC-E",     "UPC-E",    "omnidirectional",
                                        "truncated", "stacked",  "stacked omnidirectional",
                                        "limited",   "expanded", "expanded stacked",
                                        "GS1-128"};  // a = 65..77

}  // namespace

// PDF417 (cn 48), MaxiCode (50), GS1 DataBar (51), composite (52), Aztec
// (53) and DataMatrix (54): settings, store (fn 80) and print (fn 81).
void Decoder::code2d_function(int cn, int fn, const uint8_t *arg, size_t args, size_t total) {
    // The QR code's 49 leaves a gap in the numbering: 50 - 49 = 1 is MaxiCode, while 48 has to be
    // mapped by itself.
    Code2D::Kind kind = cn == 48 ? Code2D::Pdf417 : static_cast<Code2D::Kind>(cn - 49);
    // A reference, so what is set or stored here lasts until a later command changes it.
    Code2D &c = code2d_[kind];
    std::string name = CODE2D_NAMES[kind];
    auto bad = [&]() { unknown(name + format(" fn=%ld (bad parameters)", fn), total, true); };
    // Tests that the argument exists before reading it, so a missing parameter counts as out of
    // range.
    auto in = [&](size_t i, int lo, int hi) { return args > i && arg[i] >= lo && arg[i] <= hi; };
    if (fn == 80) {  // store: m d...
        if (args < 1) return bad();
        if (kind == Code2D::DataBar) {  // m n d...: n the DataBar type
            // Passing this test also proves args is at least 2, which the args - 2 below depends
            // on.
            if (!in(1, 72, 78)) return bad();
            c.variant = DATABAR_TYPES[arg[1] - 72];
            c.data.assign(reinterpret_cast<const char *>(arg + 2), args - 2);
        } else if (kind == Code2D::Composite) {  // m a d...: m 48 the linear component, 49 the 2-D one
            if (args < 2) return bad();
            // The two components arrive in separate store commands, and each leaves the other
            // untouched.
            if (arg[0] == 48) {
                if (!in(1, 65, 77)) return bad();
                c.variant = COMPOSITE_LINEAR[arg[1] - 65];
                c.linear.assign(reinterpret_cast<const char *>(arg + 2), args - 2);
            } else {
                c.data.assign(reinterpret_cast<const char *>(arg + 2), args - 2);
            }
        } else {
            c.data.assign(reinterpret_cast<const char *>(arg + 1), args - 1);
        }
        // Set after either component of a composite, which is why the test below looks at both
        // strings as well.
        code2d_stored_[kind] = true;
        event(name + format(" store %ld bytes", static_cast<long>(args - 1)));
        return;
    }
    // A composite symbol needs both of its components.
    bool stored = code2d_stored_[kind] && (kind != Code2D::Composite || (!c.linear.empty() && !c.data.empty()));
    if (fn == 81) {
        if (!stored) {
            unknown("GS ( k " + name + " print with no data stored", total, true);
            return;
        }
        event(name + (c.variant.empty() ? "" : " " + c.variant) + " " + quoted(c.data) +
              (c.linear.empty() ? "" : " linear " + quoted(c.linear)));
        // Not moved, unlike the QR copy: c is the stored symbol itself and must survive for the
        // next print.
        place(c);
        return;
    }
    if (fn == 82) {
        symbol_size_request(c, stored, name);
        return;
    }
    // What remains are settings. Each is assigned only after its range test, so a refused command
    // changes nothing.
    switch (kind) {
    case Code2D::Pdf417:
        // PDF417 error correction is either a level or a ratio, and setting one cancels the other:
        // 48 53 gives ec 5 and ec_ratio 0, 49 10 gives ec_ratio 10 and ec -1. Rows may be 0 or
        // 3..90, but not 1 or 2.
        if (fn == 65 && in(0, 0, 30)) c.columns = arg[0];
        else if (fn == 66 && (in(0, 0, 0) || in(0, 3, 90))) c.rows = arg[0];
        else if (fn == 67 && in(0, 2, 8)) c.module = arg[0];
        else if (fn == 68 && in(0, 2, 8)) c.row_height = arg[0];
        else if (fn == 69 && args >= 2 && arg[0] == 48 && arg[1] >= 48 && arg[1] <= 56)
            c.ec = arg[1] - 48, c.ec_ratio = 0;
        else if (fn == 69 && args >= 2 && arg[0] == 49 && arg[1] >= 1 && arg[1] <= 40) c.ec_ratio = arg[1], c.ec = -1;
        else if (fn == 70 && in(0, 0, 1)) c.truncated = arg[0] == 1;
        else return bad();
        break;
    case Code2D::MaxiCode:
        // 50..54 become modes 2..6.
        if (fn == 65 && in(0, 50, 54)) c.mode = arg[0] - 48;
        else return bad();
        break;
    case Code2D::DataBar:
    case Code2D::Composite:
        if (fn == 67 && in(0, 2, 8)) c.module = arg[0];
        else if (fn == 71 && args >= 2) c.max_width = u16(arg);
        else if (fn == 72 && kind == Code2D::Composite && args >= 1) event(name + " HRI font ignored");
        else return bad();
        break;
    case Code2D::Aztec:
        // The layer limit depends on the form chosen in the same command: 4 for compact, 32
        // otherwise, so both arguments are checked before either is kept.
        if (fn == 66 && args >= 2 && (arg[0] == 0 || arg[0] == 1 || arg[0] == 48 || arg[0] == 49) &&
            arg[1] <= (digit_arg(arg[0]) ? 4 : 32))
            c.compact = digit_arg(arg[0]) == 1, c.layers = arg[1];
        else if (fn == 67 && in(0, 2, 16)) c.module = arg[0];
        else if (fn == 69 && in(0, 5, 95)) c.ec = arg[0];
        else return bad();
        break;
    case Code2D::DataMatrix:
        // Columns come before rows, and each may be 0..144.
        if (fn == 66 && args >= 3 && (arg[0] == 48 || arg[0] == 49) && arg[1] <= 144 && arg[2] <= 144)
            c.rectangle = arg[0] == 49, c.columns = arg[1], c.rows = arg[2];
        else if (fn == 67 && in(0, 2, 16)) c.module = arg[0];
        else return bad();
        break;
    }
    // Reached only by accepted settings, as bad ones have returned; at most three argument bytes
    // are shown.
    event(name + format(" fn=%ld ", fn) + hex(arg, std::min<size_t>(args, 3)));
}

}  // namespace vprinter
