// What a client asks the printer and waits for: its identity (GS I), the
// user setup (GS ( E), a process ID's echo (GS ( H), the graphics memory
// (GS ( L functions 48, 51, 52, 64, 80) and a stored symbol's size
// (GS ( k function 82). And what prints from memory: NV bit images (FS q,
// FS p) and the macro (GS :, GS ^).
#include <algorithm>

#include "decoder.h"
#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

namespace {

constexpr uint8_t NUL = 0x00, SEPARATOR = 0x1F;

std::string decimal(long v) { return std::to_string(v); }

}  // namespace

// GS I n: 1 (49) model ID, 2 (50) type ID, 3 (51) version ID, one byte each;
// 65..69 firmware, maker, model, serial number and fonts as "_" text NUL.
void Decoder::printer_id(uint8_t n) {
    bool wide = model_.paper_width == PAPER_WIDTH_DOTS;
    std::string id;
    switch (n) {
    case 1:
    case 49: id = "\x20"; break;
    // Type: bit 0 two-byte characters, bit 1 autocutter; bit 4 is always clear.
    case 2:
    case 50: id = std::string(1, static_cast<char>(0x02 | (model_.kanji != Kanji::None ? 0x01 : 0x00))); break;
    case 3:
    case 51: id = "\x10"; break;
    case 65: id = "_1.00" + std::string(1, NUL); break;
    case 66: id = "_VORN" + std::string(1, NUL); break;
    case 67: id = std::string(wide ? "_VP-80" : "_VP-58") + std::string(1, NUL); break;
    case 68: id = "_VP00000001" + std::string(1, NUL); break;
    case 69: id = "_" + std::string(kanji_font_name(model_.kanji)) + std::string(1, NUL); break;
    default: unknown(format("GS I %ld (not answered)", n), 3, true); return;
    }
    event(format("GS I %ld (printer ID)", n));
    answer(id);
}

// GS ( E pL pH fn ...: the user setup. Function 1 (d "IN") enters the user
// setting mode and says so, 2 ("OUT") leaves it, 3 and 5 set memory
// switches and customized values, 4 and 6 send them back.
void Decoder::user_setup(const uint8_t *arg, size_t args, size_t total) {
    int fn = args ? arg[0] : -1;
    auto bad = [&] { unknown(format("GS ( E function %ld (bad parameters)", fn), total, true); };
    switch (fn) {
    case 1:
        if (args < 3 || arg[1] != 'I' || arg[2] != 'N') return bad();
        event("GS ( E function 1 (user setting mode)");
        answer({0x37, 0x20, NUL});
        return;
    case 2:
        if (args < 4 || arg[1] != 'O' || arg[2] != 'U' || arg[3] != 'T') return bad();
        event("GS ( E function 2 (user setting mode ended)");
        return;
    case 3:  // a b8..b1 for each switch a: '0' off, '1' on, '2' as it is
        for (size_t i = 1; i + 9 <= args; i += 9) {
            int a = arg[i];
            if (a < 1 || a > 8) return bad();
            for (int bit = 0; bit < 8; bit++) {
                uint8_t v = arg[i + 1 + bit], mask = static_cast<uint8_t>(0x80 >> bit);
                if (v == '0') memory_switches_[a - 1] &= static_cast<uint8_t>(~mask);
                else if (v == '1') memory_switches_[a - 1] |= mask;
            }
        }
        event("GS ( E function 3 (memory switches set)");
        return;
    case 4: {  // a: switch a's bits 8..1 as '0' and '1'
        if (args < 2 || arg[1] < 1 || arg[1] > 8) return bad();
        std::string bits;
        for (int bit = 0; bit < 8; bit++) bits += memory_switches_[arg[1] - 1] & (0x80 >> bit) ? '1' : '0';
        event(format("GS ( E function 4 (memory switch %ld)", arg[1]));
        answer(std::string{0x37, 0x21} + bits + std::string(1, NUL));
        return;
    }
    case 5:  // a nL nH for each setting a
        for (size_t i = 1; i + 3 <= args; i += 3) customized_[arg[i]] = u16(arg + i + 1);
        event("GS ( E function 5 (customized values set)");
        return;
    case 6: {  // a: setting a's value
        if (args < 2) return bad();
        auto it = customized_.find(arg[1]);
        event(format("GS ( E function 6 (customized value %ld)", arg[1]));
        answer(std::string{0x37, 0x27} + decimal(arg[1]) + std::string(1, SEPARATOR) +
               decimal(it == customized_.end() ? 0 : it->second) + std::string(1, NUL));
        return;
    }
    default: event("setup GS ( E " + hex(arg - 2, std::min<size_t>(args + 2, 8)) + " (user setup)");
    }
}

