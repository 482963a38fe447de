// ESC/POS decoding. step() takes one character or one command from the
// front of the unconsumed bytes and returns 0 when the command is not
// complete yet, so feed() keeps the tail for the next write.
#include "decoder.h"

#include <algorithm>
#include <cstdio>

namespace vprinter {
namespace {

constexpr uint8_t LF = 0x0A, HT = 0x09, CR = 0x0D, FF = 0x0C, DLE = 0x10, EOT = 0x04, ENQ = 0x05, DC4 = 0x14,
                  ESC = 0x1B, FS = 0x1C, GS = 0x1D;

// Commands whose data is at most this large are kept whole; longer ones
// (graphics this printer does not draw) are discarded as they arrive.
constexpr uint64_t MAX_BUFFERED_COMMAND = 4u << 20;
// GS k form A: data ends with NUL within this many bytes.
constexpr size_t MAX_BARCODE_DATA = 255;

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

std::string quoted(const std::string &s) {
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            q += buf;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

std::string format(const char *fmt, long a = 0, long b = 0, long c = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// Arguments given either as 0..n or as the digits '0'..'n'.
int digit_arg(uint8_t v) { return v >= '0' && v <= '9' ? v - '0' : v; }

bool align_from(uint8_t v, Align *out) {
    switch (digit_arg(v)) {
    case 0: *out = Align::Left; return true;
    case 1: *out = Align::Center; return true;
    case 2: *out = Align::Right; return true;
    default: return false;
    }
}

const char *const BARCODE_KINDS[] = {"UPC-A", "UPC-E", "EAN13", "EAN8", "CODE39", "ITF", "CODABAR", "CODE93",
                                     "CODE128"};
const char *const UNSUPPORTED_BARCODES[] = {"GS1-128", "GS1 DataBar Omnidirectional", "GS1 DataBar Truncated",
                                            "GS1 DataBar Limited", "GS1 DataBar Expanded", "CODE128 auto"};

// CODE128 data carries its code set selectors ({A {B {C) and escapes ({{);
// under code set C each byte is a pair of digits.
std::string code128_content(const uint8_t *p, size_t n) {
    std::string out;
    char set = 'B';
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '{' && i + 1 < n) {
            uint8_t c = p[++i];
            if (c == 'A' || c == 'B' || c == 'C') set = static_cast<char>(c);
            else if (c == '{') out += '{';
            // {S (shift) and {1..{4 (function characters) carry no content
            continue;
        }
        if (set == 'C') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02u", p[i] % 100u);
            out += buf;
        } else {
            out += static_cast<char>(p[i]);
        }
    }
    return out;
}

}  // namespace

const char *align_name(Align a) {
    switch (a) {
    case Align::Left: return "left";
    case Align::Center: return "center";
    case Align::Right: return "right";
    }
    return "?";
}

const char *paper_name(Paper p) {
    switch (p) {
    case Paper::Ok: return "ok";
    case Paper::NearEnd: return "near";
    case Paper::Out: return "out";
    }
    return "?";
}

Decoder::Decoder() {
    initialise();
    last_signature_ = status_back_signature();
}

void Decoder::initialise() {
    style_ = Style{};
    align_ = Align::Left;
    line_spacing_ = DEFAULT_LINE_SPACING;
    char_spacing_ = 0;
    page_ = find_code_page(0);
    tabs_.clear();
    for (int t = 8; t <= 32 * 8; t += 8) tabs_.push_back(t);
    barcode_settings_ = Barcode{};
    qr_settings_ = QrCode{};
    qr_data_.clear();
    qr_stored_ = false;
    line_ = TextLine{};
    line_width_ = 0;
    pending_graphic_height_ = 0;
}

