// Page mode (ESC L): lines, graphics and codes are laid out in an area of
// the page (ESC W) in a print direction (ESC T) at positions set by ESC $
// and GS $, and printed together by FF (which returns to standard mode) or
// ESC FF (which keeps the page for printing again).
#include "layout.h"

#include <algorithm>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

void Layout::restart_page_position() {
    page_gap_ = 0;
    page_baseline_ = -1;
    page_restart_ = true;
}

void Layout::enter_page_mode() {
    flush_line();
    page_mode_ = true;
    page_content_ = Page{};
    restart_page_position();
    line_x_ = 0;
    event("ESC L (page mode)");
}

void Layout::print_page(bool leave) {
    flush_line();
    event(format(leave ? "FF page printed, %ld items" : "ESC FF page printed, %ld items",
                 static_cast<long>(page_content_.items.size())));
    if (!page_content_.items.empty()) {
        if (leave) {
            add_block(std::move(page_content_));
        } else {  // a copy holds its images again
            size_t dots = 0;
            for (const PageItem &item : page_content_.items)
                if (auto *img = std::get_if<Image>(&item.content)) dots += img->dots.size();
            if (receipt_dots_ + dots > MAX_RECEIPT_DOTS) {
                event("page not printed again: the receipt holds too many dots");
            } else {
                receipt_dots_ += dots;
                add_block(page_content_);
            }
        }
    }
    if (leave) {
        page_mode_ = false;
        page_content_ = Page{};
        line_x_ = 0;
    }
}

void Layout::leave_page_mode(const char *why) {
    event(std::string(why) +
          format(": page mode off, %ld items discarded", static_cast<long>(page_content_.items.size())));
    page_mode_ = false;
    page_content_ = Page{};
    line_ = TextLine{};
    line_x_ = 0;
}

void Layout::set_direction(int direction) {
    if (page_mode_) flush_line();
    direction_ = direction;
    restart_page_position();
}

void Layout::set_page_area(const int v[4]) {
    if (page_mode_) flush_line();
    page_area_[0] = v[0];
    page_area_[1] = v[1];
    page_area_[2] = std::min(v[2], paper_width_ - v[0]);
    page_area_[3] = std::min(v[3], MAX_PAGE_HEIGHT - v[1]);
    event(format("ESC W %ld,%ld", v[0], v[1]) + format(" %ldx%ld (page area)", page_area_[2], page_area_[3]));
    restart_page_position();
    line_x_ = 0;
}

void Layout::vertical_position(bool relative, int v) {
    flush_line();
    event(format(relative ? "GS \\ %ld (relative vertical position)" : "GS $ %ld (vertical position)", v));
    if (relative && page_baseline_ < 0) {  // from the flow: a gap below the last item
        page_gap_ = std::clamp(page_gap_ + v, -MAX_PAGE_HEIGHT, MAX_PAGE_HEIGHT);
        return;
    }
    int y = relative ? page_baseline_ + v : v;
    if (y < 0 || y > MAX_PAGE_HEIGHT) event("ignored: outside the page area");
    else page_baseline_ = y;
}

// The item goes below the last one of its area, or with its bottom where GS $ put it.
template <class T> void Layout::put_on_page(T content, int gap_after) {
    if (page_content_.items.size() >= MAX_PAGE_ITEMS) {
        event("page full: item not laid out");
        return;
    }
    PageItem item;
    item.anchor = page_baseline_ >= 0 ? PageItem::Bottom : PageItem::Below;
    item.y = page_baseline_ >= 0 ? page_baseline_ : page_gap_;
    item.restart = page_restart_;
    item.x = std::is_same_v<T, TextLine> ? 0 : line_x_;
    item.area_x = page_area_[0];
    item.area_y = page_area_[1];
    item.area_width = page_area_[2];
    item.area_height = page_area_[3];
    item.direction = direction_;
    item.content = std::move(content);
    page_content_.items.push_back(std::move(item));
    page_gap_ = gap_after;
    page_baseline_ = -1;
    page_restart_ = false;
    line_x_ = 0;
}

template void Layout::put_on_page(TextLine, int);
template void Layout::put_on_page(Image, int);
template void Layout::put_on_page(Barcode, int);
template void Layout::put_on_page(QrCode, int);
template void Layout::put_on_page(Code2D, int);

}  // namespace vprinter
