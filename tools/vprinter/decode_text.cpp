// Text: printable bytes through the code page, Kanji pairs, and the
// user-defined characters of ESC &.
#include "decoder.h"

#include <algorithm>
#include <array>

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

// A printable byte, or in Kanji mode a two-byte character: JIS takes pairs
// of 0x21..0x7E, Shift JIS lead bytes 0x81..0x9F and 0xE0..0xFC.
size_t Decoder::step_text(const uint8_t *p, size_t n) {
    uint8_t b = p[0];
    bool lead = kanji_ && (kanji_system_ == 0 ? b >= 0x21 && b <= 0x7E : (b >= 0x81 && b <= 0x9F) || b >= 0xE0);
    if (!lead) {
        put_char(b);
        return 1;
    }
    NEED(2);
    if (!kanji_logged_) {
        event("Kanji characters are drawn as a placeholder");
        kanji_logged_ = true;
    }
    layout_.put_code_point(KANJI_PLACEHOLDER, 2);
    return p[1] >= 0x20 ? 2 : 1;  // a control byte is no second half: it still acts
}

bool kanji_from(const std::string &name, Kanji *out) {
    static const std::pair<const char *, Kanji> NAMES[] = {
        {"gb18030", Kanji::Gb18030}, {"shift-jis", Kanji::ShiftJis}, {"big5", Kanji::Big5}, {"ks-c-5601", Kanji::KsC5601}};
    for (const auto &[n, k] : NAMES)
        if (name == n) {
            *out = k;
            return true;
        }
    return false;
}

const char *kanji_font_name(Kanji k) {
    switch (k) {
    case Kanji::ShiftJis: return "KANJI JAPANESE";
    case Kanji::Gb18030: return "CHINA GB18030";
    case Kanji::Big5: return "TAIWAN BIG-5";
    case Kanji::KsC5601: return "KOREA C-5601C";
    case Kanji::None: break;
    }
    return "ALPHANUMERIC";
}

namespace {

// Where byte stands in INTERNATIONAL_BYTES, or -1 when no set replaces it.
int international_index(uint8_t byte) {
    static const auto index = [] {
        std::array<int8_t, 128> t;
        t.fill(-1);
        for (int i = 0; i < 12; i++) t[INTERNATIONAL_BYTES[i]] = static_cast<int8_t>(i);
        return t;
    }();
    return byte < 0x80 ? index[byte] : -1;
}

}  // namespace

void Decoder::put_char(uint8_t byte) {
    char32_t cp = byte < 0x80 ? byte : code_page_->upper[byte - 0x80];
    if (int i = international_index(byte); i >= 0) cp = international_->chars[i];
    if (user_set_ && byte >= 32 && byte <= 126)
        if (char32_t user = user_defined_[layout_.settings.style.font_b][byte - 32]) {
            layout_.receipt().user_chars.emplace(user, user_glyphs_.at(user));
            cp = user;
        }
    layout_.put_code_point(cp);
}

// ESC & y c1 c2 [x d1...d(y * x)] for each character c1..c2: characters of
// the font in use, x dots wide, in columns of y bytes (y 3: 24 dots).
size_t Decoder::step_user_chars(const uint8_t *p, size_t n) {
    NEED(5);
    size_t y = p[2], c1 = p[3], c2 = p[4], pos = 5;
    if (c2 >= c1)
        for (size_t ch = c1; ch <= c2; ch++) {
            NEED(pos + 1);
            pos += 1 + y * p[pos];
            NEED(pos);
        }
    int cell_w = layout_.settings.style.font_b ? 9 : 12, cell_h = layout_.settings.style.font_b ? 17 : 24;
    if (y != 3 || c1 < 32 || c2 > 126 || c2 < c1) {
        unknown("ESC & " + hex(p + 2, 3) + " (bad parameters)", pos, true);
        return pos;
    }
    size_t at = 5;
    for (size_t ch = c1; ch <= c2; ch++) {
        int x = p[at];
        UserChar glyph;
        glyph.shown = static_cast<char32_t>(ch);
        glyph.dots.width = cell_w;
        glyph.dots.height = cell_h;
        glyph.dots.dots.assign(static_cast<size_t>(cell_w) * cell_h, 0);
        for (int col = 0; col < std::min(x, cell_w); col++)
            for (int row = 0; row < cell_h; row++)
                if (p[at + 1 + col * 3 + row / 8] & (0x80 >> (row % 8)))
                    glyph.dots.dots[static_cast<size_t>(row) * cell_w + col] = 1;
        at += 1 + 3 * x;
        char32_t &slot = user_defined_[layout_.settings.style.font_b][ch - 32];
        user_glyphs_.erase(slot);
        slot = next_user_char_;
        user_glyphs_[slot] = std::move(glyph);
        next_user_char_ = next_user_char_ == 0xFFFFD ? USER_CHAR_BASE : next_user_char_ + 1;
    }
    event(format("ESC & %ld characters defined", static_cast<long>(c2 - c1 + 1)));
    return pos;
}

}  // namespace vprinter
