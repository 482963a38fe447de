// The decoder as a table: command bytes in, what they print and answer out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "commands.h"
#include "decoder.h"

namespace vprinter {
namespace {

using namespace std::string_literals;
using namespace vprinter::test;

// Returns an empty string for the default style, so plain text shows as bare quotes in the
// expected results. Anything else becomes a comma list in braces, in the fixed order tested here.
// Bold at double width and height builds "b,2x2," and comes back as "{b,2x2}".
std::string describe_style(const Style &s) {
    std::string out;
    if (s.bold) out += "b,";
    // The thickness is part of the mark, so one-dot and two-dot underlines show as u1 and u2 and
    // cannot be mistaken for each other.
    if (s.underline) out += "u" + std::to_string(s.underline) + ",";
    if (s.inverse) out += "i,";
    // Both factors are printed as soon as one differs from 1, width first: double height alone
    // shows as "1x2".
    if (s.width != 1 || s.height != 1) out += std::to_string(s.width) + "x" + std::to_string(s.height) + ",";
    if (s.font_b) out += "B,";
    if (s.cells != 1) out += "K,";  // a Kanji's two cells
    if (out.empty()) return "";
    // Drops the comma the last mark left behind. The return above must stay ahead of it, since
    // pop_back on an empty string is undefined.
    out.pop_back();
    return "{" + out + "}";
}

// The print area when it is not the whole paper.
std::string describe_area(const Placement &p) {
    // The comparison is with the constant PAPER_WIDTH_DOTS and not with the width of the printer
    // under test. A decoder set up for 58 mm paper therefore shows " area=0+384" on lines that
    // fill its paper, and a rotated page area of 1662 dots is shown as well.
    if (p.area_left == 0 && p.area_width == PAPER_WIDTH_DOTS) return "";
    return " area=" + std::to_string(p.area_left) + "+" + std::to_string(p.area_width);
}

// One line per block: text lines with their runs' attributes, images with
// their size, ink and first black dot, codes with content and settings.
std::string describe_block(const Block &block) {
    // The branches test the block's type one after another and there is no final else. A block
    // type added to the variant without a branch here would give an empty line in the results, not
    // an error.
    std::string out;
    if (auto *t = std::get_if<TextLine>(&block)) {
        out += align_name(t->align);
        int end = 0;  // a run that does not follow on from the last shows where it stands
        for (const Run &run : t->runs) {
            // The position is left out when a run starts exactly where the last one ended. In
            // "relative_position" A ends at 12 and a move of 5 puts B at 17, shown as @17. B then
            // ends at 29, and a move of -10 puts C at 19, shown as @19.
            out += " " + (run.x != end ? "@" + std::to_string(run.x) : "") + describe_style(run.style) + "\"" +
                   run.text + "\"";
            // Pitch is the distance from one character to the next. With a spacing of 6, a 12-dot
            // character shows ~18, and a double-width one shows ~36 because its spacing is doubled
            // too: 24 + 12.
            if (run.pitch != run.style.cell_width()) out += "~" + std::to_string(run.pitch);  // character spacing
            // The width counts characters, not bytes. Run text is UTF-8, where continuation bytes
            // have the form 10xxxxxx, so masking with 0xC0 and skipping 0x80 leaves one count per
            // character. Counting bytes would put the end of "é" one cell too far and give the
            // next run a false "@".
            end = run.x + run.pitch * static_cast<int>(std::count_if(run.text.begin(), run.text.end(), [](char c) {
                              return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                          }));
        }
        // Only a line feed distance other than the default is shown. That keeps ordinary lines
        // short, and a line whose distance changes by accident fails its comparison.
        if (t->advance != DEFAULT_LINE_SPACING) out += " +" + std::to_string(t->advance);
        out += describe_area(*t);
    } else if (auto *img = std::get_if<Image>(&block)) {
        // The value -1 stands for an image without a black dot. It has to lie outside the valid
        // indexes, because 0 is a real position, the top left dot.
        int ink = 0, first = -1;
        // The dots are stored one element each, row after row, so an index splits into x = i %
        // width and y = i / width. In "raster_image" the first row is 00 40: the second bit of the
        // second byte is dot 9, hence first=9,0.
        for (size_t i = 0; i < img->dots.size(); i++)
            if (img->dots[i]) {
                ink++;
                if (first < 0) first = static_cast<int>(i);
            }
        char buf[96];
        // An image without ink is written as -1,-1 by the two conditions. Without them -1 / width
        // would round to 0 for widths above 1 and the result would look like a position in the
        // first row.
        std::snprintf(buf, sizeof buf, "image %dx%d ink=%d first=%d,%d %s", img->width, img->height, ink,
                      first < 0 ? -1 : first % img->width, first < 0 ? -1 : first / img->width, align_name(img->align));
        out += buf + describe_area(*img);
    } else if (auto *b = std::get_if<Barcode>(&block)) {
        out += "barcode " + b->kind + " \"" + b->data + "\" h=" + std::to_string(b->height) +
               " w=" + std::to_string(b->module) + " hri=" + std::to_string(b->hri) + " " + align_name(b->align) +
               describe_area(*b);
    } else if (auto *q = std::get_if<QrCode>(&block)) {
        out += "qr \"" + q->data + "\" m=" + std::to_string(q->module) + " ec=" + q->ec + " " + align_name(q->align) +
               describe_area(*q);
    } else if (auto *c = std::get_if<Code2D>(&block)) {
        // Indexed directly by the kind's enum value, so the names must stand in the order in which
        // Code2D declares its kinds. A kind added there needs its name here at the same place, or
        // the lookup reads the wrong name or runs past the end.
        static const char *const KINDS[] = {"pdf417", "maxicode", "databar", "composite", "aztec", "datamatrix"};
        out += std::string(KINDS[c->kind]) + (c->variant.empty() ? "" : " " + c->variant) + " \"" + c->data + "\"";
        if (!c->linear.empty()) out += " linear=\"" + c->linear + "\"";
        out += " m=" + std::to_string(c->module);
        // Settings are printed just for the symbol that has them. For PDF417 the error correction
        // is either a level or a ratio, and the one not in use shows a neutral value: "ec=5
        // ratio=0" after a level was set, "ec=-1 ratio=5" after a ratio.
        if (c->kind == Code2D::Pdf417)
            out += " rh=" + std::to_string(c->row_height) + " cols=" + std::to_string(c->columns) +
                   " rows=" + std::to_string(c->rows) + " ec=" + std::to_string(c->ec) +
                   " ratio=" + std::to_string(c->ec_ratio) + (c->truncated ? " truncated" : "");
        if (c->kind == Code2D::MaxiCode) out += " mode=" + std::to_string(c->mode);
        if (c->kind == Code2D::Aztec)
            out += std::string(c->compact ? " compact" : " full") + " layers=" + std::to_string(c->layers) +
                   " ec=" + std::to_string(c->ec);
        // The size reads columns first, then rows, so a symbol 32 modules wide and 8 high is
        // "rectangle 32x8".
        if (c->kind == Code2D::DataMatrix)
            out += std::string(c->rectangle ? " rectangle " : " square ") + std::to_string(c->columns) + "x" +
                   std::to_string(c->rows);
        out += " " + std::string(align_name(c->align)) + describe_area(*c);
    } else if (auto *f = std::get_if<Feed>(&block)) {
        out += "feed " + std::to_string(f->dots);
    } else if (auto *page = std::get_if<Page>(&block)) {
        out += "page";
        // Each item begins with its own newline and two spaces and ends without one. The items
        // thus hang below the word "page", and describe() adds the one newline that closes the
        // whole block.
        for (const PageItem &item : page->items) {
            char buf[96];
            // The same y is labelled by its anchor, since its meaning depends on it: "gap=" for
            // the ordinary flow, "bottom=" after an absolute vertical position. In
            // "page_mode_positions" GS $ with 80 turns the second item into "bottom=80".
            std::snprintf(buf, sizeof buf, "\n  [%d,%d %dx%d dir=%d %s%s%d x=%d] ", item.area_x, item.area_y,
                          item.area_width, item.area_height, item.direction, item.restart ? "restart " : "",
                          item.anchor == PageItem::Bottom ? "bottom=" : "gap=", item.y, item.x);
            // An item's content is a variant of its own, so the visitor wraps whichever
            // alternative it holds in a Block. The same function can then describe it, and content
            // inside a page reads exactly like content on the roll.
            out += buf + describe_block(std::visit([](const auto &v) { return Block(v); }, item.content));
        }
    }
    return out;
}

// A receipt that has not been cut has an empty cut and shows "cut none". As collect() puts the
// pending receipt last, the expected texts in the table end with that line even when nothing was
// printed.
std::string describe(const Receipt &r) {
    std::string out;
    for (const Block &block : r.blocks) out += describe_block(block) + "\n";
    return out + "cut " + (r.cut.empty() ? "none" : r.cut) + "\n";
}

// Bytes are written as two capital digits with single spaces between them and none at the ends. No
// bytes give an empty string, which is how the tests say that the printer did not answer.
std::string hex(const std::vector<uint8_t> &v) {
    std::string s;
    // Room for the longest piece: a space, two digits and the terminating NUL.
    char buf[4];
    for (uint8_t b : v) {
        std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", b);
        s += buf;
    }
    return s;
}

// What one run of the decoder left behind, turned into text so that a failed comparison shows a
// readable difference.
struct Result {
    std::string printed;  // every receipt, the pending one last
    // The bytes sent back to the client, as hex() writes them.
    std::string answered;
    std::vector<std::string> events;
};

// Takes everything out of the decoder. Completed receipts come before the pending one, so the text
// follows the order on the paper. A test that wants to look at a Receipt itself has to take it
// without calling this, as the receipts are taken here.
Result collect(Decoder &d) {
    Result r;
    for (const Receipt &rc : d.take_receipts()) r.printed += describe(rc);
    r.printed += describe(d.take_pending());
    r.answered = hex(d.take_output());
    r.events = d.take_events();
    return r;
}

// Works on a new decoder with the default model, so no style, macro or stored graphic carries over
// from another case.
Result decode(const std::string &bytes) {
    Decoder d;
    d.feed(bytes);
    return collect(d);
}

// Feeds the same bytes as two writes, the second starting at index at. The index must not exceed
// the length, or substr throws.
Result decode_split(const std::string &bytes, size_t at) {
    Decoder d;
    d.feed(bytes.substr(0, at));
    d.feed(bytes.substr(at));
    return collect(d);
}

// Compares just the beginning of each event, so an expected text may stop before details such as
// the number of bytes skipped. An event shorter than the prefix does not match, because compare
// then sees a shorter string.
bool has_event(const Result &r, const std::string &prefix) {
    for (const std::string &e : r.events)
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// One row of the table. The name becomes part of the GoogleTest name, so it must be unique and
// made of letters, digits and underscores. The bytes are a std::string because commands contain
// NULs. A row without an answer still checks one thing: that nothing was answered.
struct Case {
    const char *name;
    std::string bytes;
    const char *printed;
    const char *answered = "";
};


// A \x escape swallows all hex digits that follow, so literals are split before letters such as
// "a" or "B". One that contains a NUL needs the s suffix, or it ends there. Some results worked
// out: in "feeds_merge" an empty line of 30, three lines of 30 and 16 dots make one feed of 136,
// while B followed by a feed of 5 still advances the 24 dots of its own height. In
// "barcode_form_b_code128" the bytes 0C 22 after {C are the pairs 12 and 34.
const Case CASES[] = {
    {"plain_text", "Hello\n", "left \"Hello\"\ncut none\n"},
    {"initialise_resets_style",
     "\x1b!\x38"
     "A\n\x1b@B\n",
     "left {b,2x2}\"A\" +48\nleft \"B\"\ncut none\n"},
    {"initialise_discards_unprinted_line", "lost\x1b@kept\n", "left \"kept\"\ncut none\n"},
    {"print_mode_bits",
     "\x1b!\x01"
     "a\x1b!\x80"
     "b\x1b!\x10"
     "c\n",
     "left {B}\"a\" {u1}\"b\" {1x2}\"c\" +48\ncut none\n"},
    {"emphasis_underline_inverse_runs",
     "a\x1b"
     "E\x01"
     "b\x1b-\x02"
     "c\x1d"
     "B\x01"
     "d\x1b"
     "E0e\n",
     "left \"a\" {b}\"b\" {b,u2}\"c\" {b,u2,i}\"d\" {u2,i}\"e\"\ncut none\n"},
    {"character_size",
     "\x1d!\x11"
     "W\x1d!\x70"
     "x\x1d!\x00"
     "n\n"s,
     "left {2x2}\"W\" {8x1}\"x\" \"n\" +48\ncut none\n"},
    {"alignment",
     "\x1b"
     "a\x01Mid\n\x1b"
     "a2R\n\x1b"
     "a\x00L\n"s,
     "center \"Mid\"\nright \"R\"\nleft \"L\"\ncut none\n"},
    {"code_pages", "\x82\x9c\n\x1bt\x10\x80\xe9\n\x1bt\x11\x80\xef\n\x1bt\x13\xd5\n",
     "left \"é£\"\nleft \"€é\"\nleft \"Ая\"\nleft \"€\"\ncut none\n"},
    {"line_spacing",
     "\x1b"
     "3\x40"
     "A\n\x1b"
     "2B\n",
     "left \"A\" +64\nleft \"B\"\ncut none\n"},
    {"feeds_merge",
     "\n\x1b"
     "d\x03\x1bJ\x10"
     "A\x1b"
     "d\x02"
     "B\x1bJ\x05",
     "feed 136\nleft \"A\" +60\nleft \"B\" +24\ncut none\n"},
    {"cut_forms",
     "a\x1dV\x00"
     "b\x1dV\x01"
     "c\x1dV0d\x1dV1e\x1dV\x41\x08"
     "f\x1dV\x42\x00"
     "g\x1bi"
     "h\x1bm"s,
     "left \"a\"\ncut full\nleft \"b\"\ncut partial\nleft \"c\"\ncut full\nleft \"d\"\ncut partial\n"
     "left \"e\"\nfeed 8\ncut full\nleft \"f\"\ncut partial\nleft \"g\"\ncut full\nleft \"h\"\ncut partial\ncut "
     "none\n"},
    {"wraps_at_paper_width", std::string(50, 'x') + "\n",
     "left \""
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "\"\nleft \"xx\"\ncut none\n"},
    {"tab_stops",
     "a\tb\n\x1b"
     "D\x02\x05" +
         "\x00"s + "c\td\te\n",
     "left \"a\" @96\"b\"\nleft \"c\" @24\"d\" @60\"e\"\ncut none\n"},
    {"raster_image",
     "\x1b"
     "a\x01\x1dv0" +
         "\x00\x02\x00\x03\x00\x00\x40\x00\x00\x80\x01"s,
     "image 16x3 ink=3 first=9,0 center\ncut none\n"},
    {"raster_image_quadruple", "\x1dv03" + "\x01\x00\x01\x00\x81"s, "image 16x2 ink=8 first=0,0 left\ncut none\n"},
    {"column_bit_image",
     "\x1b*\x21" + "\x02\x00\x80\x00\x00\x00\x00\x01"s +
         "\x1b"
         "3\x18\n",
     "image 2x24 ink=2 first=0,0 left\ncut none\n"},
    {"barcode_form_a",
     "\x1dk\x04"
     "ABC-1" +
         "\x00"s +
         "\x1dk\x02"
         "490123456789" +
         "\x00"s,
     "barcode CODE39 \"ABC-1\" h=162 w=3 hri=0 left\nbarcode EAN13 \"4901234567894\" h=162 w=3 hri=0 left\ncut none\n"},
    {"barcode_form_b_code128",
     "\x1dh\x50\x1dw\x02\x1dH\x02\x1b"
     "a1\x1dkI\x09{BNo.{C\x0c\x22",
     "barcode CODE128 \"No.1234\" h=80 w=2 hri=2 center\ncut none\n"},
    {"barcode_code128_escapes", "\x1dkI\x08{A{{X{1Y", "barcode CODE128 \"{XY\" h=162 w=3 hri=0 left\ncut none\n"},
    {"qr_functions",
     "\x1b"
     "a\x01\x1d(k" +
         "\x04\x00\x31\x41\x32\x00"s + "\x1d(k" + "\x03\x00\x31\x43\x06"s + "\x1d(k" + "\x03\x00\x31\x45\x31"s +
         "\x1d(k" + "\x16\x00\x31\x50\x30"s + "https://example.com" + "\x1d(k" + "\x03\x00\x31\x51\x30"s,
     "qr \"https://example.com\" m=6 ec=M center\ncut none\n"},
    // graphics: GS ( L / GS 8 L, GS * / GS /
    {"graphics_buffer_raster",
     gs_paren('L', "0p0\x01\x01"
                   "1" +
                       u16(10) + u16(2) + "\x80\x40\x00\x40"s) +
         gs_paren('L', "02"),
     "image 10x2 ink=3 first=0,0 left\ncut none\n"},
    {"graphics_buffer_scaled_and_centred",
     "\x1b"
     "a\x01" +
         gs_paren('L', "0p0\x02\x02"
                       "1" +
                           u16(10) + u16(2) + "\x80\x40\x00\x40"s) +
         gs_paren('L', "02"),
     "image 20x4 ink=12 first=0,0 center\ncut none\n"},
    {"graphics_buffer_columns",
     gs_paren('L', "0q0\x01\x01"
                   "1" +
                       u16(2) + u16(8) + "\x80\x01"s) +
         gs_paren('L', "02"),
     "image 2x8 ink=2 first=0,0 left\ncut none\n"},
    {"graphics_second_colour_in_black",
     gs_paren('L', "0p4\x01\x01"
                   "1" +
                       u16(8) + u16(1) + "\x80"s) +
         gs_paren('L', "0p4\x01\x01"
                       "2" +
                           u16(8) + u16(1) + "\x01"s) +
         gs_paren('L', "02"),
     "image 8x1 ink=2 first=0,0 left\ncut none\n"},
    {"graphics_long_form",
     gs8l("0p0\x01\x01"
          "1" +
          u16(8) + u16(1) + "\xff"s) +
         gs8l("02"),
     "image 8x1 ink=8 first=0,0 left\ncut none\n"},
    {"nv_graphic_kept_across_initialise",
     gs_paren('L', "0C0A1\x01" + u16(8) + u16(1) + "1\xf0"s) + "\x1b@" + gs_paren('L', "0EA1\x02\x01"),
     "image 16x1 ink=8 first=0,0 left\ncut none\n"},
    {"nv_graphic_deleted",
     gs_paren('L', "0C0A1\x01" + u16(8) + u16(1) + "1\xf0"s) + gs_paren('L', "0BA1") + gs_paren('L', "0EA1\x01\x01"),
     "cut none\n"},
    {"download_graphic_columns_two_colours",
     gs_paren('L', "0T0zz\x02" + u16(2) + u16(8) +
                       "1\x80\x00"
                       "2\x00\x01"s) +
         gs_paren('L', "0Uzz\x01\x02"),
     "image 2x16 ink=4 first=0,0 left\ncut none\n"},
    {"downloaded_bit_image", "\x1d*\x01\x01" + "\x80\x00\x00\x00\x00\x00\x00\x01"s + "\x1d/\x00\x1d/3"s,
     "image 8x8 ink=2 first=0,0 left\nimage 16x16 ink=8 first=0,0 left\ncut none\n"},
    {"downloaded_bit_image_cleared_by_initialise", "\x1d*\x01\x01" + std::string(8, '\xff') + "\x1b@\x1d/0",
     "cut none\n"},
    // barcodes: EAN and UPC in each form a printer takes, with the check digit
    {"ean8_seven_and_eight_digits",
     "\x1dk\x03"
     "4012345" +
         "\x00"s + counted_barcode(68, "96385074"),
     "barcode EAN8 \"40123455\" h=162 w=3 hri=0 left\nbarcode EAN8 \"96385074\" h=162 w=3 hri=0 left\ncut none\n"},
    {"ean_wrong_check_digit_not_printed", counted_barcode(68, "96385075") + counted_barcode(67, "4901234567890"),
     "cut none\n"},
    {"upce_forms",
     counted_barcode(66, "123456") + counted_barcode(66, "0123456") + counted_barcode(66, "01234565") +
         counted_barcode(66, "01234500006") + counted_barcode(66, "042100005264"),
     "barcode UPC-E \"01234565\" h=162 w=3 hri=0 left\nbarcode UPC-E \"01234565\" h=162 w=3 hri=0 left\n"
     "barcode UPC-E \"01234565\" h=162 w=3 hri=0 left\nbarcode UPC-E \"01234565\" h=162 w=3 hri=0 left\n"
     "barcode UPC-E \"04252614\" h=162 w=3 hri=0 left\ncut none\n"},
    {"upce_without_short_form_not_printed", counted_barcode(66, "01234567890") + counted_barcode(66, "12345"),
     "cut none\n"},
    {"upca_and_ean13_get_check_digit", counted_barcode(65, "04210000526") + counted_barcode(67, "4006381333931"),
     "barcode UPC-A \"042100005264\" h=162 w=3 hri=0 left\nbarcode EAN13 \"4006381333931\" h=162 w=3 hri=0 left\n"
     "cut none\n"},
    {"gs1_128_databar_and_code128_auto",
     "\x1dw\x02" + counted_barcode(74, "(01)09501101530003") + counted_barcode(75, "(01)09501101530003") +
         counted_barcode(78, "(01)09501101530003(17)251231") + counted_barcode(79, "No {set}"),
     "barcode GS1-128 \"(01)09501101530003\" h=162 w=2 hri=0 left\ndatabar omnidirectional \"09501101530003\" m=2 "
     "left\n"
     "databar expanded \"(01)09501101530003(17)251231\" m=2 left\nbarcode CODE128 \"No {set}\" h=162 w=2 hri=0 left\n"
     "cut none\n"},
    {"itf_odd_digits_not_printed", counted_barcode(70, "12345") + counted_barcode(70, "1234"),
     "barcode ITF \"1234\" h=162 w=3 hri=0 left\ncut none\n"},
    // two-dimensional symbols with their settings
    {"pdf417_settings",
     symbol(48, 65, "\x04") + symbol(48, 66, "\x0a") + symbol(48, 67, "\x02") + symbol(48, 68, "\x04") +
         symbol(48, 69, "05") + symbol(48, 70, "\x01") + symbol(48, 80, "0PDF") + symbol(48, 81, "0") +
         symbol(48, 69, "1\x05") + symbol(48, 81, "0"),
     "pdf417 \"PDF\" m=2 rh=4 cols=4 rows=10 ec=5 ratio=0 truncated left\n"
     "pdf417 \"PDF\" m=2 rh=4 cols=4 rows=10 ec=-1 ratio=5 truncated left\ncut none\n"},
    {"maxicode_mode", symbol(50, 65, "5") + symbol(50, 80, "0Max") + symbol(50, 81, "0"),
     "maxicode \"Max\" m=1 mode=5 left\ncut none\n"},
    {"databar_types",
     symbol(51, 67, "\x02") + symbol(51, 80, "0H0950110153000") + symbol(51, 81, "0") +
         symbol(51, 80, "0M(01)09501101530003") + symbol(51, 81, "0"),
     "databar omnidirectional \"0950110153000\" m=2 left\ndatabar expanded \"(01)09501101530003\" m=2 left\n"
     "cut none\n"},
    {"composite_components", symbol(52, 80, "0B331234567890") + symbol(52, 80, "1A(99)1234") + symbol(52, 81, "0"),
     "composite EAN13 \"(99)1234\" linear=\"331234567890\" m=3 left\ncut none\n"},
    {"aztec_settings",
     symbol(53, 66, "1\x02") + symbol(53, 67, "\x05") + symbol(53, 69, "\x32") + symbol(53, 80, "0Az") +
         symbol(53, 81, "0"),
     "aztec \"Az\" m=5 compact layers=2 ec=50 left\ncut none\n"},
    {"datamatrix_settings",
     symbol(54, 66, "1\x20\x08") + symbol(54, 67, "\x04") + symbol(54, 80, "0DM") + symbol(54, 81, "0"),
     "datamatrix \"DM\" m=4 rectangle 32x8 left\ncut none\n"},
    {"symbol_print_without_data", symbol(53, 81, "0") + symbol(52, 80, "0B331234567890") + symbol(52, 81, "0"),
     "cut none\n"},
    // positions in dots and the print area
    {"character_spacing_moves_every_character",
     "\x1b \x06"
     "AB\x1d!\x10"
     "C\x1b \x00"
     "D\n"s,
     "left \"AB\"~18 {2x1}\"C\"~36 {2x1}\"D\"\ncut none\n"},
    {"absolute_position_in_dots",
     "\x1d!\x10"
     "AB\x1b$" +
         u16(300) + "9\n",
     "left {2x1}\"AB\" @300{2x1}\"9\"\ncut none\n"},
    {"relative_position", "A\x1b\\" + u16(5) + "B\x1b\\" + u16(0x10000 - 10) + "C\n",
     "left \"A\" @17\"B\" @19\"C\"\ncut none\n"},
    {"position_outside_area_ignored", "\x1b$" + u16(600) + "X\x1b\\" + u16(0x10000 - 100) + "Y\n",
     "left \"XY\"\ncut none\n"},
    {"print_area_for_text_and_codes",
     "\x1dL" + u16(48) + "\x1dW" + u16(240) +
         "\x1b"
         "a\x01Mid\n" +
         std::string(21, 'x') + "\n" + counted_barcode(73, "{BA1"),
     "center \"Mid\" area=48+240\ncenter \"xxxxxxxxxxxxxxxxxxxx\" area=48+240\ncenter \"x\" area=48+240\n"
     "barcode CODE128 \"A1\" h=162 w=3 hri=0 center area=48+240\ncut none\n"},
    {"print_area_mid_line_ignored", "ab\x1dL" + u16(48) + "cd\n", "left \"abcd\"\ncut none\n"},
    {"print_area_clipped_to_paper_and_reset", "\x1dL" + u16(500) + "\x1dW" + u16(200) + "a\n\x1b@b\n",
     "left \"a\" area=500+76\nleft \"b\"\ncut none\n"},
    // code pages and Kanji
    {"katakana_box_characters", "\x1bt\x01\x95\x95\xb1\x9c\n", "left \"──ｱ╭\"\ncut none\n"},
    {"more_code_pages", "\x1bt\x03\x84\x1bt\x04\x84\x1bt\x05\x9b\x1bt\x2e\xc0\x1bt\x28\xa4\x1bt\xff\x80\n",
     "left \"ãÂøА€\xef\xbf\xbd\"\ncut none\n"},
    {"missing_code_page_keeps_current", "\x1bt\x02\x1bt\x07\x9b\n", "left \"ø\"\ncut none\n"},
    {"kanji_jis_pairs", "\x1c&\x30\x21\x1c.A\x30\x21\n", "left {K}\"□\" \"A0!\"\ncut none\n"},
    {"kanji_shift_jis",
     "\x1c"
     "C1\x1c&\x88\x9f"
     "A\x1c.\x82\n",
     "left {K}\"□\" \"Aé\"\ncut none\n"},
    // page mode
    {"page_mode_positions",
     "\x1bL\x1bW" + u16(10) + u16(20) + u16(200) + u16(100) + "AB\n\x1b$" + u16(50) + "\x1d$" + u16(80) + "C\n\x0c" +
         "D\n",
     "page\n  [10,20 200x100 dir=0 restart gap=0 x=0] left \"AB\" area=0+200\n  [10,20 200x100 dir=0 bottom=80 x=0] "
     "left @50\"C\" area=0+200\n"
     "left \"D\"\ncut none\n"},
    {"page_mode_feeds_and_graphics",
     "\x1bL\x1bT\x03"
     "A\x1bJ\x10\x1b$" +
         u16(8) + "\x1dv0" + "\x00\x01\x00\x01\x00\x80"s + "\x0c",
     "page\n  [0,0 576x1662 dir=3 restart gap=0 x=0] left \"A\" +24 area=0+1662\n  [0,0 576x1662 dir=3 gap=0 x=8] "
     "image 8x1 ink=1 "
     "first=0,0 left area=0+1662\ncut none\n"},
    {"page_printed_again_by_esc_ff",
     "\x1bL"
     "A\n\x1b\x0c\x1b\x0c\x0c",
     "page\n  [0,0 576x1662 dir=0 restart gap=0 x=0] left \"A\"\npage\n  [0,0 576x1662 dir=0 restart gap=0 x=0] "
     "left \"A\"\npage\n  [0,0 576x1662 dir=0 restart gap=0 x=0] left \"A\"\ncut none\n"},
    {"page_discarded_by_esc_s_and_no_cut_inside",
     "\x1bL"
     "A\n\x1dV\x00\x1bS"
     "B\n"s,
     "left \"B\"\ncut none\n"},
    {"status_monitor_setup",
     "\x1b"
     "c4\x33\x1b@\x1d(E" +
         "\x02\x00\xff\xff"s +
         "\x1d"
         "a\x0f",
     "cut none\n", "10 00 00 00"},
    {"realtime_status", "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", "cut none\n", "12 12 12 12"},
    {"realtime_status_between_text",
     "ab\x10\x04\x04"
     "c\n",
     "left \"abc\"\ncut none\n", "12"},
    {"unknown_skipped_by_length", "\x1d(x" + "\x03\x00\x1dV\x00"s + "OK\n", "left \"OK\"\ncut none\n"},
    {"unknown_long_length_skipped",
     "\x1d"
     "8L" +
         "\x04\x00\x00\x00\x1dV\x00\x0a"s + "X\n",
     "left \"X\"\ncut none\n"},
    {"unsupported_symbol_skipped", "\x1d(k" + "\x05\x00\x40\x50\x30\x1dV"s + "Y\n", "left \"Y\"\ncut none\n"},
    {"unknown_esc_without_length", "\x1b\x7fOK\n", "left \"OK\"\ncut none\n"},
    // what clients ask and wait for
    {"printer_id", "\x1dI\x01\x1dI\x02\x1dI\x03\x1dI\x42\x1dI\x43", "cut none\n",
     "20 02 10 5F 56 4F 52 4E 00 5F 56 50 2D 38 30 00"},
    {"user_setup_mode_and_memory_switch",
     gs_paren('E', "\x01IN") +
         gs_paren('E', "\x03\x02"
                       "10000021") +
         gs_paren('E', "\x04\x02") + gs_paren('E', "\x05\x05\x2c\x01") + gs_paren('E', "\x06\x05") +
         gs_paren('E', "\x02OUT") + "A\n",
     "left \"A\"\ncut none\n", "37 20 00 37 21 31 30 30 30 30 30 30 31 00 37 27 35 1F 33 30 30 00"},
    {"process_id_echoed_after_what_came_before",
     "A\n" + gs_paren('H', "00"
                           "0042"),
     "left \"A\"\ncut none\n", "37 22 30 30 34 32 00"},
    {"graphics_memory_and_key_lists",
     gs_paren('L', "00") + gs_paren('L', "0C0A1\x01" + u16(8) + u16(1) + "1\xff") +
         gs_paren('L', "0C0B2\x01" + u16(8) + u16(1) + "1\x0f") + gs_paren('L', "03") + gs_paren('L', "0@KC") +
         gs_paren('L', "0PKC"),
     "cut none\n", "37 30 32 30 39 37 31 35 32 00 37 31 32 30 39 37 31 35 30 00 37 72 40 41 31 42 32 00 37 73 40 00"},
    {"nv_bit_images_defined_and_printed",
     "\x1cq\x02" + u16(1) + u16(1) + std::string(8, '\x80') + u16(1) + u16(2) + std::string(16, '\xff') +
         "\x1cp\x01\x00\x1cp\x02\x33\x1cp\x03\x00"s,
     "image 8x8 ink=8 first=0,0 left\nimage 16x32 ink=512 first=0,0 left\ncut none\n"},
    {"macro_defined_then_run",
     "\x1d:"
     "Hi\x1b!\x08\n\x1d:"
     "x\n\x1d^\x02\x00\x00"s,
     "left \"x\"\nleft \"Hi\"\nleft {b}\"Hi\"\ncut none\n"},
};

// Both tests below run for each row, so a new row in CASES gets its split checks without further
// code.
class DecoderTable : public ::testing::TestWithParam<Case> {};

// The basic check of a row: all bytes in a single write, then the paper and the answers. Events
// are left to the tests that name them.
TEST_P(DecoderTable, PrintsAndAnswers) {
    const Case &c = GetParam();
    Result r = decode(c.bytes);
    EXPECT_EQ(r.printed, c.printed);
    EXPECT_EQ(r.answered, c.answered);
}

// A write may end anywhere: every split point decodes as the whole does.
TEST_P(DecoderTable, SameAtEverySplitPoint) {
    const Case &c = GetParam();
    // The reference is the decoder's own result for one write, not the expected text of the row. A
    // wrong expectation therefore fails just in the test above, and a failure here means that the
    // split mattered.
    Result whole = decode(c.bytes);
    // Starts at 1 and stops before the length so that neither part is empty. A row of n bytes is
    // decoded n - 1 times in full, so its cost grows with the square of its length. Inputs of many
    // kilobytes belong in tests of their own, like the ones further down.
    for (size_t at = 1; at < c.bytes.size(); at++) {
        Result split = decode_split(c.bytes, at);
        // ASSERT ends the test at the first split that differs. With EXPECT one mistake could be
        // reported again for many of the following positions.
        ASSERT_EQ(split.printed, whole.printed) << "split after byte " << at;
        ASSERT_EQ(split.answered, whole.answered) << "split after byte " << at;
        // The log must agree as well: a command that arrives in two parts may not be reported
        // twice or with the length of one part.
        ASSERT_EQ(split.events, whole.events) << "split after byte " << at;
    }
    // A single split interrupts a command once. Here the decoder has to resume after each byte, so
    // a command is left incomplete many times in a row.
    Decoder d;  // and one byte per write
    for (char ch : c.bytes) d.feed(std::string(1, ch));
    Result bytewise = collect(d);
    EXPECT_EQ(bytewise.printed, whole.printed);
    EXPECT_EQ(bytewise.events, whole.events);
}

// Names the instances after their rows, so a failure reads "plain_text" instead of an index.
INSTANTIATE_TEST_SUITE_P(Commands, DecoderTable, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DecoderEvents, UnknownCommandsAreReported) {
    // The number of skipped bytes covers the whole command, header included. GS ( x has five bytes
    // of header and length plus 3 of data, which makes 8. GS 8 L has three bytes of command, four
    // of length and 4 of data, which makes 11.
    struct {
        std::string bytes;
        const char *event;
    } cases[] = {
        {"\x1d(x" + "\x03\x00\x1dV\x00"s, "unknown GS ( x skipped 8 bytes"},
        {"\x1b\x7f", "unknown ESC 7F skipped 2 bytes (length unknown)"},
        {"\x1d"
         "8L" +
             "\x04\x00\x00\x00\x01\x02\x03\x04"s,
         "unknown GS 8 L (bad parameters) skipped 11 bytes"},
        {"\x1bt\x63", "unknown ESC t 99 (code page not available, kept PC437) skipped 3 bytes"},
        {"\x1d(k" + "\x03\x00\x31\x51\x30"s, "unknown GS ( k QR print with no data stored skipped 8 bytes"},
    };
    for (const auto &c : cases) {
        // A new decoder for each entry, so an event can come from no other command than the ones
        // in that entry.
        Result r = decode(c.bytes);
        EXPECT_TRUE(has_event(r, c.event)) << "expected event: " << c.event;
    }
}

// What a printer would do silently, or refuse, the log says.
TEST(DecoderEvents, RefusalsAndSubstitutionsAreLogged) {
    // Some of the numbers: the check digit of 9638507 is 27+6+9+8+15+0+21 = 86, and 4 is missing
    // to 90, so the 5 is refused. The graphic of 16 by 2 dots needs 4 bytes and gets 1. Position
    // 577 is one past the 576 dots of the paper. The last raster image is 2040 by 8300 dots, and
    // mode 3 doubles both sides, to 4080 by 16600. Several texts stop early on purpose, since
    // has_event() compares prefixes.
    struct {
        std::string bytes;
        const char *event;
    } cases[] = {
        {counted_barcode(73, "NO-SET"), "barcode CODE128 data without a code set selector: taken as code set B"},
        {counted_barcode(68, "96385075"), "barcode EAN8 \"96385075\" not printed: check digit 5, 4 expected"},
        {counted_barcode(66, "01234567890"),
         "barcode UPC-E \"01234567890\" not printed: UPC-A number has no UPC-E form"},
        {counted_barcode(67, "12AB"), "barcode EAN13 \"12AB\" not printed: digits only"},
        {"\x1cp\x01\x00"s, "unknown FS p 1 (no such NV bit image) skipped 4 bytes"},
        {"\x1cq\x01" + u16(0) + u16(1), "unknown FS q (bad parameters) skipped 7 bytes"},
        {"\x1cq\x01" + u16(1023) + u16(288) + std::string(1023 * 288 * 8, '\x01'), "unknown FS q (NV memory full)"},
        {"\x1d^\x01\x00\x00"s, "unknown GS ^ with no macro defined skipped 5 bytes"},
        {"\x1d:" + std::string(2100, 'x') + "\x1d:", "GS : macro full: defined with its first 2048 bytes"},
        {"\x1d:"
         "ab\x1d"
         "v\x1d:"
         "\x1d^\x01\x00\x00"s,
         "macro ends inside a command: its last 2 bytes not run"},
        {"\x1d:"
         "\x1d^\x01\x00\x00\x1d:"
         "\x1d^\x01\x00\x00"s,
         "ignored GS ^ inside the macro"},
        {gs_paren('H', "00"
                       "12a4"),
         "unknown GS ( H function 48 (process ID not digits)"},
        {"\x1dI\x07", "unknown GS I 7 (not answered) skipped 3 bytes"},
        {gs_paren('L', "02"), "unknown GS ( L function 50 (print with no graphics stored)"},
        {gs_paren('L', "0E??\x01\x01"), "unknown GS ( L function 69 (no graphic \"??\")"},
        {gs_paren('L', "0p0\x01\x01"
                       "1" +
                           u16(16) + u16(2) + "\xff"s),
         "unknown GS ( L function 112 (data shorter"},
        {"\x1d/0", "unknown GS / with no downloaded image defined"},
        {"ab\x1dW" + u16(100), "ignored GS W (not at the start of a line)"},
        {"\x1b$" + u16(577), "ignored ESC $: outside the print area"},
        {"\x1bL\x1dV\x00"s, "ignored cut full (page mode)"},
        {"\x1bL"
         "A\n\x1b@",
         "ESC @: page mode off, 1 items discarded"},
        {"\x1bt\xff", "ESC t 255: user-defined characters are drawn as U+FFFD"},
        {symbol(54, 66, "2\x01\x01"), "unknown DataMatrix fn=66 (bad parameters)"},
        {"\x1dv03" + u16(255) + u16(8300) + std::string(255 * 8300, '\x55'),
         "image not printed (GS v 0): more dots than a receipt holds"},
    };
    // Each entry starts from a fresh printer. The refusals for a missing macro, graphic or
    // downloaded image depend on that, because an earlier entry could otherwise have defined one.
    for (const auto &c : cases) {
        Result r = decode(c.bytes);
        EXPECT_TRUE(has_event(r, c.event)) << "expected event: " << c.event;
    }
}

// GS I logs a printer ID request only for an ID it answers; another n is
// only the unknown command.
TEST(PrinterId, LogsOnlyTheIdsItAnswers) {
    Result r = decode("\x1dI\x07\x1dI\x43"s);
    // Collects the events that begin with "GS I". The report for n = 7 begins with "unknown" and
    // so stays out of the list.
    std::vector<std::string> asked;
    for (const std::string &e : r.events)
        if (e.compare(0, 4, "GS I") == 0) asked.push_back(e);
    // Comparing the whole list proves that there is exactly one request and that it is the
    // answered one, 0x43 = 67.
    EXPECT_EQ(asked, std::vector<std::string>{"GS I 67 (printer ID)"});
    EXPECT_TRUE(has_event(r, "unknown GS I 7 (not answered)"));
    // A single reply, ended by 00: the refused request before it added no bytes.
    EXPECT_EQ(r.answered, "5F 56 50 2D 38 30 00");
}

// On 58 mm paper the print width is 384 dots: font A wraps after 32
// characters, font B after 42, and positions and areas end at 384.
TEST(Paper58, PrintWidthIs384Dots) {
    PrinterModel model;
    // The width is part of the model and is given to the decoder when it is constructed.
    model.paper_width = PAPER_58_WIDTH_DOTS;
    // Builds a new decoder for each check, so the font, margin or print width set in one of them
    // does not change the next.
    auto on_58 = [&](const std::string &bytes) {
        Decoder d(model);
        d.feed(bytes);
        Result r = collect(d);
        return r;
    };
    // A font A cell is 12 dots wide, so 384 / 12 = 32 characters fill the line and the 33rd starts
    // a new one. Both lines name their area because it is narrower than the constant
    // describe_area() compares with.
    EXPECT_EQ(on_58(std::string(33, 'a') + "\n").printed,
              "left \"" + std::string(32, 'a') + "\" area=0+384\nleft \"a\" area=0+384\ncut none\n");
    EXPECT_EQ(on_58("\x1bM\x01" + std::string(43, 'b') + "\n").printed,
              "left {B}\"" + std::string(42, 'b') + "\" area=0+384\nleft {B}\"b\" area=0+384\ncut none\n");
    // 385 is one past the width of this paper, though it would be a valid position on the wider
    // one.
    EXPECT_TRUE(has_event(on_58("\x1b$" + u16(385)), "ignored ESC $: outside the print area"));
    // The width asked for is cut to what is left of the paper beside the margin: 384 - 100 = 284.
    EXPECT_EQ(on_58("\x1dL" + u16(100) + "\x1dW" + u16(576) + "x\n").printed, "left \"x\" area=100+284\ncut none\n");
    // Columns are numbered from 0 to 383, so a page area that starts at 384 has no dot on the
    // paper and is refused.
    EXPECT_TRUE(has_event(on_58("\x1bW" + u16(384) + u16(0) + u16(10) + u16(10)), "unknown ESC W at 384,0"));
    // Uses a decoder directly because Result holds text and does not carry the receipt's paper
    // width.
    Decoder d(model);
    d.feed("x\n\x1dV\x00"s);
    // The at() call throws when no receipt was completed, which fails the test; indexing an empty
    // vector would be undefined.
    EXPECT_EQ(d.take_receipts().at(0).paper_width, 384);
}

// FS q replaces every NV bit image: a definition as large as the memory
// allows fits again and again, and the old numbers go.
TEST(NvBitImages, EachDefinitionReplacesAllBefore) {
    Decoder d;
    // Sizes count in units of 8 dots, so an image takes width * height * 8 bytes: 8 for the first
    // one and 1023 * 200 * 8 = 1,636,800 for the second. Two such definitions kept side by side
    // would need more than the 2,356,992 bytes that are refused as too much in the test above.
    std::string big = "\x1cq\x02" + u16(1) + u16(1) + std::string(8, '\x01') + u16(1023) + u16(200) +
                      std::string(1023 * 200 * 8, '\x01');
    d.feed(big);
    // The same definition again. It is accepted only if the images of the first one are released
    // before the space is counted.
    d.feed(big);
    // This definition holds a single image. Number 2 must be gone then, although both definitions
    // before had one, and number 1 must print the new picture.
    d.feed("\x1cq\x01" + u16(1) + u16(1) + std::string(8, '\x01') + "\x1cp\x02\x00\x1cp\x01\x00"s);
    Result r = collect(d);
    // Compares the full text of the event. The third definition has a different number of images,
    // so it is not among the two.
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "FS q 2 NV bit images defined"), 2);
    EXPECT_TRUE(has_event(r, "unknown FS p 2 (no such NV bit image)"));
    // Image data runs in columns with the lowest bit at the bottom. Eight bytes of 01 therefore
    // put one dot in each of the 8 columns, all in row 7, and the first is at 0,7.
    EXPECT_EQ(r.printed, "image 8x8 ink=8 first=0,7 left\ncut none\n");
    // However often images are replaced, what the decoder keeps stays within its limit.
    EXPECT_LE(d.held(), MAX_HELD_BYTES);
}

// Kanji placeholders are reported once for as long as the printer runs.
TEST(DecoderEvents, KanjiPlaceholderReportedOnce) {
    Decoder d;
    // Two characters on one line and a third after ESC @. The report must be held back both for a
    // repeated character and after the settings were reset.
    d.feed("\x1c&\x30\x21\x30\x22\n\x1b@\x1c&\x30\x23\n");
    Result r = collect(d);
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "Kanji characters are drawn as a placeholder"), 1);
}

