// The receipt as text on a terminal: each character in the column where it
// is printed, in its font's columns (12 dots for font A, 9 for a line with
// font B); a character n cells wide takes n columns, itself and then spaces
// (a Kanji, which a terminal shows two columns wide, itself and one fewer).
#include <algorithm>
#include <cstdio>

#include "render.h"

namespace vprinter {

// Lays a receipt out as framed terminal lines in two passes. The first turns each block into rows,
// either of character cells or holding one bracketed placeholder; the second takes the widest row
// as the frame's width, then pads and writes each row. Cells keep pointers to the styles in the
// receipt's runs, so the receipt must outlive the rows. UTF-8 is decoded to code points both to
// place characters and to measure placeholders, since byte counts would misalign the frame.
std::u32string utf8_code_points(const std::string &s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        size_t j = i + 1;
        // Each further byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC. The
        // test on j stops a sequence cut short at the end of the string.
        for (int k = 0; k < extra && j < s.size(); k++, j++) cp = cp << 6 | (static_cast<unsigned char>(s[j]) & 0x3F);
        out += cp;
        i = j;
    }
    return out;
}

namespace {

std::string quoted(const std::string &s) {
    std::string q = "\"";
    // Control bytes become dots so that data can neither break the line nor send the terminal an
    // escape sequence. Bytes from 0x80 up pass, which keeps UTF-8 whole; read as signed char they
    // would be negative and turn into dots.
    for (unsigned char c : s) q += (c < 0x20 || c == 0x7F) ? '.' : static_cast<char>(c);
    return q + "\"";
}

struct Cell {
    char32_t cp = ' ';
    const Style *style = nullptr;  // nullptr: blank
    bool hidden = false;           // the second column of a character a terminal shows two wide
};

// Whether a terminal shows cp two columns wide: CJK ideographs, kana, Hangul
// and the full-width forms.
bool terminal_wide(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA960 && cp <= 0xA97F) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
           (cp >= 0xFF01 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
           (cp >= 0x20000 && cp <= 0x3FFFD);
}

// A row of columns, or a placeholder line aligned in the frame.
struct TextRow {
    // Used only while placeholder is empty; a row with both empty prints as a blank line.
    std::vector<Cell> cells;
    std::string placeholder;
    Align align = Align::Left;
};

// A line with font B in it takes font B's columns, so that no character shares one.
TextRow text_row(const TextLine &line, const Receipt &receipt) {
    bool any_b = std::any_of(line.runs.begin(), line.runs.end(), [](const Run &r) { return r.style.font_b; });
    int column = any_b ? 9 : 12;
    int left = line.left_for(line.width);
    TextRow row;
    for (const Run &run : line.runs) {
        // A 24-dot cell takes 2 columns of 12, and also 2 of 9; a cell narrower than a column
        // still takes one.
        int dot = left + run.x, wide = std::max(1, run.style.cell_width() / column);
        for (char32_t cp : utf8_code_points(run.text)) {
            if (cp >= USER_CHAR_BASE) {  // a user-defined character: the one it stands in for
                auto it = receipt.user_chars.find(cp);
                cp = it == receipt.user_chars.end() ? U'?' : it->second.shown;
            }
            // Rounds down to a column, and a position left of the paper goes to column 0. In 9-dot
            // columns, characters 12 dots apart at 0, 12, 24 and 36 land in 0, 1, 2 and 4.
            size_t col = static_cast<size_t>(std::max(0, dot / column));
            // The row only grows, so a later run may start further left and overwrite cells;
            // columns jumped over stay blank and unstyled.
            if (row.cells.size() < col + wide) row.cells.resize(col + wide);
            row.cells[col] = Cell{cp, &run.style};
            // The filler cells carry the style so that underline and inverse run the character's
            // full width.
            for (int k = 1; k < wide; k++) row.cells[col + k] = Cell{' ', &run.style, k == 1 && terminal_wide(cp)};
            dot += run.pitch;
        }
    }
    return row;
}

std::string attributes(const Style *s) {
    if (!s || (!s->bold && !s->underline && !s->inverse)) return "";
    std::string on = "\x1b[";
    if (s->bold) on += "1;";
    if (s->underline) on += "4;";
    if (s->inverse) on += "7;";
    // Turns the last semicolon into the final m, as in ESC[1;7m for bold and inverse. The early
    // return for plain styles ensures there is a semicolon to replace.
    on.back() = 'm';
    return on;
}

std::string shown(const std::vector<Cell> &cells, bool ansi) {
    std::string out, current;
    for (const Cell &c : cells) {
        std::string want = ansi ? attributes(c.style) : "";
        if (want != current) {
            // Attributes add up on a terminal, so the old ones are reset before the new set;
            // otherwise bold would carry on into an underlined run.
            if (!current.empty()) out += "\x1b[0m";
            out += want;
            current = want;
        }
        if (!c.hidden) append_utf8(out, c.cp);
    }
    // Keeps the padding and the frame after the text unstyled.
    if (!current.empty()) out += "\x1b[0m";
    return out;
}

void add_feed_rows(std::vector<TextRow> &rows, int dots) {
    // Rounds to the nearest whole line; a small or negative distance adds no row.
    for (int n = (dots + DEFAULT_LINE_SPACING / 2) / DEFAULT_LINE_SPACING; n > 0; n--) rows.push_back(TextRow{});
}

}  // namespace

