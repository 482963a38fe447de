// ESC/POS decoding. step() takes one character or one command from the
// front of the unconsumed bytes and returns 0 when the command is not
// complete yet, so feed() keeps the tail for the next write.
#include "decoder.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Align grows; "?" covers a value outside the enumeration.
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

// The signature is taken after initialise(), so that it describes a fully set up decoder; GS a
// takes it again when the mask changes.
Decoder::Decoder() {
    initialise();
    last_signature_ = status_back_signature();
}

// Shared by the constructor and ESC @, so what is left out here survives a reset: the keyed NV and
// download graphics with their dot count, the receipt being built, queued events and output, and
// the automatic status mask. A new setting that ESC @ must restore belongs here.
void Decoder::initialise() {
    style_ = Style{};
    align_ = Align::Left;
    line_spacing_ = DEFAULT_LINE_SPACING;
    char_spacing_ = 0;
    code_page_ = find_code_page(0);
    tabs_.clear();
    // Stops are in character cells, not dots: 8, 16 and so on up to 256, which makes 32 stops, the
    // same limit that ESC D applies. HT multiplies them by the current cell width.
    for (int t = 8; t <= 32 * 8; t += 8) tabs_.push_back(t);
    barcode_settings_ = Barcode{};
    qr_settings_ = QrCode{};
    qr_data_.clear();
    qr_stored_ = false;
    // The index doubles as the Kind value, so the order of the enumerators and the size of both
    // arrays have to agree with this loop.
    for (int k = 0; k < 6; k++) {
        code2d_[k] = Code2D{};
        code2d_[k].kind = static_cast<Code2D::Kind>(k);
        code2d_stored_[k] = false;
    }
    code2d_[Code2D::MaxiCode].module = 1;  // MaxiCode has a fixed size
    area_left_ = 0;
    area_width_ = PAPER_WIDTH_DOTS;
    kanji_ = false;
    kanji_system_ = 0;
    user_set_ = false;
    // An entry of 0 means the character has no user-defined form. The entries are keys into
    // user_glyphs_, so both are cleared together; otherwise glyphs would stay behind with nothing
    // referring to them.
    for (auto &font : user_defined_)
        for (char32_t &cp : font) cp = 0;
    user_glyphs_.clear();
    buffer_graphic_ = Image{};
    download_image_ = Image{};
    line_ = TextLine{};
    line_x_ = 0;
    pending_graphic_height_ = 0;
    page_mode_ = false;
    page_content_ = Page{};
    page_area_[0] = page_area_[1] = 0;
    page_area_[2] = PAPER_WIDTH_DOTS;
    page_area_[3] = DEFAULT_PAGE_HEIGHT;
    direction_ = 0;
    // Comes after the page area and direction are set, the same order that ESC T and ESC W follow.
    restart_page_position();
}

// First pays off bytes still owed to a command being discarded, then decodes from the buffer. With
// 100 bytes owed and a write of 30, all 30 are dropped, 70 stay owed and nothing is buffered.
// While bytes are owed pending_ is empty, because skip_long() uses up the whole buffer when it
// sets the count.
void Decoder::feed(const uint8_t *data, size_t length) {
    if (skip_remaining_) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(skip_remaining_, length));
        skip_remaining_ -= k;
        data += k;
        length -= k;
    }
    pending_.insert(pending_.end(), data, data + length);
    size_t pos = 0;
    while (pos < pending_.size()) {
        // step() gets at least one byte and a pointer straight into pending_, so a handler must
        // not change pending_ while it runs.
        size_t used = step(pending_.data() + pos, pending_.size() - pos);
        // The unfinished command stays in pending_ and is decoded again from its first byte on the
        // next write. A handler therefore has to check that its bytes are here before it changes
        // state or logs an event, or the effect would happen twice.
        if (used == 0) break;
        pos += used;
    }
    // Erasing once after the loop avoids moving the remaining bytes forward after each command.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Discards a command of total bytes of which n are here; the rest goes as it arrives.
size_t Decoder::skip_long(uint64_t total, size_t n) {
    if (total <= n) return static_cast<size_t>(total);
    skip_remaining_ = total - n;
    return n;
}