void Decoder::feed(const uint8_t *data, size_t length) {
    if (skip_remaining_) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(skip_remaining_, length));
        skip_remaining_ -= k;
        data += k;
        length -= k;
    }
    pending_.insert(pending_.end(), data, data + length);
    size_t pos = 0;
    while (pos < pending_.size()) {
        size_t used = step(pending_.data() + pos, pending_.size() - pos);
        if (used == 0) break;
        pos += used;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Discards a command of total bytes of which n are here; the rest goes as it arrives.
size_t Decoder::skip_long(uint64_t total, size_t n) {
    if (total <= n) return static_cast<size_t>(total);
    skip_remaining_ = total - n;
    return n;
}

std::vector<Receipt> Decoder::take_receipts() { return std::move(done_); }

Receipt Decoder::take_pending() {
    flush_line();
    Receipt r = std::move(receipt_);
    receipt_ = Receipt{};
    return r;
}

std::vector<std::string> Decoder::take_events() { return std::move(events_); }

std::vector<uint8_t> Decoder::take_output() { return std::move(output_); }

void Decoder::event(std::string text) { events_.push_back(std::move(text)); }

void Decoder::unknown(const std::string &what, size_t skipped, bool length_known) {
    event("unknown " + what + format(length_known ? " skipped %ld bytes" : " skipped %ld bytes (length unknown)",
                                     static_cast<long>(skipped)));
}

void Decoder::answer(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> v(bytes);
    if (silent_) {
        event("silent not-answered " + hex(v.data(), v.size()));
        return;
    }
    output_.insert(output_.end(), v.begin(), v.end());
    event("answer " + hex(v.data(), v.size()));
}

// ---- the printed content ----

void Decoder::add_block(Block block) {
    if (auto *f = std::get_if<Feed>(&block)) {
        if (!receipt_.blocks.empty())
            if (auto *last = std::get_if<Feed>(&receipt_.blocks.back())) {
                last->dots += f->dots;
                return;
            }
    }
    receipt_.blocks.push_back(std::move(block));
}

void Decoder::put_char(uint8_t byte) {
    char32_t cp = byte < 0x80 ? byte : page_->upper[byte - 0x80];
    put_code_point(cp);
}

void Decoder::put_code_point(char32_t cp) {
    int advance = style_.cell_width() + char_spacing_ * style_.width;
    if (!line_.runs.empty() && line_width_ + style_.cell_width() > PAPER_WIDTH_DOTS) print_line(-1);  // wrap
    if (line_.runs.empty()) line_.align = align_;
    if (line_.runs.empty() || line_.runs.back().style != style_) line_.runs.push_back(Run{"", style_});
    append_utf8(line_.runs.back().text, cp);
    line_width_ += advance;
}

// Spaces up to dots from the line's start (tabs, absolute positions).
void Decoder::pad_to(int dots) {
    int step = style_.cell_width() + char_spacing_ * style_.width;
    while (line_width_ + step <= dots && line_width_ + step <= PAPER_WIDTH_DOTS) put_code_point(' ');
}

void Decoder::print_line(int advance) {
    int feed = advance < 0 ? line_spacing_ : advance;
    if (line_.runs.empty()) {
        if (pending_graphic_height_) {  // the strip already moved the paper
            feed = std::max(0, feed - pending_graphic_height_);
            pending_graphic_height_ = 0;
        }
        if (feed) feed_dots(feed);
        return;
    }
    int height = 0;
    std::string text;
    for (const Run &r : line_.runs) {
        height = std::max(height, r.style.cell_height());
        text += r.text;
    }
    line_.advance = std::max(height, feed);
    event("text " + std::string(align_name(line_.align)) + " " + quoted(text));
    add_block(std::move(line_));
    line_ = TextLine{};
    line_width_ = 0;
    pending_graphic_height_ = 0;
}

void Decoder::flush_line() {
    if (!line_.runs.empty()) print_line(-1);
}

void Decoder::feed_dots(int dots) { add_block(Feed{dots}); }

void Decoder::cut(const char *kind) {
    flush_line();
    receipt_.cut = kind;
    event(std::string("cut ") + kind);
    done_.push_back(std::move(receipt_));
    receipt_ = Receipt{};
}

// ---- status ----

// DLE EOT n answers: bits 1 and 4 always set, bits 0 and 7 clear.
//   n=1 printer:        bit 3 offline
//   n=2 offline cause:  bit 2 cover open, bit 5 stopped by paper end
//   n=3 error cause:    no errors here
//   n=4 paper sensors:  bits 2-3 roll near its end, bits 5-6 paper out
// An open cover or paper out takes the printer offline.
uint8_t Decoder::status_byte(int n) const {
    bool out = state_.paper == Paper::Out;
    bool near = state_.paper != Paper::Ok;
    bool offline = state_.offline || state_.cover_open || out;
    uint8_t b = 0x12;
    switch (n) {
    case 1: return b | (offline ? 0x08 : 0);
    case 2: return b | (state_.cover_open ? 0x04 : 0) | (out ? 0x20 : 0);
    case 3: return b;
    case 4: return b | (near ? 0x0C : 0) | (out ? 0x60 : 0);
    default: return b;
    }
}

// Automatic status back: byte 1 has bit 4 set and bits 0, 1 and 7 clear
// (bit 3 offline, bit 5 cover open); bytes 2-4 have bit 4 clear, which is how
// a reader finds the start of a message. Byte 2 holds error causes (none
// here), byte 3 the paper sensors (bits 0-1 near end, bits 2-3 paper out).
std::array<uint8_t, 4> Decoder::status_back_message() const {
    bool out = state_.paper == Paper::Out;
    bool near = state_.paper != Paper::Ok;
    bool offline = state_.offline || state_.cover_open || out;
    return {static_cast<uint8_t>(0x10 | (offline ? 0x08 : 0) | (state_.cover_open ? 0x20 : 0)), 0x00,
            static_cast<uint8_t>((near ? 0x03 : 0) | (out ? 0x0C : 0)), 0x00};
}

// The part of the state that GS a's mask watches: bit 1 on-line/off-line
// (cover included), bit 3 the paper sensors. Drawer and errors never change here.
unsigned Decoder::status_back_signature() const {
    bool out = state_.paper == Paper::Out;
    bool near = state_.paper != Paper::Ok;
    unsigned sig = 0;
    if (status_back_mask_ & 0x02)
        sig |= (state_.offline || state_.cover_open || out ? 1u : 0u) | (state_.cover_open ? 2u : 0u);
    if (status_back_mask_ & 0x08) sig |= (near ? 4u : 0u) | (out ? 8u : 0u);
    return sig;
}

void Decoder::state_changed() {
    unsigned sig = status_back_signature();
    if (status_back_mask_ && sig != last_signature_) {
        auto m = status_back_message();
        event("status-back");
        answer({m[0], m[1], m[2], m[3]});
    }
    last_signature_ = sig;
}

void Decoder::set_offline(bool on) {
    state_.offline = on;
    event(std::string("state offline ") + (on ? "on" : "off"));
    state_changed();
}

void Decoder::set_cover_open(bool open) {
    state_.cover_open = open;
    event(std::string("state cover ") + (open ? "open" : "closed"));
    state_changed();
}

void Decoder::set_paper(Paper paper) {
    state_.paper = paper;
    event(std::string("state paper ") + paper_name(paper));
    state_changed();
}

void Decoder::set_silent(bool on) {
    silent_ = on;
    event(std::string("state silent ") + (on ? "on" : "off"));
}

// ---- commands ----

#define NEED(k)                    \
    do {                           \
        if (n < (k)) return 0;     \
    } while (0)

size_t Decoder::step(const uint8_t *p, size_t n) {
    uint8_t b = p[0];
    if (b >= 0x20) {
        put_char(b);
        return 1;
    }
    switch (b) {
    case LF: print_line(-1); return 1;
    case CR: return 1;  // lines end on LF
    case HT: {
        int cell = style_.cell_width() + char_spacing_ * style_.width;
        int column = cell ? line_width_ / cell : 0;
        for (int t : tabs_)
            if (t > column) {
                pad_to(t * cell);
                break;
            }
        return 1;
    }
    case FF: flush_line(); return 1;
    case 0x00: return 1;
    case DLE: return step_dle(p, n);
    case ESC: return step_esc(p, n);
    case GS: return step_gs(p, n);
    case FS: return step_fs(p, n);
    default: unknown("control " + hex(p, 1), 1, true); return 1;
    }
}

size_t Decoder::step_dle(const uint8_t *p, size_t n) {
    NEED(2);
    switch (p[1]) {
    case EOT: {
        NEED(3);
        int what = p[2];
        if (what >= 1 && what <= 4) {
            event(format("status-request %ld", what));
            answer({status_byte(what)});
            return 3;
        }
        if (what == 7 || what == 8) {
            NEED(4);
            unknown("DLE EOT " + hex(p + 2, 2) + " (not answered)", 4, true);
            return 4;
        }
        unknown("DLE EOT " + hex(p + 2, 1), 3, true);
        return 3;
    }
    case ENQ:
        NEED(3);
        event("DLE ENQ " + hex(p + 2, 1) + " (recovery request)");
        return 3;
    case DC4: {
        NEED(3);
        size_t len = p[2] == 8 ? 10 : (p[2] == 1 || p[2] == 2 || p[2] == 7) ? 5 : 3;
        NEED(len);
        if (p[2] == 1) event("drawer-pulse " + hex(p + 3, 2));
        else unknown("DLE DC4 " + hex(p + 2, 1), len, true);
        return len;
    }
    default: unknown("DLE " + hex(p + 1, 1), 1, false); return 1;
    }
}

size_t Decoder::step_esc(const uint8_t *p, size_t n) {
    NEED(2);
    uint8_t c = p[1];
    switch (c) {
    case '@':
        if (!line_.runs.empty()) event("discarded unprinted line");
        initialise();
        event("ESC @ initialise");
        return 2;
    case '!': {
        NEED(3);
        uint8_t m = p[2];
        style_.font_b = m & 0x01;
        style_.bold = m & 0x08;
        style_.height = m & 0x10 ? 2 : 1;
        style_.width = m & 0x20 ? 2 : 1;
        style_.underline = m & 0x80 ? 1 : 0;
        event("ESC ! " + hex(p + 2, 1));
        return 3;
    }
    case 'E':
    case 'G':
        NEED(3);
        style_.bold = p[2] & 1;
        event(std::string("ESC ") + static_cast<char>(c) + " " + hex(p + 2, 1));
        return 3;
    case '-': {
        NEED(3);
        int u = digit_arg(p[2]);
        if (u <= 2) style_.underline = u;
        event("ESC - " + hex(p + 2, 1));
        return 3;
    }
    case 'a':
        NEED(3);
        if (!align_from(p[2], &align_)) unknown("ESC a " + hex(p + 2, 1) + " (bad alignment)", 3, true);
        else event(std::string("ESC a ") + align_name(align_));
        return 3;
    case 'M':
        NEED(3);
        style_.font_b = digit_arg(p[2]) == 1;
        event("ESC M " + hex(p + 2, 1));
        return 3;
    case '2': line_spacing_ = DEFAULT_LINE_SPACING; event("ESC 2"); return 2;
    case '3':
        NEED(3);
        line_spacing_ = p[2];
        event(format("ESC 3 %ld", p[2]));
        return 3;
    case ' ':
        NEED(3);
        char_spacing_ = p[2];
        event(format("ESC SP %ld", p[2]));
        return 3;
    case 'd':
        NEED(3);
        if (!line_.runs.empty()) print_line(std::max<int>(p[2], 1) * line_spacing_);
        else if (p[2]) feed_dots(p[2] * line_spacing_);
        event(format("ESC d %ld", p[2]));
        return 3;
    case 'J':
        NEED(3);
        if (!line_.runs.empty()) print_line(p[2]);
        else if (p[2]) feed_dots(p[2]);
        event(format("ESC J %ld", p[2]));
        return 3;
    case 't': {
        NEED(3);
        if (const CodePage *page = find_code_page(p[2])) {
            page_ = page;
            event(std::string("ESC t ") + page->name);
        } else {
            unknown(format("ESC t %ld (code page not available, kept ", p[2]) + page_->name + ")", 3, true);
        }
        return 3;
    }
    case '$':
    case '\\': {
        NEED(4);
        int v = p[2] | p[3] << 8;
        if (c == '\\') v = line_width_ + static_cast<int16_t>(v);
        pad_to(v);
        event(std::string("ESC ") + static_cast<char>(c) + " " + hex(p + 2, 2));
        return 4;
    }
    case 'D': {
        std::vector<int> tabs;
        size_t i = 2;
        for (;; i++) {
            NEED(i + 1);
            if (p[i] == 0) {
                i++;
                break;
            }
            if (tabs.size() == 32) break;
            tabs.push_back(p[i]);
        }
        tabs_ = tabs;
        event(format("ESC D %ld tab stops", static_cast<long>(tabs.size())));
        return i;
    }
    case 'c': {
        NEED(4);
        const char *what = p[2] == '3'   ? " (paper sensors for paper-end signals)"
                           : p[2] == '4' ? " (paper sensors to stop printing)"
                           : p[2] == '5' ? " (panel buttons)"
                                         : "";
        event("setup ESC c " + hex(p + 2, 2) + what);
        return 4;
    }
    case 'p':
        NEED(5);
        event("drawer-pulse " + hex(p + 2, 3));
        return 5;
    case 'i': cut("full"); return 2;
    case 'm': cut("partial"); return 2;
    case '*': return step_bit_image(p, n);
    case '=': case 'R': case 'U': case '{': case 'V': case 'r': case 'T': case 'e': case '%': case '?':
    case 'u':
        NEED(3);
        event(std::string("ignored ESC ") + static_cast<char>(c) + " " + hex(p + 2, 1));
        return 3;
    case 'v':
        event("ESC v paper sensor request");
        answer({status_back_message()[2]});
        return 2;
    case 'L':
    case 'S':
        event(std::string("ignored ESC ") + static_cast<char>(c) + (c == 'L' ? " (page mode not supported)" : ""));
        return 2;
    case 'W':
        NEED(10);
        event("ignored ESC W (page mode area)");
        return 10;
    case '&': {
        NEED(5);
        size_t y = p[2], c1 = p[3], c2 = p[4], pos = 5;
        if (c2 >= c1)
            for (size_t ch = c1; ch <= c2; ch++) {
                NEED(pos + 1);
                pos += 1 + y * p[pos];
                NEED(pos);
            }
        unknown("ESC & (user-defined characters not drawn)", pos, true);
        return pos;
    }
    case '(': {
        NEED(5);
        uint64_t total = 5 + (p[3] | p[4] << 8);
        unknown(std::string("ESC ( ") + static_cast<char>(p[2]), static_cast<size_t>(total), true);
        return skip_long(total, n);
    }
    default: unknown("ESC " + hex(p + 1, 1), 2, false); return 2;
    }
}

// ESC * m nL nH: one strip of column-ordered bit image, 8 or 24 dots tall,
// drawn at this printer's 203 dpi (8-dot modes stretch each dot over 3 rows,
// single density doubles each column).
size_t Decoder::step_bit_image(const uint8_t *p, size_t n) {
    NEED(5);
    int m = p[2];
    size_t columns = p[3] | p[4] << 8;
    if (m != 0 && m != 1 && m != 32 && m != 33) {
        unknown("ESC * " + hex(p + 2, 1) + " (bad mode)", 5, false);
        return 5;
    }
    size_t per_column = m < 32 ? 1 : 3;
    size_t total = 5 + columns * per_column;
    NEED(total);
    int xscale = (m == 0 || m == 32) ? 2 : 1;
    int yscale = m < 32 ? 3 : 1;
    flush_line();
    Image img;
    img.width = static_cast<int>(columns) * xscale;
    img.height = static_cast<int>(per_column) * 8 * yscale;
    img.align = align_;
    img.dots.assign(static_cast<size_t>(img.width) * img.height, 0);
    const uint8_t *d = p + 5;
    for (size_t col = 0; col < columns; col++)
        for (size_t j = 0; j < per_column; j++)
            for (int bit = 0; bit < 8; bit++) {
                if (!(d[col * per_column + j] & (0x80 >> bit))) continue;
                int row = static_cast<int>(j * 8 + bit) * yscale;
                for (int dy = 0; dy < yscale; dy++)
                    for (int dx = 0; dx < xscale; dx++)
                        img.dots[static_cast<size_t>(row + dy) * img.width + col * xscale + dx] = 1;
            }
    event(format("image %ldx%ld (ESC *)", img.width, img.height));
    pending_graphic_height_ = img.height;
    add_block(std::move(img));
    return total;
}

size_t Decoder::step_gs(const uint8_t *p, size_t n) {
    NEED(2);
    uint8_t c = p[1];
    switch (c) {
    case '!': {
        NEED(3);
        int w = (p[2] >> 4) + 1, h = (p[2] & 0x0F) + 1;
        if (w > 8 || h > 8) {
            unknown("GS ! " + hex(p + 2, 1) + " (bad size)", 3, true);
        } else {
            style_.width = w;
            style_.height = h;
            event(format("GS ! %ldx%ld", w, h));
        }
        return 3;
    }
    case 'B':
        NEED(3);
        style_.inverse = p[2] & 1;
        event("GS B " + hex(p + 2, 1));
        return 3;
    case 'V': {
        NEED(3);
        int m = p[2];
        bool partial = m == 1 || m == 49 || m == 66 || m == 98 || m == 104;
        if (m == 0 || m == 1 || m == 48 || m == 49) {
            cut(partial ? "partial" : "full");
            return 3;
        }
        if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
            NEED(4);
            flush_line();
            if (p[3]) feed_dots(p[3]);
            cut(partial ? "partial" : "full");
            return 4;
        }
        unknown("GS V " + hex(p + 2, 1), 3, false);
        return 3;
    }
    case 'v': {
        NEED(3);
        if (p[2] != '0') {
            unknown("GS v " + hex(p + 2, 1), 3, false);
            return 3;
        }
        return step_raster(p, n);
    }
    case 'k': return step_barcode(p, n);
    case 'h':
        NEED(3);
        barcode_settings_.height = p[2] ? p[2] : 1;
        event(format("GS h %ld", p[2]));
        return 3;
    case 'w':
        NEED(3);
        if (p[2] >= 1 && p[2] <= 6) barcode_settings_.module = p[2];
        event(format("GS w %ld", p[2]));
        return 3;
    case 'H':
        NEED(3);
        if (digit_arg(p[2]) <= 3) barcode_settings_.hri = digit_arg(p[2]);
        event(format("GS H %ld", digit_arg(p[2])));
        return 3;
    case 'f':
        NEED(3);
        barcode_settings_.hri_font_b = digit_arg(p[2]) == 1;
        event(format("GS f %ld", digit_arg(p[2])));
        return 3;
    case 'a': {
        NEED(3);
        status_back_mask_ = p[2];
        event("setup GS a " + hex(p + 2, 1) + " (automatic status back)");
        last_signature_ = status_back_signature();
        if (status_back_mask_) {  // the first message goes out at once
            auto m = status_back_message();
            event("status-back");
            answer({m[0], m[1], m[2], m[3]});
        }
        return 3;
    }
    case 'r': {
        NEED(3);
        int what = digit_arg(p[2]);
        event(format("GS r %ld status request", what));
        if (what == 1) answer({status_back_message()[2]});
        else if (what == 2) answer({0x00});
        return 3;
    }
    case '(': return step_gs_paren(p, n);
    case '8': {
        NEED(7);
        uint64_t total = 7 + (uint64_t(p[3]) | uint64_t(p[4]) << 8 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 24);
        unknown(std::string("GS 8 ") + static_cast<char>(p[2]) + " (graphics not supported)",
                static_cast<size_t>(total), true);
        return skip_long(total, n);
    }
    case '*': {
        NEED(4);
        uint64_t total = 4 + uint64_t(p[2]) * p[3] * 8;
        unknown("GS * (downloaded image not supported)", static_cast<size_t>(total), true);
        return skip_long(total, n);
    }
    case 'g':
        NEED(3);
        if (p[2] == '0' || p[2] == '2') {
            NEED(6);
            event("ignored GS g " + hex(p + 2, 4));
            return 6;
        }
        unknown("GS g " + hex(p + 2, 1), 3, false);
        return 3;
    case '^':
        NEED(5);
        event("ignored GS ^ (macro)");
        return 5;
    case ':': event("ignored GS : (macro)"); return 2;
    case 'L': case 'W': case '$': case '\\': case 'P':
        NEED(4);
        event(std::string("ignored GS ") + static_cast<char>(c) + " " + hex(p + 2, 2));
        return 4;
    case 'I':
        NEED(3);
        unknown("GS I " + hex(p + 2, 1) + " (not answered)", 3, true);
        return 3;
    case 'E': case 'b': case '/': case 'T': case 'j':
        NEED(3);
        event(std::string("ignored GS ") + static_cast<char>(c) + " " + hex(p + 2, 1));
        return 3;
    default: unknown("GS " + hex(p + 1, 1), 2, false); return 2;
    }
}