std::string placeholder(const Block &block) {
    char buf[64];
    // A code the printer leaves out for its width says so.
    auto unprinted = [](const Bitmap &m, int scale, const Placement &p) {
        // Compares dots with dots: a QR code 25 modules wide at module size 4 counts as 100, while
        // the other codes pass a scale of 1.
        return m.error.empty() && m.width * scale > p.area_width ? " not printed: wider than the print area" : "";
    };
    if (auto *img = std::get_if<Image>(&block)) {
        std::snprintf(buf, sizeof buf, "[IMAGE %dx%d]", img->width, img->height);
        return buf;
    }
    if (auto *qr = std::get_if<QrCode>(&block)) {
        Bitmap m = qr_modules(*qr);
        if (!m.error.empty()) return "[QR " + m.error + " " + quoted(qr->data) + "]";
        std::snprintf(buf, sizeof buf, "[QR %dx%d ", m.width, m.height);
        return buf + quoted(qr->data) + unprinted(m, qr->module, *qr) + "]";
    }
    if (auto *b = std::get_if<Barcode>(&block))
        return "[" + b->kind + " " + quoted(b->data) + unprinted(barcode_bars(*b), 1, *b) + "]";
    if (auto *c = std::get_if<Code2D>(&block)) {
        // Indexed directly by kind, so the order here must follow its values, and a new kind needs
        // a name.
        static const char *const NAMES[] = {"PDF417", "MAXICODE", "DATABAR", "COMPOSITE", "AZTEC", "DATAMATRIX"};
        std::string s = std::string("[") + NAMES[c->kind];
        if (!c->variant.empty()) s += " " + c->variant;
        if (!c->linear.empty()) s += " " + quoted(c->linear);
        return s + " " + quoted(c->data) + unprinted(code2d_dots(*c), 1, *c) + "]";
    }
    if (auto *p = std::get_if<Page>(&block)) {
        std::snprintf(buf, sizeof buf, "[PAGE %d items]", static_cast<int>(p->items.size()));
        return buf;
    }
    // Text lines and feeds end here; render_text handles those itself.
    return "";
}

void render_text(const Receipt &r, std::ostream &out, bool ansi) {
    std::vector<TextRow> rows;
    auto add_placeholder = [&](const Block &block, Align align) {
        TextRow row;
        row.placeholder = placeholder(block);
        row.align = align;
        rows.push_back(row);
    };
    for (const Block &block : r.blocks) {
        if (auto *line = std::get_if<TextLine>(&block)) {
            rows.push_back(text_row(*line, r));
            // The half line taken off cancels the rounding in add_feed_rows, so only whole extra
            // lines count: an advance of three default spacings adds two blank rows.
            add_feed_rows(rows, line->advance - DEFAULT_LINE_SPACING - DEFAULT_LINE_SPACING / 2);
        } else if (auto *feed = std::get_if<Feed>(&block)) {
            add_feed_rows(rows, feed->dots);
        } else if (auto *page = std::get_if<Page>(&block)) {
            add_placeholder(block, Align::Left);
            for (const PageItem &item : page->items) {  // its lines as text, in any direction
                if (auto *text = std::get_if<TextLine>(&item.content)) {
                    rows.push_back(text_row(*text, r));
                    continue;
                }
                add_placeholder(std::visit([](const auto &v) { return Block(v); }, item.content), Align::Left);
            }
        } else {
            Align align = std::visit(
                [](const auto &b) {
                    // The test must be made at compile time, as a block not derived from Placement
                    // need not have an align member to read.
                    if constexpr (std::is_base_of_v<Placement, std::decay_t<decltype(b)>>) return b.align;
                    return Align::Left;
                },
                block);
            add_placeholder(block, align);
        }
    }
    size_t width = static_cast<size_t>(r.paper_width / Style{}.cell_width());
    auto used = [](const TextRow &row) {
        return row.placeholder.empty() ? row.cells.size() : utf8_code_points(row.placeholder).size();
    };
    // No row may exceed width, or the unsigned subtraction for room below would wrap around.
    for (const TextRow &row : rows) width = std::max(width, used(row));
    std::string rule(width + 2, '-');
    out << '+' << rule << "+\n";
    for (const TextRow &row : rows) {
        size_t room = width - used(row);
        // Centring gives an odd column to the right: a room of 5 becomes 2 and 3.
        size_t left = row.placeholder.empty() || row.align == Align::Left ? 0
                      : row.align == Align::Center                        ? room / 2
                                                                          : room;
        std::string body = row.placeholder.empty() ? shown(row.cells, ansi) : row.placeholder;
        out << "| " << std::string(left, ' ') << body << std::string(room - left, ' ') << " |\n";
    }
    std::string end = r.cut.empty() ? " not cut " : " " + r.cut + " cut ";
    // Centres the cut label in the bottom edge: with a rule of 50, " not cut " takes 9, leaving 20
    // dashes before it and 21 after.
    size_t side = (rule.size() - std::min(rule.size(), end.size())) / 2;
    out << '+' << std::string(side, '-') << end << std::string(rule.size() - side - end.size(), '-') << "+\n";
}

}  // namespace vprinter
