// Kanji mode: two-byte text in the model's encoding, decoded and drawn with
// the CJK font's glyphs, in the Kanji print modes; half-width katakana as
// glyphs too.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <sstream>

#include "decoder.h"
#include "render.h"

namespace vprinter {
namespace {

using namespace std::string_literals;

Receipt on(Kanji kanji, const std::string &bytes) {
    PrinterModel model;
    model.kanji = kanji;
    Decoder d(model);
    d.feed(bytes);
    return d.take_pending();
}

// "text" of each run, and its style when it is not the plain Kanji one.
std::string runs_of(const Receipt &r) {
    std::string out;
    for (const Block &b : r.blocks)
        if (auto *line = std::get_if<TextLine>(&b))
            for (const Run &run : line->runs) {
                const Style &s = run.style;
                std::string style = (s.cells == 2 ? "K" : "") + std::string(s.bold ? ",b" : "") +
                                    (s.underline ? ",u" + std::to_string(s.underline) : "") +
                                    (s.width != 1 || s.height != 1
                                         ? "," + std::to_string(s.width) + "x" + std::to_string(s.height)
                                         : "") +
                                    (run.pitch != s.cell_width() ? ",~" + std::to_string(run.pitch) : "");
                out += "[" + style + "]" + run.text;
            }
    return out;
}

// A receipt per encoding, the bytes as another encoder (Python's codecs)
// writes them; ASCII around them stays single-byte.
TEST(KanjiMode, EachEncodingDecodes) {
    struct {
        Kanji kanji;
        std::string bytes;
        const char *text;
    } cases[] = {
        {Kanji::ShiftJis,
         "\x1c"
         "C1\x1c&\x8a\xbf\x8e\x9a\x83\x65\x83\x58\x83\x67"
         "A\n",
         "[K]漢字テスト[]A"},
        {Kanji::ShiftJis, "\x1c&\x34\x41\x3b\x7a\x1c.A\n", "[K]漢字[]A"},  // JIS (FS C 0), the default
        {Kanji::Gb18030,
         "\x1c&\xd6\xd0\xce\xc4\xca\xd5\xbe\xdd\xa2\xe3"
         "1\n",
         "[K]中文收据€[]1"},
        {Kanji::Gb18030, "\x1c&\xa8\xa6\x94\x39\xfc\x36\n", "[K]é😀"},  // two bytes and four
        {Kanji::Big5, "\x1c&\xc1\x63\xc5\xe9\xa6\xac\xbe\xda\n", "[K]繁體收據"},
        {Kanji::KsC5601, "\x1c&\xc7\xd1\xb1\xb9\xbe\xee\xbf\xb5\xbc\xf6\xc1\xf5\n", "[K]한국어영수증"},
        {Kanji::KsC5601, "\x1c&\xc7\xd1\n", "[K]한"},
        {Kanji::Big5, "\xa4\xa4\n", "[]ññ"},  // outside Kanji mode: the code page
        {Kanji::KsC5601,
         "\x1c&\xc7\x0a"
         "B\n",
         "[K]\xef\xbf\xbd"
         "[]B"},  // a control is no second half
        {Kanji::ShiftJis,
         "\x1c"
         "C1\x1c&\x85\x40\n",
         "[K]\xef\xbf\xbd"},  // no character there
    };
    for (const auto &c : cases) EXPECT_EQ(runs_of(on(c.kanji, c.bytes)), c.text) << c.bytes;
}

TEST(KanjiMode, PrintModesTakeEffect) {
    const std::string kan = "\x8a\xbf";  // 漢 in Shift JIS
    struct {
        std::string modes;
        const char *runs;
    } cases[] = {
        {"\x1c!\x04", "[K,2x1]漢[]A"},
        {"\x1c!\x08", "[K,1x2]漢[]A"},
        {"\x1c!\x80", "[K,u1]漢[]A"},
        {"\x1c-\x02", "[K,u2]漢[]A"},
        {"\x1b"
         "E\x01\x1b-\x01",
         "[K,b]漢[,b,u1]A"},  // emphasis applies to both, ESC - to ASCII only
        {"\x1cW\x01", "[K,2x2]漢[]A"},
        {"\x1cS\x02\x03", "[K,~29]漢[]A"},
        {"\x1d!\x11\x1c!\x04", "[K,2x2]漢[,2x2]A"},
        {"\x1c!\x0c\x1b@\x1c"
         "C1\x1c&",
         "[K]漢[]A"},  // ESC @ resets the modes
    };
    for (const auto &c : cases)
        EXPECT_EQ(runs_of(on(Kanji::ShiftJis, "\x1c"
                                              "C1\x1c&" +
                                                  c.modes + kan + "A\n")),
                  c.runs)
            << c.modes;
}

PictureRenderer &renderer() {
    static PictureRenderer r(VPRINTER_FONT, VPRINTER_BOLD_FONT, VPRINTER_CJK_FONT);
    return r;
}

// The font's own rendering of cp: FreeType at 24 pixels, centred in a square of 24 dots.
std::vector<uint8_t> font_rendering(char32_t cp, int square) {
    FT_Library lib;
    FT_Face face;
    EXPECT_EQ(FT_Init_FreeType(&lib), 0);
    EXPECT_EQ(FT_New_Face(lib, VPRINTER_CJK_FONT, 0, &face), 0);
    FT_Set_Pixel_Sizes(face, 0, square);
    EXPECT_EQ(FT_Load_Char(face, cp, FT_LOAD_RENDER), 0);
    std::vector<uint8_t> dots(static_cast<size_t>(square) * square, 0);
    const FT_Bitmap &bm = face->glyph->bitmap;
    int left = face->glyph->bitmap_left + (square - static_cast<int>(face->glyph->advance.x >> 6)) / 2;
    int top = static_cast<int>(face->size->metrics.ascender >> 6) - face->glyph->bitmap_top;
    for (unsigned y = 0; y < bm.rows; y++)
        for (unsigned x = 0; x < bm.width; x++) {
            int px = left + static_cast<int>(x), py = top + static_cast<int>(y);
            if (px >= 0 && px < square && py >= 0 && py < square && bm.buffer[y * bm.pitch + x] >= 128)
                dots[static_cast<size_t>(py) * square + px] = 1;
        }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return dots;
}

std::vector<uint8_t> cell(const Canvas &c, int x0, int width, int height) {
    std::vector<uint8_t> dots;
    for (int y = 0; y < height; y++)
        for (int x = x0; x < x0 + width; x++) dots.push_back(c.at(x, y) ? 1 : 0);
    return dots;
}

// Kanji, kana and Hangul print as the CJK font draws them, one 24 x 24 square each.
TEST(KanjiGlyphs, AreTheFontsOwn) {
    struct {
        Kanji kanji;
        std::string bytes;
        char32_t cps[2];
    } cases[] = {
        {Kanji::ShiftJis,
         "\x1c"
         "C1\x1c&\x8a\xbf\x83\x65",
         {U'漢', U'テ'}},
        {Kanji::Gb18030, "\x1c&\xd6\xd0\xbe\xdd", {U'中', U'据'}},
        {Kanji::Big5, "\x1c&\xc5\xe9\xa6\xac", {U'體', U'收'}},
        {Kanji::KsC5601, "\x1c&\xc7\xd1\xb1\xb9", {U'한', U'국'}},
    };
    for (const auto &c : cases) {
        Canvas canvas = renderer().draw(on(c.kanji, c.bytes + "\n"));
        ASSERT_GE(canvas.height, 24);
        for (int i = 0; i < 2; i++) {
            std::vector<uint8_t> want = font_rendering(c.cps[i], 24);
            EXPECT_EQ(cell(canvas, 24 * i, 24, 24), want) << "character " << i << " of " << c.bytes;
            EXPECT_GT(std::count(want.begin(), want.end(), 1), 20);
        }
    }
}

// Half-width katakana (page 1) are the full-width glyphs squeezed into one
// cell: ink where the squeezed glyph has it, not the missing-glyph box.
TEST(KanjiGlyphs, HalfWidthKatakanaAreGlyphs) {
    Canvas canvas = renderer().draw(on(Kanji::None, "\x1bt\x01\xb1\xdd\n"));  // ｱ ﾝ
    const char32_t full[] = {U'ア', U'ン'};
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> square = font_rendering(full[i], 24), want(12 * 24, 0);
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 24; x++)
                if (square[y * 24 + x]) want[y * 12 + x / 2] = 1;
        EXPECT_EQ(cell(canvas, 12 * i, 12, 24), want) << "katakana " << i;
    }
}

// The text view shows what was decoded: a Kanji in its two columns, itself
// only, since a terminal gives it both.
TEST(KanjiText, ShowsTheDecodedCharacters) {
    std::ostringstream text;
    render_text(on(Kanji::Big5, "\x1c&\xc1\x63\xc5\xe9\x1c.AB\n"), text, false);
    EXPECT_NE(text.str().find("| 繁體AB "), std::string::npos) << text.str();
}

}  // namespace
}  // namespace vprinter
