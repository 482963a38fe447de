// Text: printable bytes through the code page and the international set,
// Kanji mode's two-byte characters in the model's encoding (decoded by the
// C library's converters), and the user-defined characters of ESC &.
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "decoder.h"

#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

namespace {

// The C library's converters, one per encoding, open for as long as the thread runs.
class Converters {
public:
    Converters() = default;
    Converters(const Converters &) = delete;
    Converters &operator=(const Converters &) = delete;
    ~Converters() {
        for (auto &c : open_)
            if (c.second != reinterpret_cast<iconv_t>(-1)) iconv_close(c.second);
    }

    // The character the n bytes (at most 4) encode in charset, or 0 when they encode none.
    char32_t decode(const char *charset, const uint8_t *p, size_t n) {
        auto it = open_.find(charset);
        if (it == open_.end()) it = open_.emplace(charset, iconv_open("UTF-32LE", charset)).first;
        iconv_t cd = it->second;
        if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char in[4];
        std::memcpy(in, p, n);
        unsigned char out[16];
        char *ip = in, *op = reinterpret_cast<char *>(out);
        size_t il = n, ol = sizeof out;
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return 0;
        iconv(cd, nullptr, nullptr, &op, &ol);  // a character held for what may follow
        if (sizeof out - ol < 4) return 0;
        return out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
    }

private:
    std::map<std::string, iconv_t> open_;
};

thread_local Converters converters;

}  // namespace

// Whether b starts a two-byte character in Kanji mode: JIS takes pairs of
// 0x21..0x7E, Shift JIS lead bytes 0x81..0x9F and 0xE0..0xFC (also without
// an encoding, to draw placeholders), GB18030 and Big5 0x81..0xFE, KS C 5601 0xA1..0xFE.
bool Decoder::kanji_lead(uint8_t b) const {
    switch (model_.kanji) {
    case Kanji::None:
    case Kanji::ShiftJis: return kanji_system_ == 0 ? b >= 0x21 && b <= 0x7E : (b >= 0x81 && b <= 0x9F) || b >= 0xE0;
    case Kanji::Gb18030:
    case Kanji::Big5: return b >= 0x81 && b <= 0xFE;
    case Kanji::KsC5601: return b >= 0xA1 && b <= 0xFE;
    }
    return false;
}

// The character of a Kanji mode sequence of n bytes in the model's encoding, 0 for none.
char32_t Decoder::kanji_code_point(const uint8_t *p, size_t n) const {
    switch (model_.kanji) {
    case Kanji::ShiftJis:
        if (kanji_system_ == 0) {  // JIS: the same row and cell in EUC-JP
            uint8_t euc[2] = {static_cast<uint8_t>(p[0] | 0x80), static_cast<uint8_t>(p[1] | 0x80)};
            return converters.decode("EUC-JP", euc, 2);
        }
        return converters.decode(kanji_system_ == 1 ? "CP932" : "SHIFT_JISX0213", p, n);
    case Kanji::Gb18030: return converters.decode("GB18030", p, n);
    case Kanji::Big5: return converters.decode("BIG5", p, n);
    case Kanji::KsC5601: return converters.decode("EUC-KR", p, n);
    case Kanji::None: break;
    }
    return 0;
}

// A Kanji in its print modes: two cells of the font in use, FS ! and FS W
// sizes on top of GS !, its own underline and spacing.
void Decoder::put_kanji(char32_t cp) {
    Style s = layout_.settings.style;
    s.cells = 2;
    s.underline = kanji_mode_.underline;
    if (kanji_mode_.double_width || kanji_mode_.quadruple) s.width = std::max(s.width, 2);
    if (kanji_mode_.double_height || kanji_mode_.quadruple) s.height = std::max(s.height, 2);
    layout_.put_code_point(cp, s, kanji_mode_.left + kanji_mode_.right);
}

// A printable byte, or in Kanji mode a character of two bytes (GB18030:
// or four). Without an encoding a placeholder stands for each.
size_t Decoder::step_text(const uint8_t *p, size_t n) {
    uint8_t b = p[0];
    if (!kanji_ || !kanji_lead(b)) {
        put_char(b);
        return 1;
    }
    NEED(2);
    if (model_.kanji == Kanji::None) {
        if (!kanji_logged_) {
            event("Kanji characters are drawn as a placeholder");
            kanji_logged_ = true;
        }
        layout_.put_code_point(KANJI_PLACEHOLDER, 2);
        return p[1] >= 0x20 ? 2 : 1;  // a control byte is no second half: it still acts
    }
    if (p[1] < 0x20) {
        put_kanji(0xFFFD);
        return 1;
    }
    size_t length = 2;
    if (model_.kanji == Kanji::Gb18030 && p[1] >= 0x30 && p[1] <= 0x39) {  // the four-byte form
        NEED(4);
        if (p[2] < 0x20 || p[3] < 0x20) {
            put_kanji(0xFFFD);
            return 2;
        }
        length = 4;
    }
    char32_t cp = kanji_code_point(p, length);
    put_kanji(cp ? cp : 0xFFFD);
    return length;
}

bool kanji_from(const std::string &name, Kanji *out) {
    static const std::pair<const char *, Kanji> NAMES[] = {{"gb18030", Kanji::Gb18030},
                                                           {"shift-jis", Kanji::ShiftJis},
                                                           {"big5", Kanji::Big5},
                                                           {"ks-c-5601", Kanji::KsC5601}};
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
        glyph.dots = blank(cell_w, cell_h);
        or_columns(glyph.dots, p + at + 1, x, 24);  // columns of 3 bytes, cut to the cell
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