// The graphics memory is bounded: a definition that does not fit is refused
// and what is kept stays printable.
TEST(DecoderEvents, KeptGraphicsAreBounded) {
    Decoder d;
    // The fields in order: "0" and "C" select function 67, then come "0", the key K0, the number
    // of colours, width, height, the colour and its dots. 4096 / 8 * 4096 is 2,097,152 bytes, far
    // above what a 16-bit length can state, so the command is sent in its GS 8 L form.
    std::string big = "0C0"
                      "K0\x01" +
                      u16(4096) + u16(4096) + "1" + std::string(4096 / 8 * 4096, '\xff');
    d.feed(gs8l(big));
    std::string big2 = big;
    big2[4] = '1';  // key K1: the second 16 M dots no longer fit
    d.feed(gs8l(big2));
    // Asks for both keys after the refusal: K0 has to print from what was kept, and K1 has to be
    // unknown, with nothing of it stored.
    d.feed(gs_paren('L', "0EK0\x01\x01") + gs_paren('L', "0EK1\x01\x01"));
    Result r = collect(d);
    EXPECT_TRUE(has_event(r, "unknown GS 8 L function 67 (graphics memory full)"));
    // The text compared is 15 characters long and covers type and size, so the count of 16 million
    // black dots need not be spelled out.
    EXPECT_EQ(r.printed.substr(0, 15), "image 4096x4096");
    EXPECT_TRUE(has_event(r, "unknown GS ( L function 69 (no graphic \"K1\")"));
}

