// The receipt as a picture at printer dots: glyphs from FreeType, codes from
// zint and libqrencode, the file from libpng.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "render.h"

namespace vprinter {

namespace {
// Font A is 12x24 dots, font B 9x17; these pixel sizes of a monospace face
// fill those cells (advance about 0.6 em, ascent plus descent about 1.2 em).
struct CellFont {
    int width, height, pixel_size;
};
// At 20 pixels the advance is about 0.6 x 20 = 12 dots and the height about 1.2 x 20 = 24.
constexpr CellFont FONT_A{12, 24, 20};
// At 14 pixels the advance is about 8.4 dots and the height about 16.8, so a glyph just fits 9x17.
constexpr CellFont FONT_B{9, 17, 14};

// Half-width katakana (U+FF61..U+FF9F) as their full-width forms: the CJK
// font draws those, and they are squeezed into one cell.
constexpr char32_t FULL_WIDTH_KANA[] = U"。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌ"
                                       U"ネノハヒフヘホマミムメモヤユヨラリルレロワン゛゜";
// U+FF61..U+FF9F is 0x3F characters and the literal adds its terminator; a kana missing from the
// table would shift the later ones and let glyph() index past the end.
static_assert(sizeof FULL_WIDTH_KANA / sizeof(char32_t) == 0x3F + 1);

// Renders cp from face at pixel_size into a box width x height, centred
// across, on the face's baseline; a dot where half of it is covered.
std::vector<uint8_t> render_in_box(FT_Face face, char32_t cp, int pixel_size, int width, int height) {
    std::vector<uint8_t> dots(static_cast<size_t>(width) * height, 0);
    FT_Set_Pixel_Sizes(face, 0, pixel_size);
    // A character that fails to load leaves the box empty, which glyph() then caches as a blank.
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) return dots;
    const FT_Bitmap &bm = face->glyph->bitmap;
    // FreeType gives these metrics in 1/64 pixel, so the shift by 6 makes whole dots.
    int baseline = static_cast<int>(face->size->metrics.ascender >> 6);
    int advance = static_cast<int>(face->glyph->advance.x >> 6);
    // The advance is centred, not the ink: a 20-dot advance in a 24-dot box moves everything right
    // by 2, and the glyph's own side bearing is added to that.
    int x0 = face->glyph->bitmap_left + (width - advance) / 2;
    int y0 = baseline - face->glyph->bitmap_top;
    for (unsigned row = 0; row < bm.rows; row++)
        for (unsigned col = 0; col < bm.width; col++) {
            int x = x0 + static_cast<int>(col), y = y0 + static_cast<int>(row);
            // Ink that overhangs the box is cut off, so a glyph cannot spill into a neighbouring
            // cell.
            if (x < 0 || x >= width || y < 0 || y >= height) continue;
            // A thermal head prints a dot or not: half coverage decides.
            if (bm.buffer[row * bm.pitch + col] >= 128) dots[static_cast<size_t>(y) * width + x] = 1;
        }
    return dots;
}
}  // namespace

// Owns the FreeType handles. They start as null, so the destructor also cleans up correctly when
// the renderer's constructor throws halfway through loading.
struct PictureRenderer::Faces {
    FT_Library library = nullptr;
    FT_Face regular = nullptr, bold = nullptr, cjk = nullptr;
    ~Faces() {
        if (regular) FT_Done_Face(regular);
        if (bold) FT_Done_Face(bold);
        if (cjk) FT_Done_Face(cjk);
        // The library goes last: FT_Done_FreeType destroys the faces that are still open, and
        // releasing one after it would touch freed memory.
        if (library) FT_Done_FreeType(library);
    }
};

// Only ever adds white rows at the bottom. Rows are stored one after another, so those already
// drawn keep their place, but the storage may move: take row pointers after this call, not before.
void Canvas::grow_to(int h) {
    if (h <= height) return;
    dots.resize(static_cast<size_t>(width) * h, 0);
    height = h;
}

void Canvas::clear(int paper_width) {
    // Emptying the vector also makes the next grow_to write zeros over the whole reused storage,
    // so no dots of the previous receipt show through.
    dots.clear();  // the storage stays for the next receipt
    width = paper_width;
    height = 0;
}

// Dots beside the paper or above its top are dropped, while a dot below the current bottom extends
// the canvas.
void Canvas::set(int x, int y, bool black) {
    if (x < 0 || x >= width || y < 0) return;
    grow_to(y + 1);
    dots[static_cast<size_t>(y) * width + x] = black;
}

