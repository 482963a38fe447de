// The virtual printer's command decoder: ESC/POS bytes in; receipts, log
// events and the bytes the printer sends back out. No I/O of its own. It
// keeps its state between calls of feed(), so a command split across two
// writes decodes as if it had come in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codepages.h"
#include "layout.h"
#include "receipt.h"
#include "status.h"

namespace vprinter {

// The two-byte encoding of Kanji mode's text (vprinter --kanji); None draws
// each two-byte character as a placeholder.
enum class Kanji { None, Gb18030, ShiftJis, Big5, KsC5601 };

// The printer model the decoder plays.
struct PrinterModel {
    int paper_width = PAPER_WIDTH_DOTS;  // print width in dots: 576 (80 mm) or 384 (58 mm)
    Kanji kanji = Kanji::None;
};

// "gb18030", "shift-jis", "big5" or "ks-c-5601" as their Kanji; false for another name.
bool kanji_from(const std::string &name, Kanji *out);
// The fonts GS I 69 reports: "KANJI JAPANESE", "CHINA GB18030", ...
const char *kanji_font_name(Kanji k);

// How big a symbol prints, in dots; false when it cannot be encoded. The
// decoder has no encoder of its own: without one, a size request answers
// that the symbol cannot be printed.
using SymbolMeasure = std::function<bool(const Block &symbol, int *width, int *height)>;

class Decoder {
public:
    explicit Decoder(const PrinterModel &model = PrinterModel{});
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Decodes bytes that arrived; any incomplete command waits for the next call.
    void feed(const uint8_t *data, size_t length);
    void feed(std::string_view bytes) { feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()); }

    // Receipts finished by a cut since the last call.
    std::vector<Receipt> take_receipts() { return layout_.take_receipts(); }
    // Whatever has been printed since the last cut, the unfinished line
    // included; empty blocks when nothing is pending.
    Receipt take_pending() { return layout_.take_pending(); }
    // One line per command or noteworthy happening, for the log.
    std::vector<std::string> take_events() { return std::move(events_); }
    // Bytes the printer sends back (status answers).
    std::vector<uint8_t> take_output() { return std::move(output_); }

    // Printer state changes; each one sends an automatic status message
    // when GS a has enabled the category that changed.
    void set_offline(bool on);
    void set_cover_open(bool open);
    void set_paper(Paper paper);
    // Silent: answer nothing at all (a printer that is switched off or unplugged).
    void set_silent(bool on);
    const PrinterState &state() const { return status_.state(); }
    bool silent() const { return status_.silent(); }

    // DLE EOT n's answer for n = 1..4.
    uint8_t status_byte(int n) const { return status_.status_byte(n); }

    // Answers GS ( k function 82 (a stored symbol's size) with what measure says.
    void measure_symbols_with(SymbolMeasure measure) { measure_ = std::move(measure); }

    // Page mode (ESC L .. FF): the page being assembled, or none.
    bool page_mode() const { return layout_.page_mode(); }

    // Bytes and dots the decoder holds between calls: an incomplete command,
    // the graphics it keeps, the images of the unfinished receipt and the macro. Bounded
    // whatever arrives (MAX_HELD_BYTES).
    size_t held() const;

private:
    struct Commands;  // the fixed-length commands, by prefix and code byte

