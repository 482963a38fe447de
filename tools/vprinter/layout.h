// The layout and page engine: characters into runs at their print
// positions, lines, feeds, graphics and codes into the receipt (or onto the
// page in page mode), receipts out at each cut. The decoder sets its print settings
// and calls it; it logs what it does into the decoder's events.
#pragma once

#include <string>
#include <vector>

#include "receipt.h"

namespace vprinter {

// The print settings that place characters (ESC @ restores them).
struct PrintSettings {
    Style style;
    Align align = Align::Left;
    int line_spacing = DEFAULT_LINE_SPACING;
    int char_spacing = 0;
    std::vector<int> tabs;                             // tab stops in character widths (ESC D)
    int area_left = 0, area_width = PAPER_WIDTH_DOTS;  // GS L, GS W
};

class Layout {
public:
    // On paper paper_width dots across (its print width).
    Layout(std::vector<std::string> &events, int paper_width) : events_(events), paper_width_(paper_width) {
        start_receipt();
        reset();
    }
    Layout(const Layout &) = delete;
    Layout &operator=(const Layout &) = delete;

    PrintSettings settings;

    // ESC @: the settings, the line, and page mode back to their defaults;
    // the receipt stays.
    void reset();

    // A character cells font cells wide (a Kanji character is two) at the print position.
    void put_code_point(char32_t cp, int cells = 1);
    // A character in a style of its own (Kanji's print modes), spacing dots after it.
    void put_code_point(char32_t cp, const Style &s, int spacing);
    // Moves the print position to x dots from the line's start (ESC $, ESC \);
    // outside the print area it is ignored and logged when command is given.
    void move_to(int x, const char *command);
    void tab();                    // HT: to the next tab stop within the print area
    void print_line(int advance);  // commits the line buffer (or feeds when empty); -1 the line spacing
    void flush_line();             // commits a non-empty line buffer with its usual advance
    void feed_dots(int dots);
    void cut(const char *kind);
    // A graphic or code, at the current alignment in the print area (or on the page).
    template <class T> void place(T block);
    // An ESC * strip moved the paper this far already: its line feed moves only the rest.
    void strip_printed(int height) { pending_graphic_height_ = height; }

    bool line_empty() const { return line_.runs.empty(); }
    int line_x() const { return line_x_; }
    int area_width() const;  // of the print area, or of the page area along its direction
    int paper_width() const { return paper_width_; }

    // Page mode.
    bool page_mode() const { return page_mode_; }
    void enter_page_mode();
    void print_page(bool leave);                   // FF (leave) and ESC FF
    void leave_page_mode(const char *why);         // the page is discarded
    void set_direction(int direction);             // ESC T
    void set_page_area(const int v[4]);            // ESC W x y width height, within the page
    void vertical_position(bool relative, int v);  // GS $, GS \ (v signed when relative)

    Receipt &receipt() { return receipt_; }
    size_t receipt_dots() const { return receipt_dots_; }
    std::vector<Receipt> take_receipts() { return std::move(done_); }
    Receipt take_pending();

private:
    void event(std::string text) { events_.push_back(std::move(text)); }
    void add_block(Block block);
    template <class T> void put_on_page(T content, int gap_after);
    void restart_page_position();  // the next item starts the page area afresh
    void start_receipt();          // an empty receipt on this paper

    std::vector<std::string> &events_;
    const int paper_width_;

    // The line being assembled.
    TextLine line_;
    int line_x_ = 0;                  // the print position, dots from the line's start
    int last_run_end_ = 0;            // where the last run's next character would stand
    int pending_graphic_height_ = 0;  // ESC * strip waiting for its line feed

    bool page_mode_ = false;
    Page page_content_;
    int page_area_[4] = {0, 0, PAPER_WIDTH_DOTS, DEFAULT_PAGE_HEIGHT};  // ESC W: x, y, width, height
    int direction_ = 0;                                                 // ESC T
    int page_gap_ = 0;                                                  // dots fed since the last item
    int page_baseline_ = -1;  // GS $, GS \: the next item's bottom; -1 none set
    bool page_restart_ = true;

    Receipt receipt_;
    size_t receipt_dots_ = 0;  // image dots the receipt holds
    std::vector<Receipt> done_;
};

}  // namespace vprinter