// GS ( H pL pH fn m ...: function 48 echoes a process ID d1..d4 once
// everything before it has been processed (here, at once).
void Decoder::response_request(const uint8_t *arg, size_t args, size_t total) {
    if (args >= 6 && arg[0] == 48 && arg[1] == 48) {
        bool digits = std::all_of(arg + 2, arg + 6, [](uint8_t d) { return d >= '0' && d <= '9'; });
        if (!digits) return unknown("GS ( H function 48 (process ID not digits)", total, true);
        event("GS ( H process ID " + std::string(reinterpret_cast<const char *>(arg + 2), 4));
        answer(std::string{0x37, 0x22} + std::string(reinterpret_cast<const char *>(arg + 2), 4) + std::string(1, NUL));
        return;
    }
    if (args >= 3 && arg[0] == 49 && arg[1] == 48) {
        event("ignored GS ( H function 49 (offline response) " + hex(arg + 2, 1));
        return;
    }
    unknown("GS ( H (bad parameters)", total, true);
}

// GS ( L functions 48, 51 and 52: the graphics memory's capacity and what
// is left of it, in bytes, as "7" id digits NUL; 64 and 80: the keys of the
// NV and download graphics, as "7" id '@' kc1 kc2 ... NUL. Both kinds share
// this printer's graphics memory.
void Decoder::graphics_request(int fn, const std::string &name) {
    size_t capacity = MAX_KEPT_GRAPHICS_DOTS / 8, left = (MAX_KEPT_GRAPHICS_DOTS - graphics_dots_) / 8;
    event(name);
    std::string reply;
    if (fn == 48) reply = std::string{0x37, 0x30} + decimal(static_cast<long>(capacity));
    else if (fn == 51) reply = std::string{0x37, 0x31} + decimal(static_cast<long>(left));
    else if (fn == 52) reply = std::string{0x37, 0x32} + decimal(static_cast<long>(left));
    else {
        reply = std::string{0x37, fn == 64 ? '\x72' : '\x73', 0x40};
        for (const auto &kept : fn == 64 ? nv_graphics_ : download_graphics_) {
            reply += static_cast<char>(kept.first >> 8);
            reply += static_cast<char>(kept.first & 0xFF);
        }
    }
    answer(reply + std::string(1, NUL));
}

// GS ( k function 82: the stored symbol's size in dots, as "7" "6" width
// 0x1F height 0x1F ('0' printable or '1' not) NUL.
void Decoder::symbol_size_request(const Block &symbol, bool stored, const std::string &name) {
    int width = 0, height = 0;
    bool printable = stored && measure_ && measure_(symbol, &width, &height);
    if (!printable) width = height = 0;
    event(name + format(" size %ldx%ld", width, height) + (printable ? "" : " (cannot be printed)"));
    answer(std::string{0x37, 0x36} + decimal(width) + std::string(1, SEPARATOR) + decimal(height) +
           std::string(1, SEPARATOR) + (printable ? '0' : '1') + std::string(1, NUL));
}

