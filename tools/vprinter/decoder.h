// The virtual printer's command decoder: ESC/POS bytes in; receipts, log
// events and the bytes the printer sends back out. No I/O of its own. It
// keeps its state between calls of feed(), so a command split across two
// writes decodes as if it had come in one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codepages.h"

namespace vprinter {

constexpr int PAPER_WIDTH_DOTS = 576;  // 80 mm paper at 203 dpi
constexpr int DEFAULT_LINE_SPACING = 30;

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

struct Run {
    std::string text;  // UTF-8
    Style style;
};

// A printed line of text; advance is how far the paper moves after it.
struct TextLine {
    std::vector<Run> runs;
    Align align = Align::Left;
    int advance = DEFAULT_LINE_SPACING;
};

// A raster image at printer dots (already magnified); dots row-major, 1 = black.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> dots;
    Align align = Align::Left;
};

struct Barcode {
    std::string kind;  // "UPC-A", "UPC-E", "EAN13", "EAN8", "CODE39", "ITF", "CODABAR", "CODE93", "CODE128"
    std::string data;  // the content as a scanner reads it (CODE128 code set selectors removed)
    int height = 162;  // dots (GS h)
    int module = 3;    // narrowest bar in dots (GS w)
    int hri = 0;       // text: 0 none, 1 above, 2 below, 3 both (GS H)
    bool hri_font_b = false;
    Align align = Align::Left;
};

struct QrCode {
    std::string data;
    int module = 3;  // dots per module (GS ( k 167)
    char ec = 'L';   // error correction level L, M, Q, H (GS ( k 169)
    Align align = Align::Left;
};

struct Feed {
    int dots = 0;
};

using Block = std::variant<TextLine, Image, Barcode, QrCode, Feed>;

struct Receipt {
    std::vector<Block> blocks;
    std::string cut;  // "full", "partial", or "" when not cut (pending at exit)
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

    // DLE EOT n's answer for n = 1..4.
    uint8_t status_byte(int n) const;
    // The 4-byte automatic status message for the current state.
    std::array<uint8_t, 4> status_back_message() const;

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
    size_t step_qr(const uint8_t *p, size_t len, size_t total);

    void initialise();
    void put_char(uint8_t byte);
    void put_code_point(char32_t cp);
    void pad_to(int dots);
    size_t skip_long(uint64_t total, size_t n);
    void print_line(int advance);  // commits the line buffer (or feeds when empty)
    void flush_line();             // commits a non-empty line buffer with its usual advance
    void feed_dots(int dots);
    void cut(const char *kind);
    void add_block(Block block);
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
    const CodePage *page_ = nullptr;
    Barcode barcode_settings_;
    QrCode qr_settings_;
    std::string qr_data_;
    bool qr_stored_ = false;

    // The line being assembled.
    TextLine line_;
    int line_width_ = 0;
    int pending_graphic_height_ = 0;  // ESC * strip waiting for its line feed

    Receipt receipt_;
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