// Adds buffered bytes and image dots into one figure. graphics_dots_ counts the keyed graphics;
// the print buffer and the downloaded image are not in it, so they are added separately.
size_t Decoder::held() const {
    return pending_.size() + graphics_dots_ + receipt_dots_ + buffer_graphic_.dots.size() + download_image_.dots.size();
}

// Hands over the finished receipts and leaves the list empty, so a second call without new input
// returns nothing. Events and output are taken the same way.
std::vector<Receipt> Decoder::take_receipts() { return std::move(done_); }

Receipt Decoder::take_pending() {
    // Text that has not yet been ended by LF is still in the line, so it is flushed into the
    // receipt before the receipt is moved out.
    flush_line();
    Receipt r = std::move(receipt_);
    receipt_ = Receipt{};
    return r;
}

std::vector<std::string> Decoder::take_events() { return std::move(events_); }

std::vector<uint8_t> Decoder::take_output() { return std::move(output_); }

void Decoder::event(std::string text) { events_.push_back(std::move(text)); }

// With length_known false, the bytes skipped are a minimum: any operands that follow are decoded
// as ordinary input and may show up as text.
void Decoder::unknown(const std::string &what, size_t skipped, bool length_known) {
    event("unknown " + what + format(length_known ? " skipped %ld bytes" : " skipped %ld bytes (length unknown)",
                                     static_cast<long>(skipped)));
}

void Decoder::answer(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> v(bytes);
    // In silent mode the reply is logged but does not reach output_, so the host gets no bytes
    // back.
    if (silent_) {
        event("silent not-answered " + hex(v.data(), v.size()));
        return;
    }
    output_.insert(output_.end(), v.begin(), v.end());
    event("answer " + hex(v.data(), v.size()));
}

// Bytes from 0x20 up, including those above 0x7F, are text; lower ones are control codes or start
// a command. The result is the number of bytes used, or 0 to wait for more.
size_t Decoder::step(const uint8_t *p, size_t n) {
    uint8_t b = p[0];
    if (b >= 0x20) return step_text(p, n);
    switch (b) {
    case LF: print_line(-1); return 1;
    case CR: return 1;  // lines end on LF
    case HT: {
        // The cell includes the extra character spacing, scaled by the style's width. With a cell
        // of 12 dots and line_x_ at 100, stop 8 lies at 96 and is passed over, so stop 16 at 192
        // is taken.
        int cell = style_.cell_width() + char_spacing_ * style_.width;
        for (int t : tabs_)
            if (t * cell > line_x_) {
                // If the next stop lies beyond the print area the tab has no effect, and later
                // stops are not tried; the same goes when no stop is left.
                if (t * cell <= area_width()) move_to(t * cell, nullptr);
                break;
            }
        return 1;
    }
    case FF:
        if (page_mode_) print_page(true);
        else flush_line();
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
            answer({status_byte(what)});
            return 3;
        }
        // These two requests carry a fourth byte, which is consumed with them so that it is not
        // decoded as input of its own.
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
        // The length depends on the function byte: 8 makes a 10-byte command, 1, 2 and 7 make 5
        // bytes, and other values are taken as 3.
        size_t len = p[2] == 8 ? 10 : (p[2] == 1 || p[2] == 2 || p[2] == 7) ? 5 : 3;
        NEED(len);
        if (p[2] == 1) event("drawer-pulse " + hex(p + 3, 2));
        else unknown("DLE DC4 " + hex(p + 2, 1), len, true);
        return len;
    }
    // Gives up the DLE alone, so the next byte is decoded afresh: DLE followed by 'A' prints an A.
    default: unknown("DLE " + hex(p + 1, 1), 1, false); return 1;
    }
}

