// What the virtual printer prints: receipts as blocks of text lines,
// images, codes, feeds and pages, at printer dots (203 dpi).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vprinter {

constexpr int PAPER_WIDTH_DOTS = 576;     // the print width of 80 mm paper at 203 dpi
constexpr int PAPER_58_WIDTH_DOTS = 384;  // and of 58 mm paper
constexpr int DEFAULT_LINE_SPACING = 30;
constexpr int DEFAULT_PAGE_HEIGHT = 1662;  // page mode's area until ESC W sets one
constexpr int MAX_PAGE_HEIGHT = 4096;
// What Decoder::held() stays within: the largest command kept whole (4 MiB),
// the graphics kept by key and the NV bit images (16 M dots), a receipt's
// images (64 M dots), the print buffer's graphic (at most the 32 M dots a
// 4 MiB command carries), the downloaded bit image (1536 x 64 dots) and the
// macro (MAX_MACRO_BYTES).
constexpr size_t MAX_MACRO_BYTES = 2048;  // bytes a macro (GS :) holds
constexpr size_t MAX_HELD_BYTES = (size_t(4) << 20) + (size_t(16) << 20) + (size_t(64) << 20) + (size_t(32) << 20) +
                                  1536 * 64 + MAX_MACRO_BYTES;
constexpr char32_t KANJI_PLACEHOLDER = 0x25A1;  // a white square stands for a character not drawn
constexpr char32_t USER_CHAR_BASE = 0xF0000;    // supplementary private use area A: ESC & characters

enum class Align { Left, Center, Right };

struct Style {
    bool bold = false;
    int underline = 0;  // dots: 0, 1 or 2
    bool inverse = false;
    int width = 1;  // magnification 1..8 (GS !, ESC !)
    int height = 1;
    bool font_b = false;  // 9x17 instead of 12x24
    int cells = 1;        // font cells a character takes: 2 for Kanji (24 x 24 in font A)
    bool operator==(const Style &o) const {
        return bold == o.bold && underline == o.underline && inverse == o.inverse && width == o.width &&
               height == o.height && font_b == o.font_b && cells == o.cells;
    }
    bool operator!=(const Style &o) const { return !(*this == o); }
    int cell_width() const { return (font_b ? 9 : 12) * width * cells; }
    int cell_height() const { return (font_b ? 17 : 24) * height; }
};

// Where a block stands across the paper: the print area (GS L, GS W) when
// it was printed, and its alignment within that area.
struct Placement {
    Align align = Align::Left;
    int area_left = 0;  // dots from the paper's left edge
    int area_width = PAPER_WIDTH_DOTS;
    // The left edge, in dots from the paper's, of content this wide.
    int left_for(int content_width) const {
        int room = area_width - content_width;
        int offset = align == Align::Left || room <= 0 ? 0 : align == Align::Center ? room / 2 : room;
        return area_left + offset;
    }
};

// Characters of one style printed side by side: character i stands at
// x + i * pitch dots from the line's start (the print area's left edge).
struct Run {
    std::string text;  // UTF-8
    Style style;
    int x = 0;
    int pitch = 12;  // the cell's width plus the character spacing (ESC SP)
};

// A printed line of text; advance is how far the paper moves after it.
struct TextLine : Placement {
    std::vector<Run> runs;
    int width = 0;  // dots from the line's start to the end of its last character
    int advance = DEFAULT_LINE_SPACING;
};

// A raster image at printer dots (already magnified); dots row-major, 1 = black.
struct Image : Placement {
    int width = 0, height = 0;
    std::vector<uint8_t> dots;
};

struct Barcode : Placement {
    std::string kind;  // "UPC-A", "UPC-E", "EAN13", "EAN8", "CODE39", "ITF", "CODABAR", "CODE93", "CODE128", "GS1-128"
    // The content as a scanner reads it: EAN and UPC with their check digit,
    // UPC-E in its 8-digit form, CODE128 without its code set selectors.
    std::string data;
    int height = 162;  // dots (GS h)
    int module = 3;    // narrowest bar in dots (GS w)
    int hri = 0;       // text: 0 none, 1 above, 2 below, 3 both (GS H)
    bool hri_font_b = false;
};

struct QrCode : Placement {
    std::string data;
    int module = 3;  // dots per module (GS ( k 167)
    char ec = 'L';   // error correction level L, M, Q, H (GS ( k 169)
};

// The two-dimensional symbols of GS ( k other than QR, drawn by zint.
struct Code2D : Placement {
    enum Kind { Pdf417, MaxiCode, DataBar, Composite, Aztec, DataMatrix } kind = Pdf417;
    // DataBar: "omnidirectional", "truncated", "stacked", "stacked omnidirectional",
    // "limited", "expanded", "expanded stacked"; composite: its linear
    // component's symbology ("EAN8", "EAN13", "UPC-A", "UPC-E", "GS1-128" or a DataBar form).
    std::string variant;
    std::string data;        // the symbol's data; composite: the 2-D component
    std::string linear;      // composite: the linear component's data
    int module = 3;          // module width in dots
    int row_height = 3;      // PDF417: row height in dots
    int columns = 0;         // PDF417 data columns, DataMatrix columns; 0 automatic
    int rows = 0;            // PDF417 rows, DataMatrix rows; 0 automatic
    int ec = -1;             // PDF417 level 0..8, Aztec percent; -1 the symbol's default
    int ec_ratio = 0;        // PDF417: error correction as tenths of the data (1..40); 0 unused
    bool truncated = false;  // PDF417
    bool compact = false;    // Aztec: compact instead of full range
    int layers = 0;          // Aztec; 0 automatic
    int mode = 2;            // MaxiCode mode 2..6
    bool rectangle = false;  // DataMatrix
    int max_width = 0;       // DataBar expanded stacked: maximum width in dots; 0 automatic
};

struct Feed {
    int dots = 0;
};

// What a page (page mode) holds: a block laid out in an area of the page, in
// that area's print direction. Positions run along the direction: x across
// a line, y down the lines, from the area's start.
struct PageItem {
    std::variant<TextLine, Image, Barcode, QrCode, Code2D> content;
    int x = 0;  // the content's left edge (ESC $); text lines carry it in their runs
    // Bottom: y is where the content's bottom stands (GS $, GS \). Below: y
    // is the gap below the previous item of the area (or below the area's
    // start when restart is set or the item is the area's first).
    enum Anchor { Below, Bottom } anchor = Below;
    int y = 0;
    bool restart = false;  // ESC W or ESC T came before it
    int area_x = 0, area_y = 0, area_width = PAPER_WIDTH_DOTS, area_height = DEFAULT_PAGE_HEIGHT;  // ESC W
    int direction = 0;  // ESC T: 0 left to right, 1 bottom to top, 2 right to left, 3 top to bottom
};

// A page printed in page mode (FF, ESC FF): its items, laid out at once.
struct Page {
    std::vector<PageItem> items;
};

using Block = std::variant<TextLine, Image, Barcode, QrCode, Code2D, Feed, Page>;

// A user-defined character (ESC &) as printed: its dots, left-aligned in
// the font's cell, and the character it stands in for in the text view.
struct UserChar {
    Image dots;
    char32_t shown = '?';
};

struct Receipt {
    int paper_width = PAPER_WIDTH_DOTS;  // dots across the print width of its paper
    std::vector<Block> blocks;
    std::string cut;  // "full", "partial", or "" when not cut (pending at exit)
    // The user-defined characters its text holds, by their code point in
    // runs (USER_CHAR_BASE and up): each definition gets a code point of its own.
    std::map<char32_t, UserChar> user_chars;
};

}  // namespace vprinter
