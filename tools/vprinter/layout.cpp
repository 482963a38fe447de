// Line layout: characters into runs at their print positions, lines and
// feeds into the receipt (or onto the page in page mode), receipts out at
// each cut.
#include "layout.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

void Layout::reset() {
    settings = PrintSettings{};
    // The default in PrintSettings is the standard paper width, so this paper's own width has to
    // replace it.
    settings.area_width = paper_width_;
    // Stops at 8, 16 and so on to 256, 32 in all. tab() takes the first stop beyond the position,
    // so the list has to be in ascending order.
    for (int t = 8; t <= 32 * 8; t += 8) settings.tabs.push_back(t);
    line_ = TextLine{};
    line_x_ = 0;
    pending_graphic_height_ = 0;
    page_mode_ = false;
    page_content_ = Page{};
    page_area_[0] = page_area_[1] = 0;
    page_area_[2] = paper_width_;
    page_area_[3] = DEFAULT_PAGE_HEIGHT;
    direction_ = 0;
    restart_page_position();
}

void Layout::start_receipt() {
    receipt_ = Receipt{};
    receipt_.paper_width = paper_width_;
}

Receipt Layout::take_pending() {
    // Text still waiting for its line feed is committed first, so it goes out with this receipt
    // and not the next.
    flush_line();
    Receipt r = std::move(receipt_);
    start_receipt();
    return r;
}

void Layout::add_block(Block block) {
    if (auto *f = std::get_if<Feed>(&block)) {
        if (!receipt_.blocks.empty())
            if (auto *last = std::get_if<Feed>(&receipt_.blocks.back())) {
                // Feeds that follow one another become one block: 30 dots and then 12 are stored
                // as a single feed of 42.
                last->dots += f->dots;
                return;
            }
    }
    receipt_.blocks.push_back(std::move(block));
}

int Layout::area_width() const {
    if (page_mode_) return direction_ % 2 ? page_area_[3] : page_area_[2];
    // The width is cut to what the margin leaves, and is at least 1: a margin of 500 with a width
    // of 576 on 576-dot paper gives 76.
    return std::max(1, std::min(settings.area_width, paper_width_ - settings.area_left));
}

void Layout::put_code_point(char32_t cp, int cells) {
    Style s = settings.style;
    s.cells = cells;
    put_code_point(cp, s, settings.char_spacing);
}

// A character in style s, spacing dots (magnified as s is) after it, at the
// print position; a line that has no room for it is printed first.
void Layout::put_code_point(char32_t cp, const Style &s, int spacing) {
    int cell = s.cell_width(), pitch = cell + spacing * s.width;
    // The spacing after the character does not count: a 12-dot cell at 564 still fits an area of
    // 576. An empty line does not wrap, so a character wider than the area is placed anyway.
    if (!line_.runs.empty() && line_x_ + cell > area_width()) print_line(-1);  // wrap
    if (line_.runs.empty()) {
        // The first character fixes the line's alignment and area; later changes to these settings
        // apply from the next line on.
        line_.align = settings.align;
        line_.area_left = page_mode_ ? 0 : settings.area_left;
        line_.area_width = area_width();
    }
    // A run holds characters of one style and pitch standing side by side; a jump by move_to()
    // therefore starts a new run even in the same style.
    if (line_.runs.empty() || line_.runs.back().style != s || line_.runs.back().pitch != pitch ||
        last_run_end_ != line_x_)
        line_.runs.push_back(Run{"", s, line_x_, pitch});
    append_utf8(line_.runs.back().text, cp);
    line_x_ += pitch;
    last_run_end_ = line_x_;
    // The position may have been moved back to the left, so the width keeps the farthest point
    // reached.
    line_.width = std::max(line_.width, line_x_);
}

// Moves the print position to x dots from the line's start; a position
// outside the print area is ignored, as a printer does.
void Layout::move_to(int x, const char *command) {
    if (x < 0 || x > area_width()) {
        if (command) event(std::string("ignored ") + command + ": outside the print area");
        return;
    }
    line_x_ = x;
}

void Layout::tab() {
    // Stops are counted in the current character width, spacing included, so they shift with the
    // style: stop 8 is at 96 dots for 12-dot characters.
    int cell = settings.style.cell_width() + settings.char_spacing * settings.style.width;
    for (int t : settings.tabs)
        if (t * cell > line_x_) {
            if (t * cell <= area_width()) move_to(t * cell, nullptr);
            break;
        }
}

void Layout::print_line(int advance) {
    int feed = advance < 0 ? settings.line_spacing : advance;
    line_x_ = 0;
    if (line_.runs.empty()) {
        if (pending_graphic_height_) {  // the strip already moved the paper
            // After a 24-dot strip, a line feed of 30 moves the paper 6 dots more; a feed shorter
            // than the strip moves it no further.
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
    // The tallest run sets the least advance, so a 48-dot character with a spacing of 30 does not
    // overlap the next line.
    line_.advance = std::max(height, feed);
    event("text " + std::string(align_name(line_.align)) + " " + quoted(text));
    TextLine line = std::move(line_);
    line_ = TextLine{};
    pending_graphic_height_ = 0;
    int line_advance = line.advance;
    if (page_mode_) put_on_page(std::move(line), line_advance - height);
    else add_block(std::move(line));
}

void Layout::flush_line() {
    if (!line_.runs.empty()) print_line(-1);
}

void Layout::feed_dots(int dots) {
    if (!page_mode_) {
        add_block(Feed{dots});
        return;
    }
    // Once a baseline is set, feeds move it down; before that they add up as the gap ahead of the
    // next item. Both stop at MAX_PAGE_HEIGHT.
    if (page_baseline_ >= 0) page_baseline_ = std::min(page_baseline_ + dots, MAX_PAGE_HEIGHT);
    else page_gap_ = std::min(page_gap_ + dots, MAX_PAGE_HEIGHT);
}

void Layout::cut(const char *kind) {
    if (page_mode_) {
        event(std::string("ignored cut ") + kind + " (page mode)");
        return;
    }
    flush_line();
    receipt_.cut = kind;
    event(std::string("cut ") + kind);
    done_.push_back(std::move(receipt_));
    start_receipt();
    receipt_dots_ = 0;
}

template <class T> void Layout::place(T block) {
    flush_line();
    block.align = settings.align;
    if constexpr (std::is_same_v<T, Image>) {
        // Checked before the image is added, so one that is too large leaves the count unchanged
        // and smaller ones can still follow.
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
    block.area_left = settings.area_left;
    block.area_width = area_width();
    add_block(std::move(block));
}

// The template's body is in this source file, so a new block type needs its own line here or
// callers elsewhere will not link.
template void Layout::place(Image);
template void Layout::place(Barcode);
template void Layout::place(QrCode);
template void Layout::place(Code2D);

}  // namespace vprinter
