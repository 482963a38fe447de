// ESC/POS decoding. step() takes one character or one command from the
// front of the unconsumed bytes and returns 0 when the command is not
// complete yet, so feed() keeps the tail for the next write. Commands of a
// fixed length run from a table once all their bytes are here; the few of
// a variable length have steps of their own.
#include "decoder.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

const char *align_name(Align a) {
    switch (a) {
    case Align::Left: return "left";
    case Align::Center: return "center";
    case Align::Right: return "right";
    }
    return "?";
}

const char *paper_name(Paper p) {
    switch (p) {
    case Paper::Ok: return "ok";
    case Paper::NearEnd: return "near";
    case Paper::Out: return "out";
    }
    return "?";
}

// Members initialise in the order the header declares them, so events_ already exists when layout_
// is built on it.
Decoder::Decoder(const PrinterModel &model) : model_(model), layout_(events_, model.paper_width) { initialise(); }

// Restores the settings to their power-on values. Graphics kept by key, the macro, the printer's
// state and any bytes still pending are left alone, as is kanji_logged_, so the placeholder notice
// is not logged again after a reset.
void Decoder::initialise() {
    layout_.reset();
    code_page_ = find_code_page(0);
    international_ = find_international_set(0);
    barcode_settings_ = Barcode{};
    qr_settings_ = QrCode{};
    qr_data_.clear();
    qr_stored_ = false;
    for (int k = 0; k < 6; k++) {
        code2d_[k] = Code2D{};
        // The index doubles as the kind, so code2d_ must have one slot per Code2D::Kind, in the
        // enum's order.
        code2d_[k].kind = static_cast<Code2D::Kind>(k);
        code2d_stored_[k] = false;
    }
    code2d_[Code2D::MaxiCode].module = 1;  // MaxiCode has a fixed size
    kanji_ = false;
    kanji_system_ = 0;
    kanji_mode_ = KanjiMode{};
    user_set_ = false;
    // The slots and user_glyphs_ must be emptied together: put_char looks a nonzero slot up with
    // at(), which throws when the glyph is gone. next_user_char_ runs on, so new definitions do
    // not restart at code points that earlier receipts may carry.
    for (auto &font : user_defined_)
        for (char32_t &cp : font) cp = 0;
    user_glyphs_.clear();
    buffer_graphic_ = Image{};
    download_image_ = Image{};
}

