// The receipt as text on a terminal.
#include <algorithm>
#include <cstdio>

#include "render.h"

namespace vprinter {

std::u32string utf8_code_points(const std::string &s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        size_t j = i + 1;
        for (int k = 0; k < extra && j < s.size(); k++, j++) cp = cp << 6 | (static_cast<unsigned char>(s[j]) & 0x3F);
        out += cp;
        i = j;
    }
    return out;
}

namespace {

size_t columns(const std::string &utf8) { return utf8_code_points(utf8).size(); }

std::string quoted(const std::string &s) {
    std::string q = "\"";
    for (unsigned char c : s) q += (c < 0x20 || c == 0x7F) ? '.' : static_cast<char>(c);
    return q + "\"";
}

struct TextRow {
    std::string plain;  // for the width
    std::string shown;  // with attributes
    Align align = Align::Left;
};

std::string run_text(const Run &r, bool ansi) {
    if (!ansi || (!r.style.bold && !r.style.underline && !r.style.inverse)) return r.text;
    std::string on = "\x1b[";
    if (r.style.bold) on += "1;";
    if (r.style.underline) on += "4;";
    if (r.style.inverse) on += "7;";
    on.back() = 'm';
    return on + r.text + "\x1b[0m";
}

}  // namespace

std::string placeholder(const Block &block) {
    char buf[64];
    if (auto *img = std::get_if<Image>(&block)) {
        std::snprintf(buf, sizeof buf, "[IMAGE %dx%d]", img->width, img->height);
        return buf;
    }
    if (auto *qr = std::get_if<QrCode>(&block)) {
        Bitmap m = qr_modules(*qr);
        if (!m.error.empty()) return "[QR " + m.error + " " + quoted(qr->data) + "]";
        std::snprintf(buf, sizeof buf, "[QR %dx%d ", m.width, m.height);
        return buf + quoted(qr->data) + "]";
    }
    if (auto *b = std::get_if<Barcode>(&block)) return "[" + b->kind + " " + quoted(b->data) + "]";
    return "";
}

void render_text(const Receipt &r, std::ostream &out, bool ansi) {
    std::vector<TextRow> rows;
    for (const Block &block : r.blocks) {
        if (auto *line = std::get_if<TextLine>(&block)) {
            TextRow row;
            row.align = line->align;
            for (const Run &run : line->runs) {
                row.plain += run.text;
                row.shown += run_text(run, ansi);
            }
            rows.push_back(row);
            for (int extra = line->advance - DEFAULT_LINE_SPACING; extra >= DEFAULT_LINE_SPACING;
                 extra -= DEFAULT_LINE_SPACING)
                rows.push_back(TextRow{});
        } else if (auto *feed = std::get_if<Feed>(&block)) {
            for (int n = (feed->dots + DEFAULT_LINE_SPACING / 2) / DEFAULT_LINE_SPACING; n > 0; n--)
                rows.push_back(TextRow{});
        } else {
            Align align = Align::Left;
            if (auto *img = std::get_if<Image>(&block)) align = img->align;
            if (auto *qr = std::get_if<QrCode>(&block)) align = qr->align;
            if (auto *b = std::get_if<Barcode>(&block)) align = b->align;
            std::string p = placeholder(block);
            rows.push_back(TextRow{p, p, align});
        }
    }
    size_t width = TEXT_COLUMNS;
    for (const TextRow &row : rows) width = std::max(width, columns(row.plain));
    std::string rule(width + 2, '-');
    out << '+' << rule << "+\n";
    for (const TextRow &row : rows) {
        size_t used = columns(row.plain), room = width - used;
        size_t left = row.align == Align::Left ? 0 : row.align == Align::Center ? room / 2 : room;
        out << "| " << std::string(left, ' ') << row.shown << std::string(room - left, ' ') << " |\n";
    }
    std::string end = r.cut.empty() ? " not cut " : " " + r.cut + " cut ";
    size_t side = (rule.size() - std::min(rule.size(), end.size())) / 2;
    out << '+' << std::string(side, '-') << end << std::string(rule.size() - side - end.size(), '-') << "+\n";
}

}  // namespace vprinter
