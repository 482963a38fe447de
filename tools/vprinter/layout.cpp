// Line layout: characters into runs at their print positions, lines and
// feeds into the receipt (or onto the page in page mode), receipts out at
// each cut.
#include "decoder.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

void Decoder::add_block(Block block) {
    if (auto *f = std::get_if<Feed>(&block)) {
        if (!receipt_.blocks.empty())
            if (auto *last = std::get_if<Feed>(&receipt_.blocks.back())) {
                last->dots += f->dots;
                return;
            }
    }
    receipt_.blocks.push_back(std::move(block));
}

// A printable byte, or in Kanji mode a two-byte character: JIS takes pairs
// of 0x21..0x7E, Shift JIS lead bytes 0x81..0x9F and 0xE0..0xFC.
size_t Decoder::step_text(const uint8_t *p, size_t n) {
    uint8_t b = p[0];
    bool lead = kanji_ && (kanji_system_ == 0 ? b >= 0x21 && b <= 0x7E : (b >= 0x81 && b <= 0x9F) || b >= 0xE0);
    if (!lead) {
        put_char(b);
        return 1;
    }
    NEED(2);
    if (!kanji_logged_) {
        event("Kanji characters are drawn as a placeholder");
        kanji_logged_ = true;
    }
    put_code_point(KANJI_PLACEHOLDER, 2);
    return p[1] >= 0x20 ? 2 : 1;  // a control byte is no second half: it still acts
}

void Decoder::put_char(uint8_t byte) {
    char32_t cp = byte < 0x80 ? byte : code_page_->upper[byte - 0x80];
    if (user_set_ && byte >= 32 && byte <= 126)
        if (char32_t user = user_defined_[style_.font_b][byte - 32]) {
            receipt_.user_chars.emplace(user, user_glyphs_.at(user));
            cp = user;
        }
    put_code_point(cp);
}

// ESC & y c1 c2 [x d1...d(y * x)] for each character c1..c2: characters of
// the font in use, x dots wide, in columns of y bytes (y 3: 24 dots).
size_t Decoder::step_user_chars(const uint8_t *p, size_t n) {
    NEED(5);
    size_t y = p[2], c1 = p[3], c2 = p[4], pos = 5;
    if (c2 >= c1)
        for (size_t ch = c1; ch <= c2; ch++) {
            NEED(pos + 1);
            pos += 1 + y * p[pos];
            NEED(pos);
        }
    int cell_w = style_.font_b ? 9 : 12, cell_h = style_.font_b ? 17 : 24;
    if (y != 3 || c1 < 32 || c2 > 126 || c2 < c1) {
        unknown("ESC & " + hex(p + 2, 3) + " (bad parameters)", pos, true);
        return pos;
    }
    size_t at = 5;
    for (size_t ch = c1; ch <= c2; ch++) {
        int x = p[at];
        UserChar glyph;
        glyph.shown = static_cast<char32_t>(ch);
        glyph.dots.width = cell_w;
        glyph.dots.height = cell_h;
        glyph.dots.dots.assign(static_cast<size_t>(cell_w) * cell_h, 0);
        for (int col = 0; col < std::min(x, cell_w); col++)
            for (int row = 0; row < cell_h; row++)
                if (p[at + 1 + col * 3 + row / 8] & (0x80 >> (row % 8)))
                    glyph.dots.dots[static_cast<size_t>(row) * cell_w + col] = 1;
        at += 1 + 3 * x;
        char32_t &slot = user_defined_[style_.font_b][ch - 32];
        user_glyphs_.erase(slot);
        slot = next_user_char_;
        user_glyphs_[slot] = std::move(glyph);
        next_user_char_ = next_user_char_ == 0xFFFFD ? USER_CHAR_BASE : next_user_char_ + 1;
    }
    event(format("ESC & %ld characters defined", static_cast<long>(c2 - c1 + 1)));
    return pos;
}