PictureRenderer::PictureRenderer(const std::string &regular_font, const std::string &bold_font,
                                 const std::string &cjk_font)
    : faces_(new Faces) {
    // The FreeType calls return 0 on success. A throw from here on still destroys faces_, which
    // closes what was opened so far.
    if (FT_Init_FreeType(&faces_->library)) throw std::runtime_error("FreeType cannot start");
    if (FT_New_Face(faces_->library, regular_font.c_str(), 0, &faces_->regular))
        throw std::runtime_error("cannot load font " + regular_font);
    if (FT_New_Face(faces_->library, bold_font.c_str(), 0, &faces_->bold))
        throw std::runtime_error("cannot load font " + bold_font);
    // Without a CJK font the face stays null, and glyph() then draws with the monospace faces
    // alone.
    if (!cjk_font.empty() && FT_New_Face(faces_->library, cjk_font.c_str(), 0, &faces_->cjk))
        throw std::runtime_error("cannot load font " + cjk_font);
}

// Defined here because unique_ptr needs the complete Faces type to delete it, and the header only
// declares it.
PictureRenderer::~PictureRenderer() = default;

// A glyph cells font cells wide. The monospace face draws what it has in
// one cell (stretched across more, as a double-width character is). What
// it lacks the CJK face draws in a square of two cells (Kanji, kana,
// Hangul), squeezed into one for a half-width character.
const PictureRenderer::Glyph &PictureRenderer::glyph(char32_t cp, bool bold, bool font_b, int cells) {
    // The magnification is not part of the key, since draw_text scales the glyph as it draws.
    // References into the map stay valid when later glyphs are added.
    auto key = std::make_tuple(cp, bold, font_b, cells);
    auto it = glyphs_.find(key);
    if (it != glyphs_.end()) return it->second;
    const CellFont &f = font_b ? FONT_B : FONT_A;
    int width = f.width * cells;
    Glyph g{width, f.height, std::vector<uint8_t>(static_cast<size_t>(width) * f.height, 0)};
    FT_Face face = bold ? faces_->bold : faces_->regular;
    char32_t drawn = cp >= 0xFF61 && cp <= 0xFF9F ? FULL_WIDTH_KANA[cp - 0xFF61] : cp;
    // Index 0 means the face lacks the character. When both fonts lack it, the monospace face is
    // used and draws its own missing-character glyph.
    bool cjk = cp != ' ' && faces_->cjk && FT_Get_Char_Index(face, cp) == 0 &&
               FT_Get_Char_Index(faces_->cjk, drawn) != 0;
    if (cjk) {
        // Font A gives a square of 24 x 24 drawn at 24 pixels, font B a box of 18 x 17 drawn at
        // 17.
        int square = 2 * f.width;
        std::vector<uint8_t> dots = render_in_box(faces_->cjk, drawn, std::min(square, f.height), square, f.height);
        for (int y = 0; y < f.height; y++)
            for (int x = 0; x < square; x++)
                if (dots[static_cast<size_t>(y) * square + x]) {
                    // For one cell of font A, columns 22 and 23 both go to 22 * 12 / 24 = 11, and
                    // a dot in either is enough to set it. With two cells the column stays the
                    // same.
                    int to = x * width / square;  // squeezed into fewer cells, or as it is
                    g.dots[static_cast<size_t>(y) * width + to] = 1;
                    // There is a single CJK face with no bold partner, so bold repeats each dot
                    // one column to the right, except past the cell's edge.
                    if (bold && to + 1 < width) g.dots[static_cast<size_t>(y) * width + to + 1] = 1;  // overstruck
                }
    } else if (cp != ' ') {
        std::vector<uint8_t> dots = render_in_box(face, cp, f.pixel_size, f.width, f.height);
        // With two cells, columns 0 and 1 both take source column 0, which doubles the width.
        for (int y = 0; y < f.height; y++)
            for (int x = 0; x < width; x++) g.dots[static_cast<size_t>(y) * width + x] = dots[y * f.width + x / cells];
    }
    g.blank = std::find(g.dots.begin(), g.dots.end(), 1) == g.dots.end();
    return glyphs_.emplace(key, std::move(g)).first->second;
}

// Counts code points, not bytes, and assumes a pitch of exactly one cell, as the barcode text is
// drawn with.
int PictureRenderer::text_width(const std::string &utf8, const Style &s) const {
    return static_cast<int>(utf8_code_points(utf8).size()) * s.cell_width();
}