size_t Decoder::step_esc(const uint8_t *p, size_t n) {
    NEED(2);
    uint8_t c = p[1];
    switch (c) {
    case '@':
        // Unprinted text is lost on a reset, and the event records that. Page mode is left before
        // initialise(), which clears the page flag and the page content.
        if (!line_.runs.empty()) event("discarded unprinted line");
        if (page_mode_) leave_page_mode("ESC @");
        initialise();
        event("ESC @ initialise");
        return 2;
    case '!': {
        NEED(3);
        uint8_t m = p[2];
        // Sets five attributes at once, so bits that are 0 switch their attribute off. 0x30 gives
        // double height and width but also ends bold and underline, and a 4x4 size from GS !
        // becomes 2x2.
        style_.font_b = m & 0x01;
        style_.bold = m & 0x08;
        style_.height = m & 0x10 ? 2 : 1;
        style_.width = m & 0x20 ? 2 : 1;
        style_.underline = m & 0x80 ? 1 : 0;
        event("ESC ! " + hex(p + 2, 1));
        return 3;
    }
    case 'E':
    case 'G':
        NEED(3);
        // Both commands drive the same flag, so ESC G 0 also ends bold started by ESC E. The low
        // bit decides, which makes '0' (0x30) off and '1' (0x31) on.
        style_.bold = p[2] & 1;
        event(std::string("ESC ") + static_cast<char>(c) + " " + hex(p + 2, 1));
        return 3;
    case '-': {
        NEED(3);
        int u = digit_arg(p[2]);
        // A value above 2 leaves the underline as it was, though the event is still logged.
        if (u <= 2) style_.underline = u;
        event("ESC - " + hex(p + 2, 1));
        return 3;
    }
    case 'a':
        NEED(3);
        if (!align_from(p[2], &align_)) unknown("ESC a " + hex(p + 2, 1) + " (bad alignment)", 3, true);
        else event(std::string("ESC a ") + align_name(align_));
        return 3;
    case 'M':
        NEED(3);
        style_.font_b = digit_arg(p[2]) == 1;
        event("ESC M " + hex(p + 2, 1));
        return 3;
    case '2': line_spacing_ = DEFAULT_LINE_SPACING; event("ESC 2"); return 2;
    case '3':
        NEED(3);
        line_spacing_ = p[2];
        event(format("ESC 3 %ld", p[2]));
        return 3;
    case ' ':
        NEED(3);
        char_spacing_ = p[2];
        event(format("ESC SP %ld", p[2]));
        return 3;
    case 'd':
        NEED(3);
        // With text waiting, the feed is at least one line: at a spacing of 30 dots, n = 3 feeds
        // 90 and n = 0 feeds 30. On an empty line n = 0 does nothing. ESC J takes its n in dots
        // and has no such minimum.
        if (!line_.runs.empty()) print_line(std::max<int>(p[2], 1) * line_spacing_);
        else if (p[2]) feed_dots(p[2] * line_spacing_);
        event(format("ESC d %ld", p[2]));
        return 3;
    case 'J':
        NEED(3);
        if (!line_.runs.empty()) print_line(p[2]);
        else if (p[2]) feed_dots(p[2]);
        event(format("ESC J %ld", p[2]));
        return 3;
    case 't': {
        NEED(3);
        // An unavailable page leaves the current one selected. The message below reads
        // code_page_->name, so page 0, chosen by initialise(), has to exist in the table.
        if (const CodePage *page = find_code_page(p[2])) {
            if (page->number == 255 && code_page_ != page) event("ESC t 255: user-defined characters are drawn as U+FFFD");
            code_page_ = page;
            event(std::string("ESC t ") + page->name);
        } else {
            unknown(format("ESC t %ld (code page not available, kept ", p[2]) + code_page_->name + ")", 3, true);
        }
        return 3;
    }
    case '$':
    case '\\': {
        NEED(4);
        int v = p[2] | p[3] << 8;
        // The relative form is signed: F6 FF means -10, so from line_x_ 100 the target is 90. The
        // sum is passed on unclamped and can be negative; the event shows the operand rather than
        // the target.
        if (c == '\\') v = line_x_ + static_cast<int16_t>(v);
        event(format(c == '$' ? "ESC $ %ld" : "ESC \\ %ld", c == '$' ? v : static_cast<int16_t>(p[2] | p[3] << 8)));
        move_to(v, c == '$' ? "ESC $" : "ESC \\");
        return 4;
    }
    case 'D': {
        // The list has no length field, so it is read byte by byte until a 0. It is gathered in a
        // local because a list cut short is read again from the start. ESC D 8 16 0 gives two
        // stops and uses 5 bytes; a 0 straight away removes the stops.
        std::vector<int> tabs;
        size_t i = 2;
        for (;; i++) {
            NEED(i + 1);
            if (p[i] == 0) {
                i++;
                break;
            }
            // After 32 stops a further non-zero byte ends the list and is left unconsumed, to be
            // decoded as the next input.
            if (tabs.size() == 32) break;
            tabs.push_back(p[i]);
        }
        tabs_ = tabs;
        event(format("ESC D %ld tab stops", static_cast<long>(tabs.size())));
        return i;
    }
    case 'c': {
        NEED(4);
        const char *what = p[2] == '3'   ? " (paper sensors for paper-end signals)"
                           : p[2] == '4' ? " (paper sensors to stop printing)"
                           : p[2] == '5' ? " (panel buttons)"
                                         : "";
        event("setup ESC c " + hex(p + 2, 2) + what);
        return 4;
    }
    case 'p':
        NEED(5);
        event("drawer-pulse " + hex(p + 2, 3));
        return 5;
    case 'i': cut("full"); return 2;
    case 'm': cut("partial"); return 2;
    case FF:
        if (page_mode_) print_page(false);
        else event("ignored ESC FF (standard mode)");
        return 2;
    case '*': return step_bit_image(p, n);
    case 'T':
        NEED(3);
        if (digit_arg(p[2]) > 3) {
            unknown("ESC T " + hex(p + 2, 1) + " (bad direction)", 3, true);
            return 3;
        }
        // Text already collected belongs to the old direction, so it is placed before the
        // direction changes.
        if (page_mode_) flush_line();
        direction_ = digit_arg(p[2]);
        restart_page_position();
        event(format("ESC T %ld (print direction)", direction_));
        return 3;
    // These have no effect here, but their operand must be consumed or it would be decoded as text
    // or a control code.
    case '=': case 'R': case 'U': case '{': case 'V': case 'r': case 'e':
    case 'u':
        NEED(3);
        event(std::string("ignored ESC ") + static_cast<char>(c) + " " + hex(p + 2, 1));
        return 3;
    case 'v':
        event("ESC v paper sensor request");
        // The third byte of the four-byte automatic status message, the same one that GS r 1
        // returns.
        answer({status_back_message()[2]});
        return 2;
    case 'L':
        if (page_mode_) event("ignored ESC L (already in page mode)");
        else enter_page_mode();
        return 2;
    case 'S':
        if (page_mode_) leave_page_mode("ESC S");
        else event("ESC S (standard mode)");
        return 2;
    case 'W': {
        NEED(10);
        int v[4];
        // Little-endian x, y, width and height: for i = 1 the bytes are p[4] and p[5].
        for (int i = 0; i < 4; i++) v[i] = p[2 + 2 * i] | p[3 + 2 * i] << 8;
        // An empty area, or one that starts off the page, is refused and the previous area stays.
        // An area that merely reaches too far is clipped below, and this test ensures that at
        // least one dot is left in both directions.
        if (v[2] == 0 || v[3] == 0 || v[0] >= PAPER_WIDTH_DOTS || v[1] >= MAX_PAGE_HEIGHT) {
            unknown(format("ESC W at %ld,%ld (outside the page, kept)", v[0], v[1]), 10, true);
            return 10;
        }
        // The waiting line belongs to the old area and has to be placed before the area changes.
        if (page_mode_) flush_line();
        page_area_[0] = v[0];
        page_area_[1] = v[1];
        page_area_[2] = std::min(v[2], PAPER_WIDTH_DOTS - v[0]);
        page_area_[3] = std::min(v[3], MAX_PAGE_HEIGHT - v[1]);
        event(format("ESC W %ld,%ld", v[0], v[1]) + format(" %ldx%ld (page area)", page_area_[2], page_area_[3]));
        restart_page_position();
        line_x_ = 0;
        return 10;
    }
    case '&': return step_user_chars(p, n);
    case '%':
        NEED(3);
        user_set_ = p[2] & 1;
        event(std::string("ESC % ") + (user_set_ ? "1 (user-defined characters)" : "0 (resident characters)"));
        return 3;
    case '?':
        NEED(3);
        if (p[2] >= 32 && p[2] <= 126) {
            for (auto &font : user_defined_) {
                // The entry holds the key of the glyph, so the glyph is erased before the entry is
                // zeroed. Characters 32 to 126 map to indexes 0 to 94.
                user_glyphs_.erase(font[p[2] - 32]);
                font[p[2] - 32] = 0;
            }
        }
        event("ESC ? " + hex(p + 2, 1) + " (user-defined character cancelled)");
        return 3;
    case '(': {
        NEED(5);
        uint64_t total = 5 + (p[3] | p[4] << 8);
        unknown(std::string("ESC ( ") + static_cast<char>(p[2]), static_cast<size_t>(total), true);
        // The payload is discarded as it arrives, so it need not be buffered in full first.
        return skip_long(total, n);
    }
    default: unknown("ESC " + hex(p + 1, 1), 2, false); return 2;
    }
}