// FS q n [xL xH yL yH d...] x n: defines NV bit images 1..n, each x * 8 dots
// wide and y * 8 tall in columns of y bytes, in place of all before them.
size_t Decoder::step_nv_bit_images(const uint8_t *p, size_t n) {
    NEED(3);
    size_t pos = 3;
    uint64_t dots = 0;
    bool sizes_ok = p[2] != 0;
    for (int i = 0; i < p[2]; i++) {
        NEED(pos + 4);
        int x = u16(p + pos), y = u16(p + pos + 2);
        uint64_t k = uint64_t(x) * y * 8;
        if (pos + 4 + k > MAX_BUFFERED_COMMAND) {
            unknown("FS q (NV bit images too large)", static_cast<size_t>(pos + 4 + k), true);
            return skip_long(pos + 4 + k, n);
        }
        if (x < 1 || x > 1023 || y < 1 || y > 288) sizes_ok = false;
        dots += k * 8;
        pos += 4 + static_cast<size_t>(k);
    }
    NEED(pos);
    size_t freed = 0;
    for (const auto &kept : nv_bit_images_) freed += kept.second.dots.size();
    if (!sizes_ok) {
        unknown("FS q (bad parameters)", pos, true);
        return pos;
    }
    if (graphics_dots_ - freed + dots > MAX_KEPT_GRAPHICS_DOTS) {
        unknown("FS q (NV memory full)", pos, true);
        return pos;
    }
    graphics_dots_ -= freed;
    nv_bit_images_.clear();
    size_t at = 3;
    for (int i = 1; i <= p[2]; i++) {
        int x = u16(p + at), y = u16(p + at + 2);
        Image img = blank(x * 8, y * 8);
        or_columns(img, p + at + 4, img.width, img.height);  // columns of y bytes
        graphics_dots_ += img.dots.size();
        nv_bit_images_[i] = std::move(img);
        at += 4 + static_cast<size_t>(x) * y * 8;
    }
    event(format("FS q %ld NV bit images defined", p[2]));
    return pos;
}

// FS p n m: prints NV bit image n, m 0..3 (or '0'..'3'): bit 0 double width, bit 1 double height.
void Decoder::print_nv_bit_image(uint8_t n, uint8_t m) {
    int mode = digit_arg(m);
    auto it = nv_bit_images_.find(n);
    if (mode > 3) return unknown("FS p " + hex(&n, 1) + " " + hex(&m, 1) + " (bad mode)", 4, true);
    if (it == nv_bit_images_.end()) return unknown(format("FS p %ld (no such NV bit image)", n), 4, true);
    print_graphic(it->second, (mode & 1) + 1, (mode >> 1) + 1, format("NV bit image %ld (FS p)", n));
}

// GS : starts the macro's definition: what follows, up to the next GS :, is
// kept (at most MAX_MACRO_BYTES) and not printed.
void Decoder::start_macro() {
    macro_.clear();
    macro_recording_ = true;
    event("GS : macro definition started");
}

// Takes bytes into the macro being defined; returns how many it took, 0
// when a GS at the end may start the GS : that ends it.
size_t Decoder::record_macro(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (macro_.size() + i == MAX_MACRO_BYTES) {
            macro_.append(reinterpret_cast<const char *>(p), i);
            macro_recording_ = false;
            event(format("GS : macro full: defined with its first %ld bytes", static_cast<long>(MAX_MACRO_BYTES)));
            return i;
        }
        if (p[i] != GS) continue;
        if (i + 1 == n) {
            macro_.append(reinterpret_cast<const char *>(p), i);
            return i;
        }
        if (p[i + 1] == ':') {
            macro_.append(reinterpret_cast<const char *>(p), i);
            macro_recording_ = false;
            event(format("GS : macro defined, %ld bytes", static_cast<long>(macro_.size())));
            return i + 2;
        }
    }
    macro_.append(reinterpret_cast<const char *>(p), n);
    return n;
}

// GS ^ r t m: runs the macro r times, t * 100 ms apart; m 1 waits for the
// feed button before each run, which this printer does not have: it runs at once.
void Decoder::run_macro(uint8_t r, uint8_t t, uint8_t m) {
    if (macro_running_) return event("ignored GS ^ inside the macro");
    if (macro_.empty()) return unknown("GS ^ with no macro defined", 5, true);
    event(format("GS ^ macro run %ld times", r) + format(", %ld ms apart", t * 100L) +
          (m == 1 ? " (no feed button: not waited for)" : ""));
    macro_running_ = true;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(macro_.data());
    for (int run = 0; run < r; run++) {
        size_t pos = 0;
        while (pos < macro_.size()) {
            size_t used = step(bytes + pos, macro_.size() - pos);
            if (used == 0 || skip_remaining_) {
                skip_remaining_ = 0;
                event(format("macro ends inside a command: its last %ld bytes not run",
                             static_cast<long>(macro_.size() - pos)));
                break;
            }
            pos += used;
        }
    }
    macro_running_ = false;
}

}  // namespace vprinter