void PictureRenderer::draw_text(Canvas &c, int x, int y, const std::string &utf8, const Style &s, int pitch) {
    int cw = s.cell_width(), ch = s.cell_height();
    if (y < 0) return;
    // Must come before the row pointers below are taken, as growing may move the dots.
    c.grow_to(y + ch);
    bool plain = !s.underline && !s.inverse;
    for (char32_t cp : utf8_code_points(utf8)) {
        Glyph user;
        // drawing_ is set only while draw() runs; a code point the receipt does not define falls
        // back to the fonts.
        if (cp >= USER_CHAR_BASE && drawing_) {  // ESC & characters: the receipt's own dots
            auto it = drawing_->user_chars.find(cp);
            if (it != drawing_->user_chars.end())
                user = Glyph{it->second.dots.width, it->second.dots.height, it->second.dots.dots, false};
        }
        const Glyph &g = user.dots.empty() ? glyph(cp, s.bold, s.font_b, s.cells) : user;
        // A blank cell can be skipped only in plain text: underline and inverse put dots in it
        // too.
        if (plain && g.blank) {
            x += pitch;
            continue;
        }
        // Clipping keeps px - x as the column within the cell, so a character starting at x = -5
        // is drawn from its column 5 on. If nothing is on the paper, x0 >= x1 ends the loop at
        // once.
        int x0 = std::max(0, x), x1 = std::min(c.width, x + cw);  // the columns on the paper
        for (int dy = 0; dy < ch && x0 < x1; dy++) {
            uint8_t *row = &c.dots[static_cast<size_t>(y + dy) * c.width];
            const uint8_t *src = &g.dots[static_cast<size_t>(dy / s.height) * g.width];
            // The underline grows with the height: 2 dots at double height in font A (48 rows)
            // fill the last 4 rows, from 44 on.
            bool underline = s.underline && dy >= ch - s.underline * s.height;
            if (plain && s.width == 1) {  // the common case: the glyph's row as it is
                for (int px = x0; px < x1; px++) row[px] |= src[px - x];
                continue;
            }
            for (int px = x0; px < x1; px++) {
                // Inverse sets the dots that have no ink, so the character and its underline stay
                // white. Only the cell itself is filled, not the extra spacing when pitch is
                // larger.
                bool ink = underline || src[(px - x) / s.width] != 0;
                if (ink != s.inverse) row[px] = 1;
            }
        }
        x += pitch;
    }
}

std::string too_wide(const std::string &what, int width, const Placement &area) {
    if (width <= area.area_width) return "";
    return what + " is " + std::to_string(width) + " dots wide, wider than the print area (" +
           std::to_string(area.area_width) + "): not printed";
}

namespace {
// Draws each module as a scale x scale square with its top-left corner at (x0, y0). The first dot
// row of a module row is drawn in full, then repeated below it.
void blit(Canvas &c, int x0, int y0, const Bitmap &b, int scale) {
    if (y0 < 0) return;
    c.grow_to(y0 + b.height * scale);
    for (int y = 0; y < b.height; y++) {
        uint8_t *row = &c.dots[static_cast<size_t>(y0 + y * scale) * c.width];
        for (int x = 0; x < b.width; x++)
            if (b.at(x, y))
                for (int dx = 0, px = x0 + x * scale; dx < scale; dx++, px++)
                    if (px >= 0 && px < c.width) row[px] = 1;
        int from = std::max(0, x0), to = std::min(c.width, x0 + b.width * scale);
        for (int dy = 1; dy < scale; dy++) {  // the module's other rows: the same dots
            uint8_t *below = row + static_cast<size_t>(dy) * c.width;
            for (int px = from; px < to; px++) below[px] |= row[px];
        }
    }
}

// The tallest run decides; a line without runs has height 0. The line spacing is not included.
int line_height(const TextLine &line) {
    int height = 0;
    for (const Run &run : line.runs) height = std::max(height, run.style.cell_height());
    return height;
}
}  // namespace