    // Decodes one command or character at p; returns the bytes it used, or 0
    // when the command is not complete in the n bytes available.
    size_t step(const uint8_t *p, size_t n);
    size_t step_esc(const uint8_t *p, size_t n);
    size_t step_gs(const uint8_t *p, size_t n);
    size_t step_fs(const uint8_t *p, size_t n);
    size_t step_dle(const uint8_t *p, size_t n);
    size_t step_tabs(const uint8_t *p, size_t n);  // ESC D
    size_t step_cut(const uint8_t *p, size_t n);   // GS V
    void print_area(const uint8_t *p);             // GS L, GS W
    void vertical_position(const uint8_t *p);      // GS $ and GS backslash
    size_t step_gs_paren(const uint8_t *p, size_t n);
    size_t step_nv_bit_images(const uint8_t *p, size_t n);  // FS q
    size_t step_barcode(const uint8_t *p, size_t n);
    size_t step_raster(const uint8_t *p, size_t n);
    size_t step_bit_image(const uint8_t *p, size_t n);
    size_t step_download_image(const uint8_t *p, size_t n);                            // GS *
    size_t step_graphics(const uint8_t *p, size_t n, size_t header, uint64_t length);  // GS ( L, GS 8 L
    void graphics_function(const uint8_t *arg, size_t args, const std::string &command);
    void define_graphic(int fn, const uint8_t *arg, size_t args, const std::string &command);
    void print_graphic(const Image &graphic, int xscale, int yscale, const std::string &what);
    size_t step_codes(const uint8_t *p, size_t len, size_t total);  // GS ( k
    void qr_function(int fn, const uint8_t *arg, size_t args, size_t total);
    void code2d_function(int cn, int fn, const uint8_t *arg, size_t args, size_t total);
    size_t step_text(const uint8_t *p, size_t n);  // a printable byte, or a Kanji pair
    bool kanji_lead(uint8_t b) const;
    char32_t kanji_code_point(const uint8_t *p, size_t n) const;
    void put_kanji(char32_t cp);
    // Requests a client waits for the answer of, and what prints from memory.
    void printer_id(uint8_t n);                                                           // GS I
    void user_setup(const uint8_t *arg, size_t args, size_t total);                       // GS ( E
    void response_request(const uint8_t *arg, size_t args, size_t total);                 // GS ( H
    void graphics_request(int fn, const std::string &name);                               // GS ( L 48, 51, 52, 64, 80
    void symbol_size_request(const Block &symbol, bool stored, const std::string &name);  // GS ( k 82
    void print_nv_bit_image(uint8_t n, uint8_t m);                                        // FS p
    void start_macro();                                                                   // GS :
    size_t record_macro(const uint8_t *p, size_t n);
    void run_macro(uint8_t r, uint8_t t, uint8_t m);     // GS ^
    size_t step_user_chars(const uint8_t *p, size_t n);  // ESC &

    void initialise();
    void put_char(uint8_t byte);
    size_t skip_long(uint64_t total, size_t n);
    template <class T> void place(T block) { layout_.place(std::move(block)); }
    void event(std::string text) { events_.push_back(std::move(text)); }
    void unknown(const std::string &what, size_t skipped, bool length_known);
    void answer(std::initializer_list<uint8_t> bytes);
    void answer(const std::string &bytes);
    void status_back();  // sends the automatic status message

    std::vector<uint8_t> pending_;  // bytes of an incomplete command
    uint64_t skip_remaining_ = 0;   // bytes of an oversized command still to discard
    std::vector<std::string> events_;
    std::vector<uint8_t> output_;

    PrinterModel model_;
    Layout layout_;
    StatusModel status_;

    // Settings ESC @ restores, beside the layout's.
    const CodePage *code_page_ = nullptr;
    const InternationalSet *international_ = nullptr;  // ESC R
    bool kanji_ = false;                               // FS &, FS .
    int kanji_system_ = 0;                             // FS C: 0 JIS, 1 Shift JIS, 2 Shift JIS-2004
    Barcode barcode_settings_;
    QrCode qr_settings_;
    std::string qr_data_;
    bool qr_stored_ = false;
    Code2D code2d_[6];  // settings and stored data per Code2D::Kind
    bool code2d_stored_[6] = {};
    Image buffer_graphic_;  // GS ( L function 112: stored, printed by function 50
    int buffer_scale_x_ = 1, buffer_scale_y_ = 1;
    Image download_image_;  // GS *: printed by GS /

    // Graphics kept by key for as long as the printer runs (ESC @ keeps them).
    std::map<uint16_t, Image> nv_graphics_, download_graphics_;
    size_t graphics_dots_ = 0;  // held in both tables together

    bool kanji_logged_ = false;
    // Kanji print modes (FS !, FS -, FS S, FS W).
    struct KanjiMode {
        bool double_width = false, double_height = false, quadruple = false;
        int underline = 0;
        int left = 0, right = 0;  // spacing in dots
    } kanji_mode_;

    // Kept for as long as the printer runs (ESC @ keeps them).
    std::map<int, Image> nv_bit_images_;  // FS q, by number; their dots count in graphics_dots_
    std::string macro_;                   // GS :
    bool macro_recording_ = false, macro_running_ = false;
    uint8_t memory_switches_[8] = {};  // GS ( E
    std::map<int, int> customized_;
    SymbolMeasure measure_;

    // User-defined characters (ESC &, ESC %, ESC ?), per font (0 A, 1 B) and
    // character 32..126: the code point of their definition, 0 none.
    char32_t user_defined_[2][95] = {};
    std::map<char32_t, UserChar> user_glyphs_;  // of the definitions in force
    bool user_set_ = false;                     // ESC % 1
    char32_t next_user_char_ = USER_CHAR_BASE;
};

// Short names for the log.
const char *align_name(Align a);
const char *paper_name(Paper p);

}  // namespace vprinter