size_t Decoder::step_gs(const uint8_t *p, size_t n) {
    NEED(2);
    uint8_t c = p[1];
    switch (c) {
    case '!': {
        NEED(3);
        // The high nibble is the width less one and the low nibble the height less one: 0x11 is
        // 2x2. 0x80 would be 9 wide, so it is refused and the old size stays.
        int w = (p[2] >> 4) + 1, h = (p[2] & 0x0F) + 1;
        if (w > 8 || h > 8) {
            unknown("GS ! " + hex(p + 2, 1) + " (bad size)", 3, true);
        } else {
            style_.width = w;
            style_.height = h;
            event(format("GS ! %ldx%ld", w, h));
        }
        return 3;
    }
    case 'B':
        NEED(3);
        style_.inverse = p[2] & 1;
        event("GS B " + hex(p + 2, 1));
        return 3;
    case 'V': {
        NEED(3);
        int m = p[2];
        bool partial = m == 1 || m == 49 || m == 66 || m == 98 || m == 104;
        if (m == 0 || m == 1 || m == 48 || m == 49) {
            cut(partial ? "partial" : "full");
            return 3;
        }
        if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
            // The feed byte has to be here before flush_line() runs; otherwise the line would be
            // flushed although the command is going to be decoded again.
            NEED(4);
            // Flushing first puts the feed below the last text, and the cut after the feed.
            flush_line();
            if (p[3]) feed_dots(p[3]);
            cut(partial ? "partial" : "full");
            return 4;
        }
        unknown("GS V " + hex(p + 2, 1), 3, false);
        return 3;
    }
    case 'v': {
        NEED(3);
        if (p[2] != '0') {
            unknown("GS v " + hex(p + 2, 1), 3, false);
            return 3;
        }
        // Receives the whole command from its GS byte, since step_raster() does its own length
        // checks and skipping.
        return step_raster(p, n);
    }
    case 'k': return step_barcode(p, n);
    case 'h':
        NEED(3);
        // A height of 0 becomes 1, so a bar code is at least one dot tall.
        barcode_settings_.height = p[2] ? p[2] : 1;
        event(format("GS h %ld", p[2]));
        return 3;
    case 'w':
        NEED(3);
        // A module outside 1 to 6 keeps the previous setting, while the event still shows the
        // value asked for.
        if (p[2] >= 1 && p[2] <= 6) barcode_settings_.module = p[2];
        event(format("GS w %ld", p[2]));
        return 3;
    case 'H':
        NEED(3);
        if (digit_arg(p[2]) <= 3) barcode_settings_.hri = digit_arg(p[2]);
        event(format("GS H %ld", digit_arg(p[2])));
        return 3;
    case 'f':
        NEED(3);
        barcode_settings_.hri_font_b = digit_arg(p[2]) == 1;
        event(format("GS f %ld", digit_arg(p[2])));
        return 3;
    case 'a': {
        NEED(3);
        status_back_mask_ = p[2];
        event("setup GS a " + hex(p + 2, 1) + " (automatic status back)");
        // Taken before the first message goes out, so it matches the state that message reports. A
        // mask of 0 sends nothing.
        last_signature_ = status_back_signature();
        if (status_back_mask_) {  // the first message goes out at once
            auto m = status_back_message();
            event("status-back");
            answer({m[0], m[1], m[2], m[3]});
        }
        return 3;
    }
    case 'r': {
        NEED(3);
        int what = digit_arg(p[2]);
        event(format("GS r %ld status request", what));
        if (what == 1) answer({status_back_message()[2]});
        else if (what == 2) answer({0x00});
        return 3;
    }
    case '(': return step_gs_paren(p, n);
    case '8': {
        NEED(7);
        // The length uses all 32 bits. Widening to 64 bits before shifting keeps the top byte from
        // overflowing an int, and adding the 7 header bytes from wrapping.
        uint64_t length = uint64_t(p[3]) | uint64_t(p[4]) << 8 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 24;
        if (p[2] == 'L') return step_graphics(p, n, 7, length);
        unknown(std::string("GS 8 ") + static_cast<char>(p[2]), static_cast<size_t>(7 + length), true);
        return skip_long(7 + length, n);
    }
    case '*': return step_download_image(p, n);
    case '/': {
        NEED(3);
        int m = digit_arg(p[2]);
        if (m > 3) {
            unknown("GS / " + hex(p + 2, 1) + " (bad mode)", 3, true);
            return 3;
        }
        // Width 0 marks the image as undefined, which is the state after ESC @.
        if (download_image_.width == 0) {
            unknown("GS / with no downloaded image defined", 3, true);
            return 3;
        }
        // Bit 0 of m doubles the width and bit 1 the height: m = 2 gives scales of 1 and 2.
        print_graphic(download_image_, (m & 1) + 1, (m >> 1) + 1, "downloaded image (GS /)");
        return 3;
    }
    case 'g':
        NEED(3);
        if (p[2] == '0' || p[2] == '2') {
            NEED(6);
            event("ignored GS g " + hex(p + 2, 4));
            return 6;
        }
        unknown("GS g " + hex(p + 2, 1), 3, false);
        return 3;
    case '^':
        NEED(5);
        event("ignored GS ^ (macro)");
        return 5;
    case ':': event("ignored GS : (macro)"); return 2;
    case 'L':
    case 'W': {
        NEED(4);
        int v = p[2] | p[3] << 8;
        // Margins are accepted in standard mode on an empty line, so a line that already holds
        // text keeps the margins it was started with.
        if (page_mode_ || !line_.runs.empty()) {
            event(std::string("ignored GS ") + static_cast<char>(c) +
                  (page_mode_ ? " (page mode)" : " (not at the start of a line)"));
            return 4;
        }
        // The left margin is clamped to stay on the paper, while the width is stored as given.
        if (c == 'L') area_left_ = std::min(v, PAPER_WIDTH_DOTS - 1);
        else area_width_ = v;
        event(format(c == 'L' ? "GS L %ld (left margin)" : "GS W %ld (print area width)", v));
        return 4;
    }
    case '$':
    case '\\': {
        NEED(4);
        int v = p[2] | p[3] << 8;
        if (!page_mode_) {
            event(std::string("ignored GS ") + static_cast<char>(c) + " (standard mode)");
            return 4;
        }
        // The waiting line belongs at the old vertical position, so it is placed before the
        // position moves.
        flush_line();
        event(format(c == '$' ? "GS $ %ld (vertical position)" : "GS \\ %ld (relative vertical position)",
                     c == '$' ? v : static_cast<int16_t>(v)));
        if (c == '\\' && page_baseline_ < 0) {  // from the flow: a gap below the last item
            // A negative baseline means that no fixed position is set, so relative moves add up in
            // page_gap_: two moves of -10 from 0 give -20. The clamp keeps repeated moves from
            // growing without limit.
            page_gap_ = std::clamp(page_gap_ + static_cast<int16_t>(v), -MAX_PAGE_HEIGHT, MAX_PAGE_HEIGHT);
            return 4;
        }
        // From a baseline of 200, a move of -50 gives 150, while -250 would give -50 and is
        // refused, leaving the baseline at 200.
        int y = c == '$' ? v : page_baseline_ + static_cast<int16_t>(v);
        if (y < 0 || y > MAX_PAGE_HEIGHT) event("ignored: outside the page area");
        else page_baseline_ = y;
        return 4;
    }
    case 'P':
        NEED(4);
        event(std::string("ignored GS ") + static_cast<char>(c) + " " + hex(p + 2, 2));
        return 4;
    case 'I':
        NEED(3);
        unknown("GS I " + hex(p + 2, 1) + " (not answered)", 3, true);
        return 3;
    case 'E': case 'b': case 'T': case 'j':
        NEED(3);
        event(std::string("ignored GS ") + static_cast<char>(c) + " " + hex(p + 2, 1));
        return 3;
    default: unknown("GS " + hex(p + 1, 1), 2, false); return 2;
    }
}

