// The virtual printer's command decoder: ESC/POS bytes in; receipts, log
// events and the bytes the printer sends back out. No I/O of its own. It
// keeps its state between calls of feed(), so a command split across two
// writes decodes as if it had come in one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codepages.h"

namespace vprinter {

constexpr int PAPER_WIDTH_DOTS = 576;  // 80 mm paper at 203 dpi
constexpr int DEFAULT_LINE_SPACING = 30;
constexpr int DEFAULT_PAGE_HEIGHT = 1662;  // page mode's area until ESC W sets one
constexpr int MAX_PAGE_HEIGHT = 4096;
// What Decoder::held() stays within: the largest command kept whole (4 MiB),
// the graphics kept by key (16 M dots), a receipt's images (64 M dots), the
// print buffer's graphic (at most the 32 M dots a 4 MiB command carries) and
// the downloaded bit image (1536 x 64 dots).
constexpr size_t MAX_HELD_BYTES = (size_t(4) << 20) + (size_t(16) << 20) + (size_t(64) << 20) + (size_t(32) << 20) +
                                  1536 * 64;
constexpr char32_t KANJI_PLACEHOLDER = 0x25A1;
constexpr char32_t USER_CHAR_BASE = 0xF0000;  // supplementary private use area A: ESC & characters  // a white square stands for a character not drawn

enum class Align { Left, Center, Right };

struct Style {
    bool bold = false;
    int underline = 0;  // dots: 0, 1 or 2
    bool inverse = false;
    int width = 1;      // magnification 1..8 (GS !, ESC !)
    int height = 1;
    bool font_b = false;  // 9x17 instead of 12x24
    bool operator==(const Style &o) const {
        return bold == o.bold && underline == o.underline && inverse == o.inverse && width == o.width &&
               height == o.height && font_b == o.font_b;
    }
    bool operator!=(const Style &o) const { return !(*this == o); }
    int cell_width() const { return (font_b ? 9 : 12) * width; }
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
    int pitch = 12;    // the cell's width plus the character spacing (ESC SP)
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
    std::string data;    // the symbol's data; composite: the 2-D component
    std::string linear;  // composite: the linear component's data
    int module = 3;      // module width in dots
    int row_height = 3;  // PDF417: row height in dots
    int columns = 0;     // PDF417 data columns, DataMatrix columns; 0 automatic
    int rows = 0;        // PDF417 rows, DataMatrix rows; 0 automatic
    int ec = -1;         // PDF417 level 0..8, Aztec percent; -1 the symbol's default
    int ec_ratio = 0;    // PDF417: error correction as tenths of the data (1..40); 0 unused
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
    std::vector<Block> blocks;
    std::string cut;  // "full", "partial", or "" when not cut (pending at exit)
    // The user-defined characters its text holds, by their code point in
    // runs (USER_CHAR_BASE and up): each definition gets a code point of its own.
    std::map<char32_t, UserChar> user_chars;
};

enum class Paper { Ok, NearEnd, Out };

// What the printer reports about itself (DLE EOT, automatic status back).
struct PrinterState {
    bool offline = false;  // asked to go offline (control)
    bool cover_open = false;
    Paper paper = Paper::Ok;
};

class Decoder {
public:
    Decoder();

    // Decodes bytes that arrived; any incomplete command waits for the next call.
    void feed(const uint8_t *data, size_t length);
    void feed(std::string_view bytes) { feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()); }

    // Receipts finished by a cut since the last call.
    std::vector<Receipt> take_receipts();
    // Whatever has been printed since the last cut, the unfinished line
    // included; empty blocks when nothing is pending.
    Receipt take_pending();
    // One line per command or noteworthy happening, for the log.
    std::vector<std::string> take_events();
    // Bytes the printer sends back (status answers).
    std::vector<uint8_t> take_output();

    // Printer state changes; each one sends an automatic status message
    // when GS a has enabled the category that changed.
    void set_offline(bool on);
    void set_cover_open(bool open);
    void set_paper(Paper paper);
    // Silent: answer nothing at all (a printer that is switched off or unplugged).
    void set_silent(bool on);
    const PrinterState &state() const { return state_; }
    bool silent() const { return silent_; }

    // DLE EOT n's answer for n = 1..4.
    uint8_t status_byte(int n) const;
    // The 4-byte automatic status message for the current state.
    std::array<uint8_t, 4> status_back_message() const;

    // Page mode (ESC L .. FF): the page being assembled, or none.
    bool page_mode() const { return page_mode_; }