// Image data far larger than is buffered goes by as it arrives.
TEST(DecoderEvents, OversizedCommandIsDiscardedAcrossWrites) {
    Decoder d;
    // 10 MiB, which is 10,485,760 bytes.
    uint32_t length = 10u << 20;
    std::string header = "\x1d"
                         "8L";
    // Appends the length as four bytes, lowest first; the cast keeps the low eight bits of each
    // shifted value. 10,485,760 is 0xA00000, so the bytes are 00 00 A0 00.
    for (int i = 0; i < 4; i++) header += static_cast<char>(length >> (8 * i));
    d.feed(header);
    std::string chunk(65536, '\x1d');  // would be commands if decoded
    // Sends 160 chunks of 64 KiB. The minimum shortens the last one if the length is changed to
    // something that does not divide evenly; surplus bytes would be read as the start of a new
    // command and spoil the text after it.
    for (uint32_t sent = 0; sent < length; sent += static_cast<uint32_t>(chunk.size()))
        d.feed(chunk.substr(0, std::min<size_t>(chunk.size(), length - sent)));
    // Stands directly behind the last byte of data. One byte too many or too few in the decoder's
    // count would show up as a damaged line or a lost cut.
    d.feed("After\n\x1dV\x00"s);
    Result r = collect(d);
    // The line and the cut arrive whole, and no image was printed from the data that went by.
    EXPECT_EQ(r.printed, "left \"After\"\ncut full\ncut none\n");
}