int PictureRenderer::draw_block(Canvas &c, int y, const Block &block, int shift, std::vector<std::string> *warnings) {
    // Returns 0 so that "return warn(...)" reports the problem and takes no paper.
    auto warn = [&](const std::string &w) {
        if (warnings) warnings->push_back(w);
        return 0;
    };
    // A code that cannot be encoded shows why in its place; one too wide prints nothing.
    auto note = [&](const std::string &w) {
        warn(w);
        draw_text(c, 0, y, "[" + w + "]", Style{}, Style{}.cell_width());
        return DEFAULT_LINE_SPACING;
    };
    if (auto *line = std::get_if<TextLine>(&block)) {
        int height = line_height(*line), x = shift + line->left_for(line->width);
        // Beside a 48-dot run, a 24-dot run starts 24 dots lower, so both end on the same row.
        for (const Run &run : line->runs)  // cells stand on a common bottom line
            draw_text(c, x + run.x, y + height - run.style.cell_height(), run.text, run.style, run.pitch);
        c.grow_to(y + height);
        // The paper moves by the line's advance, not by the height drawn, so a small line spacing
        // lets the next block overlap this line.
        return line->advance;
    }
    if (auto *img = std::get_if<Image>(&block)) {
        Bitmap b{img->width, img->height, img->dots, ""};
        blit(c, shift + img->left_for(img->width), y, b, 1);
        return img->height;
    }
    if (auto *qr = std::get_if<QrCode>(&block)) {
        Bitmap m = qr_modules(*qr);
        if (!m.error.empty()) return note(m.error);
        // The bitmap counts modules here, so it is multiplied first: 25 modules of 3 dots are 75
        // dots wide. The two branches below get dots already and draw at scale 1.
        std::string why = too_wide("QR \"" + qr->data + "\"", m.width * qr->module, *qr);
        if (!why.empty()) return warn(why);
        blit(c, shift + qr->left_for(m.width * qr->module), y, m, qr->module);
        return m.height * qr->module;
    }
    if (auto *code = std::get_if<Code2D>(&block)) {
        Bitmap m = code2d_dots(*code);
        if (!m.error.empty()) return note(m.error);
        std::string why = too_wide(code2d_name(*code) + " \"" + code->data + "\"", m.width, *code);
        if (!why.empty()) return warn(why);
        blit(c, shift + code->left_for(m.width), y, m, 1);
        return m.height;
    }
    if (auto *bar = std::get_if<Barcode>(&block)) {
        Bitmap bars = barcode_bars(*bar);
        if (!bars.error.empty()) return note(bars.error);
        std::string why = too_wide(bar->kind + " \"" + bar->data + "\"", bars.width, *bar);
        if (!why.empty()) return warn(why);
        Style hri;
        hri.font_b = bar->hri_font_b;
        int x = shift + bar->left_for(bars.width), top = y;
        // The text is centred on the bars; when it is wider than they are, it may reach past them
        // but not past the paper's left edge.
        int text_x = std::max(0, x + (bars.width - text_width(bar->data, hri)) / 2);
        // hri works as two bits, 1 above and 2 below, so 3 prints both. With font A text on both
        // sides, bars 162 dots high take 24 + 2 + 162 + 2 + 24 = 214 dots.
        if (bar->hri & 1) {
            draw_text(c, text_x, y, bar->data, hri, hri.cell_width());
            y += hri.cell_height() + 2;
        }
        blit(c, x, y, bars, 1);
        y += bars.height;
        if (bar->hri & 2) {
            y += 2;
            draw_text(c, text_x, y, bar->data, hri, hri.cell_width());
            y += hri.cell_height();
        }
        return y - top;
    }
    // Nothing is drawn; the next block, or the final grow_to in draw(), adds the white rows.
    if (auto *feed = std::get_if<Feed>(&block)) return feed->dots;
    if (auto *page = std::get_if<Page>(&block)) return draw_page(c, y, *page, warnings);
    return 0;
}

// Each item is drawn upright in a canvas of its area's size along the print
// direction, then turned onto the page: direction 1 runs bottom to top, 2
// right to left (upside down), 3 top to bottom.
int PictureRenderer::draw_page(Canvas &c, int y0, const Page &page, std::vector<std::string> *warnings) {
    int last_bottom = 0, bottom = 0;
    const PageItem *previous = nullptr;
    for (const PageItem &item : page.items) {
        bool across = item.direction % 2 == 0;
        // In directions 1 and 3 a line runs along the area's height, so width and height change
        // places.
        int local_w = across ? item.area_width : item.area_height,
            local_h = across ? item.area_height : item.area_width;
        bool same_area = previous && previous->area_x == item.area_x && previous->area_y == item.area_y &&
                         previous->area_width == item.area_width && previous->area_height == item.area_height &&
                         previous->direction == item.direction;
        if (item.restart || !same_area) last_bottom = 0;
        Canvas local;
        local.width = local_w;
        Block content = std::visit([](const auto &v) { return Block(v); }, item.content);
        int advance = draw_block(local, 0, content, item.x, warnings);
        auto *line = std::get_if<TextLine>(&item.content);
        // For text the height leaves out the line spacing, because the gap to the next item is
        // already in that item's y.
        int height = line ? line_height(*line) : advance;
        // A 24-dot line with its bottom at 100 starts at 76. In the flow, an item with a gap of 6
        // after one ending at 24 starts at 30.
        int top = item.anchor == PageItem::Bottom ? std::max(0, item.y - height) : last_bottom + item.y;
        last_bottom = top + height;
        previous = &item;
        for (int v = 0; v < local.height && top + v < local_h; v++)
            for (int u = 0; u < local.width; u++) {
                // A negative gap can put the first rows above the area's start; those rows are
                // dropped.
                if (!local.at(u, v) || top + v < 0) continue;
                int lv = top + v, px, py;
                switch (item.direction) {
                // In an area of 576 x 1662 at (0, 0), the local corner (0, 0) lands at (0, 1661),
                // the bottom left, and a growing u moves up the page.
                case 1: px = item.area_x + lv, py = item.area_y + item.area_height - 1 - u; break;
                case 2: px = item.area_x + item.area_width - 1 - u, py = item.area_y + item.area_height - 1 - lv; break;
                case 3: px = item.area_x + item.area_width - 1 - lv, py = item.area_y + u; break;
                default: px = item.area_x + u, py = item.area_y + lv; break;
                }
                c.set(px, y0 + py, true);
                bottom = std::max(bottom, py + 1);
            }
    }
    return bottom;
}

