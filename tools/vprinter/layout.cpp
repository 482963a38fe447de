// Line layout: characters into runs and lines, lines and feeds into the
// receipt, receipts out at each cut.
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

void Decoder::put_char(uint8_t byte) {
    char32_t cp = byte < 0x80 ? byte : page_->upper[byte - 0x80];
    put_code_point(cp);
}

void Decoder::put_code_point(char32_t cp) {
    int advance = style_.cell_width() + char_spacing_ * style_.width;
    if (!line_.runs.empty() && line_width_ + style_.cell_width() > PAPER_WIDTH_DOTS) print_line(-1);  // wrap
    if (line_.runs.empty()) line_.align = align_;
    if (line_.runs.empty() || line_.runs.back().style != style_) line_.runs.push_back(Run{"", style_});
    append_utf8(line_.runs.back().text, cp);
    line_width_ += advance;
}

// Spaces up to dots from the line's start (tabs, absolute positions).
void Decoder::pad_to(int dots) {
    int step = style_.cell_width() + char_spacing_ * style_.width;
    while (line_width_ + step <= dots && line_width_ + step <= PAPER_WIDTH_DOTS) put_code_point(' ');
}

void Decoder::print_line(int advance) {
    int feed = advance < 0 ? line_spacing_ : advance;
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
    add_block(std::move(line_));
    line_ = TextLine{};
    line_width_ = 0;
    pending_graphic_height_ = 0;
}

void Decoder::flush_line() {
    if (!line_.runs.empty()) print_line(-1);
}

void Decoder::feed_dots(int dots) { add_block(Feed{dots}); }

void Decoder::cut(const char *kind) {
    flush_line();
    receipt_.cut = kind;
    event(std::string("cut ") + kind);
    done_.push_back(std::move(receipt_));
    receipt_ = Receipt{};
}

}  // namespace vprinter