size_t Decoder::step_gs_paren(const uint8_t *p, size_t n) {
    NEED(5);
    uint8_t letter = p[2];
    size_t len = p[3] | p[4] << 8, total = 5 + len;
    if (letter == 'k') {
        NEED(total);
        return step_codes(p, len, total);
    }
    // No NEED(total) before this call: step_graphics() must see the size first, so that it can
    // discard a graphic that is too large instead of waiting for it.
    if (letter == 'L') return step_graphics(p, n, 5, len);
    if (letter == 'E') {
        NEED(total);
        // The dump starts at the two length bytes, hence len + 2, and is cut to 8 bytes. With len
        // = 3 it shows 5 bytes and ends exactly at the end of the command.
        event("setup GS ( E " + hex(p + 3, std::min<size_t>(len + 2, 8)) + " (user setup)");
        return total;
    }
    unknown(std::string("GS ( ") + static_cast<char>(letter), total, true);
    return skip_long(total, n);
}

size_t Decoder::step_fs(const uint8_t *p, size_t n) {
    NEED(2);
    uint8_t c = p[1];
    switch (c) {
    case '&':
    case '.':
        kanji_ = c == '&';
        event(kanji_ ? "FS & (Kanji mode on)" : "FS . (Kanji mode off)");
        return 2;
    case 'C': {
        NEED(3);
        int k = digit_arg(p[2]);
        if (k > 2) {
            unknown("FS C " + hex(p + 2, 1) + " (bad Kanji code system)", 3, true);
            return 3;
        }
        kanji_system_ = k;
        event(std::string("FS C ") + (k == 0 ? "JIS" : k == 1 ? "Shift JIS" : "Shift JIS-2004"));
        return 3;
    }
    case '!': case '-': case 'W':
        NEED(3);
        event(std::string("ignored FS ") + static_cast<char>(c) + " " + hex(p + 2, 1));
        return 3;
    case 'S':
        NEED(4);
        event("ignored FS S " + hex(p + 2, 2));
        return 4;
    case 'p':
        NEED(4);
        unknown("FS p " + hex(p + 2, 2) + " (print NV bit image: not supported)", 4, true);
        return 4;
    case 'q': {  // FS q n [xL xH yL yH d1...dk]1..n, k = x * y * 8
        NEED(3);
        size_t pos = 3;
        // Walks from one image header to the next, as the command gives no overall length. An
        // image with x = 2 and y = 3 has 48 data bytes, so pos goes from 3 to 55. Asking for pos +
        // 4 bytes also waits for the previous image's data.
        for (int i = 0; i < p[2]; i++) {
            NEED(pos + 4);
            // Computed in 64 bits, because the largest x and y times 8 exceed 32 bits and would
            // slip under the size limit after wrapping.
            uint64_t k = uint64_t(p[pos] | p[pos + 1] << 8) * (p[pos + 2] | p[pos + 3] << 8) * 8;
            if (pos + 4 + k > MAX_BUFFERED_COMMAND) {
                unknown("FS q (define NV bit images: not supported)", static_cast<size_t>(pos + 4 + k), true);
                return skip_long(pos + 4 + k, n);
            }
            pos += 4 + static_cast<size_t>(k);
        }
        NEED(pos);
        unknown("FS q (define NV bit images: not supported)", pos, true);
        return pos;
    }
    case '(': {
        NEED(5);
        size_t total = 5 + (p[3] | p[4] << 8);
        unknown(std::string("FS ( ") + static_cast<char>(p[2]), total, true);
        return skip_long(total, n);
    }
    // Uses the two bytes that name the command; as the operand count is unknown, whatever follows
    // is decoded as new input.
    default: unknown("FS " + hex(p + 1, 1), 2, false); return 2;
    }
}

}  // namespace vprinter