// GS v 0 m xL xH yL yH d...: a raster image, x bytes (8 dots each) by y rows.
size_t Decoder::step_raster(const uint8_t *p, size_t n) {
    NEED(8);
    int m = digit_arg(p[3]);
    size_t xbytes = p[4] | p[5] << 8, rows = p[6] | p[7] << 8;
    uint64_t total = 8 + uint64_t(xbytes) * rows;
    if (m > 3 || total > MAX_BUFFERED_COMMAND) {
        unknown("GS v 0 " + hex(p + 3, 5) + (m > 3 ? " (bad mode)" : " (image too large)"),
                static_cast<size_t>(total), true);
        return skip_long(total, n);
    }
    NEED(total);
    int xs = (m & 1) ? 2 : 1, ys = (m & 2) ? 2 : 1;
    flush_line();
    Image img;
    img.width = static_cast<int>(xbytes * 8) * xs;
    img.height = static_cast<int>(rows) * ys;
    img.align = align_;
    img.dots.assign(static_cast<size_t>(img.width) * img.height, 0);
    const uint8_t *d = p + 8;
    for (size_t y = 0; y < rows; y++)
        for (size_t x = 0; x < xbytes * 8; x++) {
            if (!(d[y * xbytes + x / 8] & (0x80 >> (x % 8)))) continue;
            for (int dy = 0; dy < ys; dy++)
                for (int dx = 0; dx < xs; dx++)
                    img.dots[(y * ys + dy) * img.width + x * xs + dx] = 1;
        }
    event(format("image %ldx%ld", img.width, img.height));
    add_block(std::move(img));
    return static_cast<size_t>(total);
}

