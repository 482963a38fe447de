// The commands of a fixed length after ESC, GS and FS: each entry has the
// command's length in bytes (prefix and code byte included) and what it
// does once all of them are here. p[1] is the code byte, p[2] on its
// parameters.
#include <algorithm>

#include "decoder.h"
#include "decoder_internal.h"

namespace vprinter {
using namespace detail;

// Params has to be the entry's length minus two, as in {'P', 4, ignored<GS, 2>}: hex() is asked
// for that many bytes from p[2] on, and a larger count would reach past the command. The prefix is
// a template argument because the bytes handed over start the text at p[1], so the log name has to
// come from the instantiation.
template <uint8_t Prefix, size_t Params> void Decoder::Commands::ignored(Decoder &d, const uint8_t *p) {
    static_assert(Prefix == ESC || Prefix == GS, "ESC or GS");
    d.event(std::string("ignored ") + (Prefix == ESC ? "ESC " : "GS ") + static_cast<char>(p[1]) + " " +
            hex(p + 2, Params));
}

// ESC E and ESC G share this handler and set the same flag, so the later of the two wins; p[1]
// tells the log which one came. Bit 0 alone decides: 0x00 and '0' (0x30) switch bold off, 0x01 and
// '1' (0x31) switch it on.
void Decoder::Commands::bold(Decoder &d, const uint8_t *p) {
    d.layout_.settings.style.bold = p[2] & 1;
    d.event(std::string("ESC ") + static_cast<char>(p[1]) + " " + hex(p + 2, 1));
}

const FixedTable Decoder::Commands::esc = make_table({
    {'@', 2, [](Decoder &d, const uint8_t *) {
         // Checked first, while the line buffer can still tell whether text is about to be lost.
         if (!d.layout_.line_empty()) d.event("discarded unprinted line");
         // Page mode is left before initialise(), while the layout still knows that it is in it.
         if (d.layout_.page_mode()) d.layout_.leave_page_mode("ESC @");
         d.initialise();
         d.event("ESC @ initialise");
     }},
    {'!', 3, [](Decoder &d, const uint8_t *p) {
         Style &s = d.layout_.settings.style;
         // One byte replaces five attributes together, so a clear bit switches its attribute off.
         // 0x38 gives bold, double height and double width, with font_b and underline cleared. The
         // size set by GS ! is overwritten too, while inverse keeps its value.
         uint8_t m = p[2];
         s.font_b = m & 0x01;
         s.bold = m & 0x08;
         s.height = m & 0x10 ? 2 : 1;
         s.width = m & 0x20 ? 2 : 1;
         s.underline = m & 0x80 ? 1 : 0;
         d.event("ESC ! " + hex(p + 2, 1));
     }},
    {'E', 3, bold},
    {'G', 3, bold},
    {'-', 3, [](Decoder &d, const uint8_t *p) {
         int u = digit_arg(p[2]);
         // A value above 2 leaves the underline as it was, though the command is still logged.
         if (u <= 2) d.layout_.settings.style.underline = u;
         d.event("ESC - " + hex(p + 2, 1));
     }},
    {'a', 3, [](Decoder &d, const uint8_t *p) {
         Align &a = d.layout_.settings.align;
         // a refers to the live setting, so a good value takes effect through the pointer and the
         // log line below reads it back. The 3 passed to unknown() matches this entry's length, as
         // do the counts in the other unknown() calls here.
         if (!align_from(p[2], &a)) d.unknown("ESC a " + hex(p + 2, 1) + " (bad alignment)", 3, true);
         else d.event(std::string("ESC a ") + align_name(a));
     }},
    {'M', 3, [](Decoder &d, const uint8_t *p) {
         d.layout_.settings.style.font_b = digit_arg(p[2]) == 1;
         d.event("ESC M " + hex(p + 2, 1));
     }},
    {'2', 2, [](Decoder &d, const uint8_t *) {
         d.layout_.settings.line_spacing = DEFAULT_LINE_SPACING;
         d.event("ESC 2");
     }},
    {'3', 3, [](Decoder &d, const uint8_t *p) {
         // Zero is allowed: a line with text still advances by its tallest character, because
         // Layout::print_line() takes the larger of the two.
         d.layout_.settings.line_spacing = p[2];
         d.event(format("ESC 3 %ld", p[2]));
     }},
    {' ', 3, [](Decoder &d, const uint8_t *p) {
         // Kept in unmagnified dots. Layout multiplies it by the style's width when it places a
         // character, so 2 becomes 4 dots in double width.
         d.layout_.settings.char_spacing = p[2];
         d.event(format("ESC SP %ld", p[2]));
     }},
    {'d', 3, [](Decoder &d, const uint8_t *p) {  // feed n lines
         Layout &l = d.layout_;
         // Printing the buffered line counts as the first of the n lines, and n = 0 still prints
         // it with one line spacing. With a spacing of 30, n = 3 advances 90 dots in all, not 30
         // and then 90. On an empty buffer n = 0 does nothing.
         if (!l.line_empty()) l.print_line(std::max<int>(p[2], 1) * l.settings.line_spacing);
         else if (p[2]) l.feed_dots(p[2] * l.settings.line_spacing);
         d.event(format("ESC d %ld", p[2]));
     }},
    {'J', 3, [](Decoder &d, const uint8_t *p) {  // feed n dots
         Layout &l = d.layout_;
         // Here n is the whole advance, not an extra after the line. Layout::print_line() raises
         // it to the line's height, so n = 10 after characters 24 dots high moves the paper 24
         // dots, and n = 0 still prints the line.
         if (!l.line_empty()) l.print_line(p[2]);
         else if (p[2]) l.feed_dots(p[2]);
         d.event(format("ESC J %ld", p[2]));
     }},
    {'t', 3, [](Decoder &d, const uint8_t *p) {
         if (const CodePage *page = find_code_page(p[2])) {
             // Compared before code_page_ is replaced, so selecting page 255 again while it is
             // current does not repeat the note.
             if (page->number == 255 && d.code_page_ != page)
                 d.event("ESC t 255: user-defined characters are drawn as U+FFFD");
             d.code_page_ = page;
             d.event(std::string("ESC t ") + page->name);
         } else {
             // The selected page stays in force, so the text that follows is decoded with the page
             // named in this message.
             d.unknown(format("ESC t %ld (code page not available, kept ", p[2]) + d.code_page_->name + ")", 3, true);
         }
     }},
    {'R', 3, [](Decoder &d, const uint8_t *p) {
         if (const InternationalSet *set = find_international_set(p[2])) {
             d.international_ = set;
             d.event(std::string("ESC R ") + set->name);
         } else {
             d.unknown(format("ESC R %ld (no such international character set, kept ", p[2]) +
                           d.international_->name + ")",
                       3, true);
         }
     }},
    {'$', 4, [](Decoder &d, const uint8_t *p) {  // absolute position
         int v = u16(p + 2);
         // Logged before the move, so that a refusal logged by move_to() comes after the command
         // it belongs to.
         d.event(format("ESC $ %ld", v));
         d.layout_.move_to(v, "ESC $");
     }},
    {'\\', 4, [](Decoder &d, const uint8_t *p) {  // relative position
         // The cast makes the offset signed: 0xFFF6 is -10, ten dots to the left. The sum with
         // line_x() is an int and cannot wrap, and move_to() refuses a result left of the line's
         // start or beyond the print area.
         int16_t v = static_cast<int16_t>(u16(p + 2));
         d.event(format("ESC \\ %ld", v));
         d.layout_.move_to(d.layout_.line_x() + v, "ESC \\");
     }},
    {'c', 4, [](Decoder &d, const uint8_t *p) {
         // The selector changes just the wording of the log; no setting is kept from this command.
         const char *what = p[2] == '3'   ? " (paper sensors for paper-end signals)"
                            : p[2] == '4' ? " (paper sensors to stop printing)"
                            : p[2] == '5' ? " (panel buttons)"
                                          : "";
         d.event("setup ESC c " + hex(p + 2, 2) + what);
     }},
    {'p', 5, [](Decoder &d, const uint8_t *p) { d.event("drawer-pulse " + hex(p + 2, 3)); }},
    {'i', 2, [](Decoder &d, const uint8_t *) { d.layout_.cut("full"); }},
    {'m', 2, [](Decoder &d, const uint8_t *) { d.layout_.cut("partial"); }},
    {FF, 2, [](Decoder &d, const uint8_t *) {
         // false keeps page mode on after printing, so the same page can be printed again or added
         // to.
         if (d.layout_.page_mode()) d.layout_.print_page(false);
         else d.event("ignored ESC FF (standard mode)");
     }},
    {'T', 3, [](Decoder &d, const uint8_t *p) {
         // Refused before set_direction() sees it, which leaves 0 to 3. The odd directions make
         // Layout::area_width() measure lines along the page area's height.
         if (digit_arg(p[2]) > 3) return d.unknown("ESC T " + hex(p + 2, 1) + " (bad direction)", 3, true);
         d.layout_.set_direction(digit_arg(p[2]));
         d.event(format("ESC T %ld (print direction)", digit_arg(p[2])));
     }},
    // Settings that change nothing printed here.
    {'=', 3, ignored<ESC, 1>},
    {'U', 3, ignored<ESC, 1>},
    {'{', 3, ignored<ESC, 1>},
    {'V', 3, ignored<ESC, 1>},
    {'r', 3, ignored<ESC, 1>},
    {'e', 3, ignored<ESC, 1>},
    {'u', 3, ignored<ESC, 1>},
    {'v', 2, [](Decoder &d, const uint8_t *) {
         d.event("ESC v paper sensor request");
         // The answer is one byte, the third of the current status message; GS r 1 below sends the
         // same one.
         d.answer({d.status_.message()[2]});
     }},
    {'L', 2, [](Decoder &d, const uint8_t *) {
         // A second ESC L must not enter page mode again, or the page under way could be started
         // over.
         if (d.layout_.page_mode()) d.event("ignored ESC L (already in page mode)");
         else d.layout_.enter_page_mode();
     }},
    {'S', 2, [](Decoder &d, const uint8_t *) {
         if (d.layout_.page_mode()) d.layout_.leave_page_mode("ESC S");
         else d.event("ESC S (standard mode)");
     }},
    {'W', 10, [](Decoder &d, const uint8_t *p) {  // page area: x y width height
         int v[4];
         // Four 16-bit values in the order x, y, width, height, at p[2], p[4], p[6] and p[8]; the
         // last byte read is p[9], which is why the entry's length is 10.
         for (int i = 0; i < 4; i++) v[i] = u16(p + 2 + 2 * i);
         // The origin has to lie on the page and neither size may be zero; otherwise the earlier
         // area stays. A width or height reaching beyond the page is not refused here but passed
         // on to set_page_area().
         if (v[2] == 0 || v[3] == 0 || v[0] >= d.layout_.paper_width() || v[1] >= MAX_PAGE_HEIGHT)
             return d.unknown(format("ESC W at %ld,%ld (outside the page, kept)", v[0], v[1]), 10, true);
         d.layout_.set_page_area(v);
     }},
    {'%', 3, [](Decoder &d, const uint8_t *p) {
         d.user_set_ = p[2] & 1;
         d.event(std::string("ESC % ") + (d.user_set_ ? "1 (user-defined characters)" : "0 (resident characters)"));
     }},
    {'?', 3, [](Decoder &d, const uint8_t *p) {
         // Codes 32 to 126 map to slots 0 to 94 of a font's table; the range check keeps the index
         // within those.
         if (p[2] >= 32 && p[2] <= 126) {
             for (auto &font : d.user_defined_) {
                 // The slot holds the glyph's key, so the glyph has to be erased before the slot
                 // is cleared to 0. The character is cancelled in every font, whichever one is
                 // selected.
                 d.user_glyphs_.erase(font[p[2] - 32]);
                 font[p[2] - 32] = 0;
             }
         }
         d.event("ESC ? " + hex(p + 2, 1) + " (user-defined character cancelled)");
     }},
});

const FixedTable Decoder::Commands::gs = make_table({
    {'!', 3,
     [](Decoder &d, const uint8_t *p) {
         // The high half of the byte is the width less one, the low half the height less one: 0x12
         // gives width 2 and height 3.
         int w = (p[2] >> 4) + 1, h = (p[2] & 0x0F) + 1;
         // Each half can hold up to 15, so 0x80 would mean width 9; such a byte changes neither
         // size.
         if (w > 8 || h > 8) return d.unknown("GS ! " + hex(p + 2, 1) + " (bad size)", 3, true);
         d.layout_.settings.style.width = w;
         d.layout_.settings.style.height = h;
         d.event(format("GS ! %ldx%ld", w, h));
     }},
    {'B', 3,
     [](Decoder &d, const uint8_t *p) {
         d.layout_.settings.style.inverse = p[2] & 1;
         d.event("GS B " + hex(p + 2, 1));
     }},
    {'h', 3,
     [](Decoder &d, const uint8_t *p) {
         // Zero is raised to 1 so that a bar code keeps some height; the log shows the value as
         // sent.
         d.barcode_settings_.height = p[2] ? p[2] : 1;
         d.event(format("GS h %ld", p[2]));
     }},
    {'w', 3,
     [](Decoder &d, const uint8_t *p) {
         // Widths outside 1 to 6 leave the earlier module in place, and the log shows what was
         // asked for.
         if (p[2] >= 1 && p[2] <= 6) d.barcode_settings_.module = p[2];
         d.event(format("GS w %ld", p[2]));
     }},
    {'H', 3,
     [](Decoder &d, const uint8_t *p) {
         if (digit_arg(p[2]) <= 3) d.barcode_settings_.hri = digit_arg(p[2]);
         d.event(format("GS H %ld", digit_arg(p[2])));
     }},
    {'f', 3,
     [](Decoder &d, const uint8_t *p) {
         d.barcode_settings_.hri_font_b = digit_arg(p[2]) == 1;
         d.event(format("GS f %ld", digit_arg(p[2])));
     }},
    {'a', 3,
     [](Decoder &d, const uint8_t *p) {
         bool on = d.status_.set_mask(p[2]);
         d.event("setup GS a " + hex(p + 2, 1) + " (automatic status back)");
         if (on) d.status_back();  // the first message goes out at once
     }},
    {'r', 3,
     [](Decoder &d, const uint8_t *p) {
         int what = digit_arg(p[2]);
         d.event(format("GS r %ld status request", what));
         // Request 1 gets the status byte, request 2 a zero byte; other values are logged and get
         // no answer.
         if (what == 1) d.answer({d.status_.message()[2]});
         else if (what == 2) d.answer({0x00});
     }},
    {'/', 3,
     [](Decoder &d, const uint8_t *p) {  // print the downloaded bit image
         int m = digit_arg(p[2]);
         if (m > 3) return d.unknown("GS / " + hex(p + 2, 1) + " (bad mode)", 3, true);
         // A width of zero marks that no image has been downloaded.
         if (d.download_image_.width == 0) return d.unknown("GS / with no downloaded image defined", 3, true);
         // Bit 0 of m doubles the first factor and bit 1 the second: 0 gives 1 and 1, 1 gives 2
         // and 1, 2 gives 1 and 2, 3 gives 2 and 2. The check above keeps m within these two bits.
         d.print_graphic(d.download_image_, (m & 1) + 1, (m >> 1) + 1, "downloaded image (GS /)");
     }},
    {'^', 5, [](Decoder &d, const uint8_t *p) { d.run_macro(p[2], p[3], p[4]); }},
    {':', 2, [](Decoder &d, const uint8_t *) { d.start_macro(); }},
    {'L', 4, [](Decoder &d, const uint8_t *p) { d.print_area(p); }},
    {'W', 4, [](Decoder &d, const uint8_t *p) { d.print_area(p); }},
    {'$', 4, [](Decoder &d, const uint8_t *p) { d.vertical_position(p); }},
    {'\\', 4, [](Decoder &d, const uint8_t *p) { d.vertical_position(p); }},
    {'P', 4, ignored<GS, 2>},
    {'I', 3, [](Decoder &d, const uint8_t *p) { d.printer_id(p[2]); }},
    {'E', 3, ignored<GS, 1>},
    {'b', 3, ignored<GS, 1>},
    {'T', 3, ignored<GS, 1>},
    {'j', 3, ignored<GS, 1>},
});

const FixedTable Decoder::Commands::fs = make_table({
    {'&', 2,
     [](Decoder &d, const uint8_t *) {
         d.kanji_ = true;
         d.event("FS & (Kanji mode on)");
     }},
    {'.', 2,
     [](Decoder &d, const uint8_t *) {
         d.kanji_ = false;
         d.event("FS . (Kanji mode off)");
     }},
    {'C', 3,
     [](Decoder &d, const uint8_t *p) {
         int k = digit_arg(p[2]);
         // Refused before the setting changes; it also lets the name choice below treat its last
         // case as 2.
         if (k > 2) return d.unknown("FS C " + hex(p + 2, 1) + " (bad Kanji code system)", 3, true);
         d.kanji_system_ = k;
         d.event(std::string("FS C ") + (k == 0 ? "JIS" : k == 1 ? "Shift JIS" : "Shift JIS-2004"));
     }},
    // Kanji print modes: FS ! bit 2 double width, bit 3 double height, bit 7 underline.
    {'!', 3,
     [](Decoder &d, const uint8_t *p) {
         // These modes live apart from settings.style, so ESC ! and FS ! do not disturb each
         // other. As there, a clear bit switches its mode off, and an underline of 2 set by FS -
         // becomes 1 or 0.
         d.kanji_mode_.double_width = p[2] & 0x04;
         d.kanji_mode_.double_height = p[2] & 0x08;
         d.kanji_mode_.underline = p[2] & 0x80 ? 1 : 0;
         d.event("FS ! " + hex(p + 2, 1) + " (Kanji print mode)");
     }},
    {'-', 3,
     [](Decoder &d, const uint8_t *p) {
         if (digit_arg(p[2]) <= 2) d.kanji_mode_.underline = digit_arg(p[2]);
         d.event("FS - " + hex(p + 2, 1) + " (Kanji underline)");
     }},
    {'W', 3,
     [](Decoder &d, const uint8_t *p) {
         d.kanji_mode_.quadruple = p[2] & 1;
         d.event("FS W " + hex(p + 2, 1) + " (Kanji quadruple size)");
     }},
    {'S', 4,
     [](Decoder &d, const uint8_t *p) {
         d.kanji_mode_.left = p[2];
         d.kanji_mode_.right = p[3];
         d.event(format("FS S %ld %ld (Kanji spacing)", p[2], p[3]));
     }},
    {'p', 4, [](Decoder &d, const uint8_t *p) { d.print_nv_bit_image(p[2], p[3]); }},
});

// GS L, GS W: the print area's left margin and width, at the start of a line in standard mode.
void Decoder::print_area(const uint8_t *p) {
    char c = static_cast<char>(p[1]);
    int v = u16(p + 2);
    // Layout copies the margin and width into a line when its first character arrives, so a change
    // in the middle of a line could not apply to it.
    if (layout_.page_mode() || !layout_.line_empty()) {
        event(std::string("ignored GS ") + c +
              (layout_.page_mode() ? " (page mode)" : " (not at the start of a line)"));
        return;
    }
    // The margin is capped to leave at least one dot of paper: 600 on paper 576 dots wide becomes
    // 575. The width is stored as sent, because Layout::area_width() fits it to the paper each
    // time it is asked.
    if (c == 'L') layout_.settings.area_left = std::min(v, layout_.paper_width() - 1);
    else layout_.settings.area_width = v;
    event(format(c == 'L' ? "GS L %ld (left margin)" : "GS W %ld (print area width)", v));
}

// GS $, GS \: the next item's vertical position on the page.
void Decoder::vertical_position(const uint8_t *p) {
    char c = static_cast<char>(p[1]);
    int v = u16(p + 2);
    if (!layout_.page_mode()) {
        event(std::string("ignored GS ") + c + " (standard mode)");
        return;
    }
    if (c == '$') layout_.vertical_position(false, v);
    else layout_.vertical_position(true, static_cast<int16_t>(v));
}

}  // namespace vprinter