void Decoder::feed(const uint8_t *data, size_t length) {
    // The rest of a command that skip_long cut short comes first in the new write. With 907 bytes
    // still to discard and 1000 arriving, 907 are dropped and 93 are decoded.
    if (skip_remaining_) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(skip_remaining_, length));
        skip_remaining_ -= k;
        data += k;
        length -= k;
    }
    pending_.insert(pending_.end(), data, data + length);
    size_t pos = 0;
    while (pos < pending_.size()) {
        // Chosen afresh for each command, so one that turns recording on or off takes effect from
        // the very next byte.
        size_t used = macro_recording_ ? record_macro(pending_.data() + pos, pending_.size() - pos)
                                       : step(pending_.data() + pos, pending_.size() - pos);
        // The tail stays in pending_ and is decoded again from its first byte on the next call. A
        // step must therefore not act before its last NEED, or its effect would happen twice.
        if (used == 0) break;
        pos += used;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Discards a command of total bytes of which n are here; the rest goes as it arrives.
size_t Decoder::skip_long(uint64_t total, size_t n) {
    // n has to reach the end of the bytes at hand, because feed() discards skip_remaining_ from
    // the start of the next write. For a total of 1007 with 100 here, it returns 100 and leaves
    // 907.
    if (total <= n) return static_cast<size_t>(total);
    skip_remaining_ = total - n;
    return n;
}

size_t Decoder::held() const {
    return pending_.size() + graphics_dots_ + layout_.receipt_dots() + buffer_graphic_.dots.size() +
           download_image_.dots.size() + macro_.size();
}

// With length_known false, the caller steps over just the bytes it recognised, and whatever
// follows is decoded as ordinary text or commands.
void Decoder::unknown(const std::string &what, size_t skipped, bool length_known) {
    event("unknown " + what +
          format(length_known ? " skipped %ld bytes" : " skipped %ld bytes (length unknown)",
                 static_cast<long>(skipped)));
}

void Decoder::answer(std::initializer_list<uint8_t> bytes) { answer(std::string(bytes.begin(), bytes.end())); }

void Decoder::answer(const std::string &bytes) {
    std::vector<uint8_t> v(bytes.begin(), bytes.end());
    // Answers withheld while silent are logged but not queued, so they do not go out when silence
    // ends.
    if (status_.silent()) {
        event("silent not-answered " + hex(v.data(), v.size()));
        return;
    }
    output_.insert(output_.end(), v.begin(), v.end());
    event("answer " + hex(v.data(), v.size()));
}

void Decoder::status_back() {
    auto m = status_.message();
    event("status-back");
    answer({m[0], m[1], m[2], m[3]});
}

// The state changes before status_back() builds its message, so the message carries the new state.
// The other setters that report a change keep the same order.
void Decoder::set_offline(bool on) {
    bool due = status_.set_offline(on);
    event(std::string("state offline ") + (on ? "on" : "off"));
    if (due) status_back();
}

void Decoder::set_cover_open(bool open) {
    bool due = status_.set_cover_open(open);
    event(std::string("state cover ") + (open ? "open" : "closed"));
    if (due) status_back();
}

void Decoder::set_paper(Paper paper) {
    bool due = status_.set_paper(paper);
    event(std::string("state paper ") + paper_name(paper));
    if (due) status_back();
}

void Decoder::set_silent(bool on) {
    status_.set_silent(on);
    event(std::string("state silent ") + (on ? "on" : "off"));
}

namespace {

// Runs p's command from the table: the bytes it used, 0 while incomplete,
// or -1 when the table has no such command.
long run_fixed(const FixedTable &table, Decoder &d, const uint8_t *p, size_t n) {
    // Reads p[1], so callers make sure of two bytes first. The length counts the prefix and code
    // byte too: for an entry of 3, two bytes give 0 and the third lets it run.
    const Fixed &f = table[p[1]];
    if (!f.length) return -1;
    if (n < f.length) return 0;
    f.run(d, p);
    return f.length;
}

}  // namespace

// Needs at least one byte, which feed()'s loop condition guarantees.
size_t Decoder::step(const uint8_t *p, size_t n) {
    uint8_t b = p[0];
    if (b >= 0x20) return step_text(p, n);
    switch (b) {
    case LF: layout_.print_line(-1); return 1;
    case CR: return 1;  // lines end on LF
    case HT: layout_.tab(); return 1;
    case FF:
        if (layout_.page_mode()) layout_.print_page(true);
        else layout_.flush_line();
        return 1;
    case 0x00: return 1;
    case DLE: return step_dle(p, n);
    case ESC: return step_esc(p, n);
    case GS: return step_gs(p, n);
    case FS: return step_fs(p, n);
    default: unknown("control " + hex(p, 1), 1, true); return 1;
    }
}

size_t Decoder::step_dle(const uint8_t *p, size_t n) {
    NEED(2);
    switch (p[1]) {
    case EOT: {
        NEED(3);
        int what = p[2];
        if (what >= 1 && what <= 4) {
            event(format("status-request %ld", what));
            answer({status_.status_byte(what)});
            return 3;
        }
        // These two carry one more parameter byte; it is taken here so that it does not print as
        // text.
        if (what == 7 || what == 8) {
            NEED(4);
            unknown("DLE EOT " + hex(p + 2, 2) + " (not answered)", 4, true);
            return 4;
        }
        unknown("DLE EOT " + hex(p + 2, 1), 3, true);
        return 3;
    }
    case ENQ:
        NEED(3);
        event("DLE ENQ " + hex(p + 2, 1) + " (recovery request)");
        return 3;
    case DC4: {
        NEED(3);
        // The length depends on the function byte. 10 14 01 00 05 is five bytes long and logs
        // "drawer-pulse 00 05".
        size_t len = p[2] == 8 ? 10 : (p[2] == 1 || p[2] == 2 || p[2] == 7) ? 5 : 3;
        NEED(len);
        if (p[2] == 1) event("drawer-pulse " + hex(p + 3, 2));
        else unknown("DLE DC4 " + hex(p + 2, 1), len, true);
        return len;
    }
    // Drops DLE alone, so the byte after it is decoded in its own right and may start a command.
    default: unknown("DLE " + hex(p + 1, 1), 1, false); return 1;
    }
}

size_t Decoder::step_esc(const uint8_t *p, size_t n) {
    NEED(2);
    // The table goes first, so an entry there wins over a case below. The test is >= 0 because 0
    // means incomplete and must be passed on to feed().
    if (long used = run_fixed(Commands::esc, *this, p, n); used >= 0) return static_cast<size_t>(used);
    switch (p[1]) {
    case 'D': return step_tabs(p, n);
    case '*': return step_bit_image(p, n);
    case '&': return step_user_chars(p, n);
    case '(': {
        NEED(5);
        // The length word excludes the five header bytes: 03 01 gives 3 + 256 = 259, a total of
        // 264.
        uint64_t total = 5 + u16(p + 3);
        unknown(std::string("ESC ( ") + static_cast<char>(p[2]), static_cast<size_t>(total), true);
        return skip_long(total, n);
    }
    default: unknown("ESC " + hex(p + 1, 1), 2, false); return 2;
    }
}

// ESC D n1 ... NUL: at most 32 tab stops; a 33rd byte ends the command.
size_t Decoder::step_tabs(const uint8_t *p, size_t n) {
    std::vector<int> tabs;
    size_t i = 2;
    for (;; i++) {
        NEED(i + 1);
        // Tested before the limit, so the NUL after a full 32 stops is still consumed. A nonzero
        // 33rd byte is left for the next step.
        if (p[i] == 0) {
            i++;
            break;
        }
        if (tabs.size() == 32) break;
        tabs.push_back(p[i]);
    }
    // Replaces the whole list, so ESC D NUL clears every stop. ESC D 8 16 NUL leaves two and uses
    // five bytes.
    layout_.settings.tabs = tabs;
    event(format("ESC D %ld tab stops", static_cast<long>(tabs.size())));
    return i;
}

size_t Decoder::step_gs(const uint8_t *p, size_t n) {
    NEED(2);
    if (long used = run_fixed(Commands::gs, *this, p, n); used >= 0) return static_cast<size_t>(used);
    switch (p[1]) {
    case 'V': return step_cut(p, n);
    case 'v':
        NEED(3);
        if (p[2] != '0') {
            unknown("GS v " + hex(p + 2, 1), 3, false);
            return 3;
        }
        return step_raster(p, n);
    case 'k': return step_barcode(p, n);
    case '(': return step_gs_paren(p, n);
    case '8': {
        NEED(7);
        // Widened before shifting: a high byte of 0x80 or more would overflow an int, and adding
        // the header could pass 32 bits.
        uint64_t length = uint64_t(p[3]) | uint64_t(p[4]) << 8 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 24;
        if (p[2] == 'L') return step_graphics(p, n, 7, length);
        unknown(std::string("GS 8 ") + static_cast<char>(p[2]), static_cast<size_t>(7 + length), true);
        return skip_long(7 + length, n);
    }
    case '*': return step_download_image(p, n);
    case 'g':
        NEED(3);
        if (p[2] == '0' || p[2] == '2') {
            NEED(6);
            event("ignored GS g " + hex(p + 2, 4));
            return 6;
        }
        unknown("GS g " + hex(p + 2, 1), 3, false);
        return 3;
    default: unknown("GS " + hex(p + 1, 1), 2, false); return 2;
    }
}

// GS V m [n]: the cut; the forms with n feed n dots first.
size_t Decoder::step_cut(const uint8_t *p, size_t n) {
    NEED(3);
    int m = p[2];
    bool partial = m == 1 || m == 49 || m == 66 || m == 98 || m == 104;
    if (m == 0 || m == 1 || m == 48 || m == 49) {
        layout_.cut(partial ? "partial" : "full");
        return 3;
    }
    if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
        NEED(4);
        // The unfinished line has to come out before the feed, so that the blank dots lie between
        // it and the cut. 1D 56 42 10 prints the line, feeds 16 dots and cuts partially.
        layout_.flush_line();
        if (p[3]) layout_.feed_dots(p[3]);
        layout_.cut(partial ? "partial" : "full");
        return 4;
    }
    unknown("GS V " + hex(p + 2, 1), 3, false);
    return 3;
}