size_t Decoder::step_barcode(const uint8_t *p, size_t n) {
    NEED(3);
    int m = p[2];
    const uint8_t *data;
    size_t len, used;
    int kind;
    if (m <= 6) {  // form A: data up to NUL
        size_t i = 3;
        while (i < n && p[i] != 0 && i - 3 < MAX_BARCODE_DATA) i++;
        if (i >= n) return 0;
        if (p[i] != 0) {
            unknown("GS k " + hex(p + 2, 1) + " (no NUL after the data)", 3, true);
            return 3;
        }
        data = p + 3;
        len = i - 3;
        used = i + 1;
        kind = m;
    } else if (m >= 65 && m <= 79) {  // form B: counted data
        NEED(4);
        len = p[3];
        NEED(4 + len);
        data = p + 4;
        used = 4 + len;
        kind = m - 65;
    } else {
        unknown("GS k " + hex(p + 2, 1), 3, false);
        return 3;
    }
    if (kind > 8) {
        unknown(std::string("GS k ") + (kind - 9 < 6 ? UNSUPPORTED_BARCODES[kind - 9] : "?") + " (not supported)",
                used, true);
        return used;
    }
    flush_line();
    Barcode b = barcode_settings_;
    b.kind = BARCODE_KINDS[kind];
    b.align = align_;
    if (kind == 8) {
        b.data = code128_content(data, len);
    } else {
        b.data.assign(reinterpret_cast<const char *>(data), len);
        if (kind == 4 && b.data.size() >= 2 && b.data.front() == '*' && b.data.back() == '*')
            b.data = b.data.substr(1, b.data.size() - 2);  // CODE39 start/stop are drawn anyway
    }
    event("barcode " + b.kind + " " + quoted(b.data));
    add_block(std::move(b));
    return used;
}