int Decoder::area_width() const {
    if (page_mode_) return direction_ % 2 ? page_area_[3] : page_area_[2];
    return std::max(1, std::min(area_width_, PAPER_WIDTH_DOTS - area_left_));
}

// A character cells font cells wide (a Kanji character is two) at the print
// position; a line that has no room for it is printed first.
void Decoder::put_code_point(char32_t cp, int cells) {
    Style s = style_;
    s.width *= cells;
    int cell = s.cell_width(), pitch = cell + char_spacing_ * style_.width;
    if (!line_.runs.empty() && line_x_ + cell > area_width()) print_line(-1);  // wrap
    if (line_.runs.empty()) {
        line_.align = align_;
        line_.area_left = page_mode_ ? 0 : area_left_;
        line_.area_width = area_width();
    }
    if (line_.runs.empty() || line_.runs.back().style != s || line_.runs.back().pitch != pitch ||
        last_run_end_ != line_x_)
        line_.runs.push_back(Run{"", s, line_x_, pitch});
    append_utf8(line_.runs.back().text, cp);
    line_x_ += pitch;
    last_run_end_ = line_x_;
    line_.width = std::max(line_.width, line_x_);
}

// Moves the print position to x dots from the line's start; a position
// outside the print area is ignored, as a printer does.
void Decoder::move_to(int x, const char *command) {
    if (x < 0 || x > area_width()) {
        if (command) event(std::string("ignored ") + command + ": outside the print area");
        return;
    }
    line_x_ = x;
}

void Decoder::print_line(int advance) {
    int feed = advance < 0 ? line_spacing_ : advance;
    line_x_ = 0;
    if (line_.runs.empty()) {
        if (pending_graphic_height_) {  // the strip already moved the paper
            feed = std::max(0, feed - pending_graphic_height_);
            pending_graphic_height_ = 0;
        }
        if (feed) feed_dots(feed);
        return;
    }
    int height = 0;
    std::string text;
    for (const Run &r : line_.runs) {
        height = std::max(height, r.style.cell_height());
        text += r.text;
    }
    line_.advance = std::max(height, feed);
    event("text " + std::string(align_name(line_.align)) + " " + quoted(text));
    TextLine line = std::move(line_);
    line_ = TextLine{};
    pending_graphic_height_ = 0;
    int line_advance = line.advance;
    if (page_mode_) put_on_page(std::move(line), line_advance - height);
    else add_block(std::move(line));
}

void Decoder::flush_line() {
    if (!line_.runs.empty()) print_line(-1);
}

void Decoder::feed_dots(int dots) {
    if (!page_mode_) {
        add_block(Feed{dots});
        return;
    }
    if (page_baseline_ >= 0) page_baseline_ = std::min(page_baseline_ + dots, MAX_PAGE_HEIGHT);
    else page_gap_ = std::min(page_gap_ + dots, MAX_PAGE_HEIGHT);
}

void Decoder::cut(const char *kind) {
    if (page_mode_) {
        event(std::string("ignored cut ") + kind + " (page mode)");
        return;
    }
    flush_line();
    receipt_.cut = kind;
    event(std::string("cut ") + kind);
    done_.push_back(std::move(receipt_));
    receipt_ = Receipt{};
    receipt_dots_ = 0;
}

template <class T> void Decoder::place(T block) {
    flush_line();
    block.align = align_;
    if constexpr (std::is_same_v<T, Image>) {
        if (receipt_dots_ + block.dots.size() > MAX_RECEIPT_DOTS) {
            event(format("image %ldx%ld not printed: the receipt holds too many dots", block.width, block.height));
            return;
        }
        receipt_dots_ += block.dots.size();
    }
    if (page_mode_) {
        block.area_left = 0;
        block.area_width = area_width();
        put_on_page(std::move(block), 0);
        return;
    }
    block.area_left = area_left_;
    block.area_width = area_width();
    add_block(std::move(block));
}

template void Decoder::place(Image);
template void Decoder::place(Barcode);
template void Decoder::place(QrCode);
template void Decoder::place(Code2D);

}  // namespace vprinter