Canvas PictureRenderer::draw(const Receipt &r, std::vector<std::string> *warnings) {
    Canvas c;
    draw(r, c, warnings);
    return c;
}

void PictureRenderer::draw(const Receipt &r, Canvas &c, std::vector<std::string> *warnings) {
    c.clear(r.paper_width);
    int y = 0;
    // Lets draw_text find the user-defined characters, also on the local canvases of a page. The
    // pointer is reset afterwards because the receipt belongs to the caller.
    drawing_ = &r;
    for (const Block &block : r.blocks) y += draw_block(c, y, block, 0, warnings);
    drawing_ = nullptr;
    // Adds the white rows of a feed at the end, and at least one row, since a PNG cannot have
    // height 0.
    c.grow_to(std::max(y, 1));
}

namespace {

// Eight dots (each 0 or 1) as one byte, the first in the high bit.
inline unsigned pack8(const uint8_t *dots) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    // Copied rather than cast, as the dots may not be aligned for a 64-bit read. All 8 bytes must
    // be readable.
    std::memcpy(&v, dots, 8);
    // This needs each byte to be 0 or 1: the partial products then fall on different bits and
    // nothing carries. Dots 1,0,0,0,0,0,0,1 give 0x81.
    return static_cast<unsigned>((v * 0x8040201008040201ull) >> 56);  // byte i lands in bit 7 - i
#else
    return dots[0] << 7 | dots[1] << 6 | dots[2] << 5 | dots[3] << 4 | dots[4] << 3 | dots[5] << 2 | dots[6] << 1 |
           dots[7];
#endif
}

}  // namespace

// error is written on each failure without a check, so it must not be null.
bool write_png_file(const Canvas &c, const std::string &path, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // setjmp returns 0 at first; a libpng error further down jumps back here with a nonzero value,
    // and this branch then frees the structs and closes the file.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        *error = "libpng failed writing " + path;
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(c.width), static_cast<png_uint_32>(c.height), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // 203 dpi is 7992 dots per metre.
    png_set_pHYs(png, info, 7992, 7992, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // A receipt compresses well whatever the level; the fastest keeps up with the line best.
    png_set_compression_level(png, 1);
    // Rounded up to whole bytes: 576 dots take 72, while 580 take 73, with 4 dots in the last.
    std::vector<png_byte> row(static_cast<size_t>(c.width + 7) / 8);
    size_t whole = static_cast<size_t>(c.width) / 8;
    for (int y = 0; y < c.height; y++) {
        const uint8_t *dots = &c.dots[static_cast<size_t>(y) * c.width];
        for (size_t b = 0; b < whole; b++, dots += 8) row[b] = static_cast<png_byte>(~pack8(dots));  // 1 bits are white
        if (whole < row.size()) {
            unsigned bits = 0;
            for (int k = 0; k < 8; k++)
                bits = bits << 1 | (whole * 8 + k < static_cast<size_t>(c.width) && dots[k] ? 1u : 0u);
            row[whole] = static_cast<png_byte>(~bits);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only now, so a full disk can first show up as a failing
    // close.
    if (std::fclose(f) != 0) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Warnings are collected while drawing, so they are filled in even when writing the file fails.
bool PictureRenderer::write_png(const Receipt &r, const std::string &path, std::string *error,
                                std::vector<std::string> *warnings) {
    return write_png_file(draw(r, warnings), path, error);
}

}  // namespace vprinter