size_t Decoder::step_gs_paren(const uint8_t *p, size_t n) {
    NEED(5);
    uint8_t letter = p[2];
    size_t len = p[3] | p[4] << 8, total = 5 + len;
    if (letter == 'k') {
        NEED(total);
        return step_qr(p, len, total);
    }
    if (letter == 'E') {
        NEED(total);
        event("setup GS ( E " + hex(p + 3, std::min<size_t>(len + 2, 8)) + " (user setup)");
        return total;
    }
    unknown(std::string("GS ( ") + static_cast<char>(letter), total, true);
    return skip_long(total, n);
}

// GS ( k pL pH cn fn ...: two-dimensional codes; cn 49 is QR.
size_t Decoder::step_qr(const uint8_t *p, size_t len, size_t total) {
    if (len < 2) {
        unknown("GS ( k (too short)", total, true);
        return total;
    }
    int cn = p[5], fn = p[6];
    const uint8_t *arg = p + 7;
    size_t args = len - 2;
    if (cn != 49) {
        unknown(format("GS ( k cn=%ld fn=%ld (symbol not supported)", cn, fn), total, true);
        return total;
    }
    switch (fn) {
    case 65:
        event("QR model " + hex(arg, std::min<size_t>(args, 2)));
        return total;
    case 67:
        if (args >= 1 && arg[0] >= 1 && arg[0] <= 16) qr_settings_.module = arg[0];
        event(format("QR module %ld", qr_settings_.module));
        return total;
    case 69:
        if (args >= 1 && arg[0] >= 48 && arg[0] <= 51) qr_settings_.ec = "LMQH"[arg[0] - 48];
        event(std::string("QR error correction ") + qr_settings_.ec);
        return total;
    case 80:
        if (args >= 1) {
            qr_data_.assign(reinterpret_cast<const char *>(arg + 1), args - 1);
            qr_stored_ = true;
        }
        event(format("QR store %ld bytes", static_cast<long>(qr_data_.size())));
        return total;
    case 81: {
        if (!qr_stored_) {
            unknown("GS ( k QR print with no data stored", total, true);
            return total;
        }
        flush_line();
        QrCode q = qr_settings_;
        q.data = qr_data_;
        q.align = align_;
        event("qr " + quoted(q.data));
        add_block(std::move(q));
        return total;
    }
    default:
        unknown(format("GS ( k cn=49 fn=%ld (not supported)", fn), total, true);
        return total;
    }
}

size_t Decoder::step_fs(const uint8_t *p, size_t n) {
    NEED(2);
    uint8_t c = p[1];
    switch (c) {
    case '&': case '.': event(std::string("ignored FS ") + static_cast<char>(c)); return 2;
    case '!': case '-': case 'C': case 'W':
        NEED(3);
        event(std::string("ignored FS ") + static_cast<char>(c) + " " + hex(p + 2, 1));
        return 3;
    case 'S': case 'p':
        NEED(4);
        unknown(std::string("FS ") + static_cast<char>(c) + " " + hex(p + 2, 2), 4, true);
        return 4;
    case '(': {
        NEED(5);
        size_t total = 5 + (p[3] | p[4] << 8);
        unknown(std::string("FS ( ") + static_cast<char>(p[2]), total, true);
        return skip_long(total, n);
    }
    default: unknown("FS " + hex(p + 1, 1), 2, false); return 2;
    }
}

}  // namespace vprinter