    // Bytes and dots the decoder holds between calls: an incomplete command,
    // the graphics it keeps and the images of the unfinished receipt. Bounded
    // whatever arrives (MAX_HELD_BYTES).
    size_t held() const;

private:
    // Decodes one command or character at p; returns the bytes it used, or 0
    // when the command is not complete in the n bytes available.
    size_t step(const uint8_t *p, size_t n);
    size_t step_esc(const uint8_t *p, size_t n);
    size_t step_gs(const uint8_t *p, size_t n);
    size_t step_fs(const uint8_t *p, size_t n);
    size_t step_dle(const uint8_t *p, size_t n);
    size_t step_gs_paren(const uint8_t *p, size_t n);
    size_t step_barcode(const uint8_t *p, size_t n);
    size_t step_raster(const uint8_t *p, size_t n);
    size_t step_bit_image(const uint8_t *p, size_t n);
    size_t step_download_image(const uint8_t *p, size_t n);  // GS *
    size_t step_graphics(const uint8_t *p, size_t n, size_t header, uint64_t length);  // GS ( L, GS 8 L
    void graphics_function(const uint8_t *arg, size_t args, const std::string &command);
    void define_graphic(int fn, const uint8_t *arg, size_t args, const std::string &command);
    void print_graphic(const Image &graphic, int xscale, int yscale, const std::string &what);
    size_t step_codes(const uint8_t *p, size_t len, size_t total);  // GS ( k
    void qr_function(int fn, const uint8_t *arg, size_t args, size_t total);
    void code2d_function(int cn, int fn, const uint8_t *arg, size_t args, size_t total);
    size_t step_text(const uint8_t *p, size_t n);  // a printable byte, or a Kanji pair
    size_t step_user_chars(const uint8_t *p, size_t n);  // ESC &

    void initialise();
    void put_char(uint8_t byte);
    void put_code_point(char32_t cp, int cells = 1);
    void move_to(int x, const char *command);  // ESC $, ESC \, HT: dots from the line's start
    size_t skip_long(uint64_t total, size_t n);
    void print_line(int advance);  // commits the line buffer (or feeds when empty)
    void flush_line();             // commits a non-empty line buffer with its usual advance
    void feed_dots(int dots);
    void cut(const char *kind);
    void add_block(Block block);
    // A graphic or code, at the current alignment in the print area (or on the page).
    template <class T> void place(T block);
    template <class T> void put_on_page(T content, int gap_after);
    int area_width() const;  // of the print area, or of the page area along its direction
    void enter_page_mode();
    void print_page(bool leave);
    void leave_page_mode(const char *why);
    void restart_page_position();  // the next item starts the page area afresh
    void event(std::string text);
    void unknown(const std::string &what, size_t skipped, bool length_known);
    void answer(std::initializer_list<uint8_t> bytes);
    void state_changed();
    unsigned status_back_signature() const;

    std::vector<uint8_t> pending_;  // bytes of an incomplete command
    uint64_t skip_remaining_ = 0;   // bytes of an oversized command still to discard

    // Print settings (ESC @ restores them).
    Style style_;
    Align align_ = Align::Left;
    int line_spacing_ = DEFAULT_LINE_SPACING;
    int char_spacing_ = 0;
    std::vector<int> tabs_;  // tab stops in character widths (ESC D)
    const CodePage *code_page_ = nullptr;
    int area_left_ = 0, area_width_ = PAPER_WIDTH_DOTS;  // GS L, GS W
    bool kanji_ = false;     // FS &, FS .
    int kanji_system_ = 0;   // FS C: 0 JIS, 1 Shift JIS, 2 Shift JIS-2004
    Barcode barcode_settings_;
    QrCode qr_settings_;
    std::string qr_data_;
    bool qr_stored_ = false;
    Code2D code2d_[6];          // settings and stored data per Code2D::Kind
    bool code2d_stored_[6] = {};
    Image buffer_graphic_;      // GS ( L function 112: stored, printed by function 50
    int buffer_scale_x_ = 1, buffer_scale_y_ = 1;
    Image download_image_;      // GS *: printed by GS /

    // Graphics kept by key for as long as the printer runs (ESC @ keeps them).
    std::map<uint16_t, Image> nv_graphics_, download_graphics_;
    size_t graphics_dots_ = 0;  // held in both tables together

    // The line being assembled.
    TextLine line_;
    int line_x_ = 0;                  // the print position, dots from the line's start
    int last_run_end_ = 0;            // where the last run's next character would stand
    int pending_graphic_height_ = 0;  // ESC * strip waiting for its line feed
    bool kanji_logged_ = false;

    // User-defined characters (ESC &, ESC %, ESC ?), per font (0 A, 1 B) and
    // character 32..126: the code point of their definition, 0 none.
    char32_t user_defined_[2][95] = {};
    std::map<char32_t, UserChar> user_glyphs_;  // of the definitions in force
    bool user_set_ = false;                     // ESC % 1
    char32_t next_user_char_ = USER_CHAR_BASE;

    // Page mode.
    bool page_mode_ = false;
    Page page_content_;
    int page_area_[4] = {0, 0, PAPER_WIDTH_DOTS, 1662};  // ESC W: x, y, width, height
    int direction_ = 0;                                   // ESC T
    int page_gap_ = 0;        // dots fed since the last item
    int page_baseline_ = -1;  // GS $, GS \: the next item's bottom; -1 none set
    bool page_restart_ = true;

    Receipt receipt_;
    size_t receipt_dots_ = 0;  // image dots the receipt holds
    std::vector<Receipt> done_;
    std::vector<std::string> events_;
    std::vector<uint8_t> output_;

    PrinterState state_;
    bool silent_ = false;
    uint8_t status_back_mask_ = 0;  // GS a n
    unsigned last_signature_ = 0;
};

// Short names for the log.
const char *align_name(Align a);
const char *paper_name(Paper p);

}  // namespace vprinter