// In this form a NUL ends the data, so without one the decoder cannot know where the barcode
// stops. It must give up after a limited length and go on with the text, instead of waiting for a
// NUL and swallowing all that follows.
TEST(DecoderEvents, BarcodeFormAWithoutNulIsNotSwallowed) {
    Result r = decode("\x1dk\x04" + std::string(300, 'A') + "\n");
    EXPECT_TRUE(has_event(r, "unknown GS k 04 (no NUL after the data)"));
    EXPECT_NE(r.printed.find("\"AAAA"), std::string::npos);  // the data prints as text instead
}

// ---- status ----

struct StatusCase {
    // One printer state and the four bytes it must answer. The setter is a plain function pointer,
    // so the lambdas in the table may not capture anything. The fields n1 to n4 belong to DLE EOT
    // 1 to 4, in that order.
    const char *name;
    void (*set)(Decoder &);
    uint8_t n1, n2, n3, n4;
};

// The value 0x12 is the answer with nothing to report, and conditions add bits to it. Offline adds
// 0x08 to the first byte, an open cover 0x04 to the second, paper out 0x20 to the second. In the
// fourth, paper near its end adds 0x0C and paper out 0x6C. An open cover and missing paper also
// take the printer offline, so their first byte is 0x1A too.
const StatusCase STATUS_CASES[] = {
    {"ready", [](Decoder &) {}, 0x12, 0x12, 0x12, 0x12},
    {"offline", [](Decoder &d) { d.set_offline(true); }, 0x1A, 0x12, 0x12, 0x12},
    {"cover_open", [](Decoder &d) { d.set_cover_open(true); }, 0x1A, 0x16, 0x12, 0x12},
    {"paper_near_end", [](Decoder &d) { d.set_paper(Paper::NearEnd); }, 0x12, 0x12, 0x12, 0x1E},
    {"paper_out", [](Decoder &d) { d.set_paper(Paper::Out); }, 0x1A, 0x32, 0x12, 0x7E},
};

class RealtimeStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RealtimeStatus, AnswersOneByteEach) {
    Decoder d;
    // The state has to be set before the requests are fed, because they are answered with the
    // state at that moment.
    GetParam().set(d);
    d.feed("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04");
    // Collected in the order of the requests, so that one comparison covers the values, their
    // order and their number.
    std::vector<uint8_t> want = {GetParam().n1, GetParam().n2, GetParam().n3, GetParam().n4};
    EXPECT_EQ(hex(d.take_output()), hex(want));
}

INSTANTIATE_TEST_SUITE_P(States, RealtimeStatus, ::testing::ValuesIn(STATUS_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StatusBack, MessageOnEveryChangeOnceEnabled) {
    Decoder d;
    // Opening and closing the cover before GS a must leave nothing waiting to be sent once
    // messages are enabled.
    d.set_cover_open(true);  // not enabled yet: nothing
    d.set_cover_open(false);
    EXPECT_EQ(hex(d.take_output()), "");
    // The literal is split because "a" is a hex digit: joined, \x1da would be read as one escape
    // and not as GS followed by a.
    d.feed("\x1d"
           "a\x0f");
    EXPECT_EQ(hex(d.take_output()), "10 00 00 00");  // the first one at once
    // The steps share one decoder and build on each other, so their order matters. In the first
    // byte 0x10 is the base, 0x08 means offline and 0x20 an open cover: 0x38 has both. In the
    // third byte 03 is paper near its end and 0F paper out, which keeps the near-end bits. Setting
    // a state that already holds sends nothing.
    struct {
        void (*change)(Decoder &);
        const char *message;
    } steps[] = {
        {[](Decoder &d) { d.set_cover_open(true); }, "38 00 00 00"},
        {[](Decoder &d) { d.set_cover_open(true); }, ""},  // no change, no message
        {[](Decoder &d) { d.set_cover_open(false); }, "10 00 00 00"},
        {[](Decoder &d) { d.set_paper(Paper::NearEnd); }, "10 00 03 00"},
        {[](Decoder &d) { d.set_paper(Paper::Out); }, "18 00 0F 00"},
        {[](Decoder &d) { d.set_paper(Paper::Ok); }, "10 00 00 00"},
        {[](Decoder &d) { d.set_offline(true); }, "18 00 00 00"},
        {[](Decoder &d) { d.set_offline(false); }, "10 00 00 00"},
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        steps[i].change(d);
        // Taking the output also empties it, so each step is compared with its own message alone.
        EXPECT_EQ(hex(d.take_output()), steps[i].message) << "step " << i;
    }
}

TEST(StatusBack, OnlyTheEnabledCategoriesCount) {
    Decoder d;
    d.feed("\x1d"
           "a\x02");  // on-line/off-line only
    // Throws away the message that enabling sends at once; the checks below are about changes.
    d.take_output();
    d.set_paper(Paper::NearEnd);
    EXPECT_EQ(hex(d.take_output()), "");
    // The argument of GS a chooses which changes cause a message, not what the message says. The
    // change to offline triggers this one, and its third byte still reports the paper, 0F.
    d.set_paper(Paper::Out);  // takes the printer offline
    EXPECT_EQ(hex(d.take_output()), "18 00 0F 00");
    // The s suffix keeps the NUL, which is the argument that switches the messages off. Without it
    // the command would arrive incomplete.
    d.feed("\x1d"
           "a\x00"s);  // disabled again
    d.set_cover_open(true);
    EXPECT_EQ(hex(d.take_output()), "");
}

TEST(StatusBack, SilentPrinterAnswersNothing) {
    Decoder d;
    d.feed("\x1d"
           "a\x0f");
    d.take_output();
    // Silence covers both ways of answering: the request in the next line and the automatic
    // message for the cover opened after it.
    d.set_silent(true);
    d.feed("\x10\x04\x01");
    d.set_cover_open(true);
    EXPECT_EQ(hex(d.take_output()), "");
    d.set_silent(false);
    d.feed("\x10\x04\x02");
    // One byte, so nothing held back during the silence is sent afterwards. The state itself was
    // still followed: 0x16 is 0x12 plus 0x04 for the cover opened in the meantime.
    EXPECT_EQ(hex(d.take_output()), "16");
}

// The example receipt decodes without anything unknown and holds all it should.
TEST(ExampleReceipt, DecodesCleanly) {
    // Opened in binary mode because the receipt is a stream of command bytes, which a text mode
    // may alter on some platforms. The path is a macro that must be defined from outside this
    // code.
    std::ifstream f(VPRINTER_EXAMPLE, std::ios::binary);
    // Ends the test here when the file is missing; the checks below would otherwise fail one after
    // another and hide the cause.
    ASSERT_TRUE(f) << "missing " << VPRINTER_EXAMPLE << " (python3 examples/make_receipt.py)";
    // The extra parentheses around the first iterator are needed. Without them the line would
    // declare a function instead of a string.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Decoder d;
    d.feed(bytes);
    std::vector<Receipt> receipts = d.take_receipts();
    // "unknown " is 8 characters long, so an event that begins with it compares equal to 0 and
    // fails the test with its own text as the message.
    for (const std::string &e : d.take_events()) EXPECT_NE(e.compare(0, 8, "unknown "), 0) << e;
    // Must be an ASSERT, since receipts[0] is read below.
    ASSERT_EQ(receipts.size(), 1u);
    // Nothing may follow the cut: a leftover here would mean that the example ends with content
    // that no cut completes.
    EXPECT_TRUE(d.take_pending().blocks.empty());
    int images = 0, qrs = 0, barcodes = 0, double_size = 0, bold = 0;
    for (const Block &b : receipts[0].blocks) {
        // Each check yields true or false and adds 1 or 0.
        images += std::holds_alternative<Image>(b);
        qrs += std::holds_alternative<QrCode>(b);
        barcodes += std::holds_alternative<Barcode>(b);
        if (auto *t = std::get_if<TextLine>(&b))
            for (const vprinter::Run &r : t->runs) {
                // Styles are counted by run and not by line, and a line may have several, so the
                // checks below ask for at least one and not for an exact number.
                double_size += r.style.width == 2 && r.style.height == 2;
                bold += r.style.bold;
            }
    }
    EXPECT_EQ(images, 1);
    EXPECT_EQ(qrs, 1);
    EXPECT_EQ(barcodes, 1);
    EXPECT_GE(double_size, 1);
    EXPECT_GE(bold, 1);
    EXPECT_LE(bytes.size(), 8192u);
}

}  // namespace
}  // namespace vprinter