size_t Decoder::step_gs_paren(const uint8_t *p, size_t n) {
    NEED(5);
    uint8_t letter = p[2];
    // The 16-bit length caps total at 65540 bytes, so waiting for the whole command below keeps
    // pending_ small.
    size_t len = u16(p + 3), total = 5 + len;
    if (letter == 'k') {
        NEED(total);
        return step_codes(p, len, total);
    }
    // Goes on without NEED(total), as step_graphics is given n and the length. The header size of
    // 5, against 7 for GS 8 L, tells it where the data starts.
    if (letter == 'L') return step_graphics(p, n, 5, len);
    if (letter == 'E' || letter == 'H') {
        NEED(total);
        if (letter == 'E') user_setup(p + 5, len, total);
        else response_request(p + 5, len, total);
        return total;
    }
    unknown(std::string("GS ( ") + static_cast<char>(letter), total, true);
    return skip_long(total, n);
}

size_t Decoder::step_fs(const uint8_t *p, size_t n) {
    NEED(2);
    if (long used = run_fixed(Commands::fs, *this, p, n); used >= 0) return static_cast<size_t>(used);
    switch (p[1]) {
    case 'q': return step_nv_bit_images(p, n);
    case '(': {
        NEED(5);
        size_t total = 5 + u16(p + 3);
        unknown(std::string("FS ( ") + static_cast<char>(p[2]), total, true);
        return skip_long(total, n);
    }
    default: unknown("FS " + hex(p + 1, 1), 2, false); return 2;
    }
}

}  // namespace vprinter
