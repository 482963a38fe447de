// Receipts as text for a terminal and as a picture at printer dots.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "codes.h"
#include "decoder.h"

namespace vprinter {

// Writes the receipt as text: a frame as wide as font A's columns across its
// paper (48 on 80 mm, 32 on 58 mm) or the longest line, lines aligned,
// bold/underline/inverse as ANSI attributes when ansi is set, images and
// codes as one placeholder line each (e.g. [QR 25x25 "https://..."]).
void render_text(const Receipt &r, std::ostream &out, bool ansi);

// The placeholder line of a code or image, as render_text writes it.
std::string placeholder(const Block &block);

// Why a code of this width is not printed in its print area, or "" when it fits.
std::string too_wide(const std::string &what, int width, const Placement &area);

// A receipt drawn at printer dots, as wide as its paper's print width; 1 = black.
struct Canvas {
    int width = PAPER_WIDTH_DOTS, height = 0;
    std::vector<uint8_t> dots;
    void grow_to(int h);
    // Empty, paper_width dots across; keeps its storage, so that drawing
    // receipt after receipt allocates (and faults in) nothing new.
    void clear(int paper_width);
    void set(int x, int y, bool black);
    bool at(int x, int y) const { return dots[static_cast<size_t>(y) * width + x] != 0; }
};

class PictureRenderer {
public:
    // Loads the regular and bold monospace fonts and, when one is named, the
    // CJK font for what they lack; throws std::runtime_error if one cannot be read.
    PictureRenderer(const std::string &regular_font, const std::string &bold_font, const std::string &cjk_font = "");
    ~PictureRenderer();
    PictureRenderer(const PictureRenderer &) = delete;
    PictureRenderer &operator=(const PictureRenderer &) = delete;

    // Draws the receipt; problems (a code that cannot be encoded) go to warnings.
    Canvas draw(const Receipt &r, std::vector<std::string> *warnings = nullptr);
    // The same into c, whose storage it reuses.
    void draw(const Receipt &r, Canvas &c, std::vector<std::string> *warnings = nullptr);
    // Draws the receipt and writes it as a 1-bit PNG; false with *error on failure.
    bool write_png(const Receipt &r, const std::string &path, std::string *error,
                   std::vector<std::string> *warnings = nullptr);

private:
    struct Glyph {
        int width, height;
        std::vector<uint8_t> dots;
        bool blank = false;  // no ink at all (a space)
    };
    const Glyph &glyph(char32_t cp, bool bold, bool font_b, int cells);
    // Draws characters pitch dots apart, the first cell's top-left corner at (x, y).
    void draw_text(Canvas &c, int x, int y, const std::string &utf8, const Style &s, int pitch);
    int text_width(const std::string &utf8, const Style &s) const;
    // Draws one block with its top at y, shifted right by x; returns the
    // dots it takes down the paper.
    int draw_block(Canvas &c, int y, const Block &block, int x, std::vector<std::string> *warnings);
    int draw_page(Canvas &c, int y, const Page &page, std::vector<std::string> *warnings);

    struct Faces;
    std::unique_ptr<Faces> faces_;
    std::map<std::tuple<char32_t, bool, bool, int>, Glyph> glyphs_;
    const Receipt *drawing_ = nullptr;  // the receipt draw() is drawing: its user-defined characters
};

// Writes a canvas as a 1-bit grayscale PNG.
bool write_png_file(const Canvas &c, const std::string &path, std::string *error);

// The code points of a UTF-8 string.
std::u32string utf8_code_points(const std::string &s);

}  // namespace vprinter
