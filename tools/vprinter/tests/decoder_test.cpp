// The decoder as a table: command bytes in, what they print and answer out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "decoder.h"

namespace vprinter {
namespace {

using namespace std::string_literals;

std::string describe_style(const Style &s) {
    std::string out;
    if (s.bold) out += "b,";
    if (s.underline) out += "u" + std::to_string(s.underline) + ",";
    if (s.inverse) out += "i,";
    if (s.width != 1 || s.height != 1) out += std::to_string(s.width) + "x" + std::to_string(s.height) + ",";
    if (s.font_b) out += "B,";
    if (out.empty()) return "";
    out.pop_back();
    return "{" + out + "}";
}

// One line per block: text lines with their runs' attributes, images with
// their size, ink and first black dot, codes with content and settings.
std::string describe(const Receipt &r) {
    std::string out;
    for (const Block &block : r.blocks) {
        if (auto *t = std::get_if<TextLine>(&block)) {
            out += align_name(t->align);
            int end = 0;  // a run that does not follow on from the last shows where it stands
            for (const Run &run : t->runs) {
                out += " " + (run.x != end ? "@" + std::to_string(run.x) : "") + describe_style(run.style) + "\"" +
                       run.text + "\"";
                end = run.x + run.pitch * static_cast<int>(std::count_if(run.text.begin(), run.text.end(), [](char c) {
                                  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                              }));
            }
            if (t->advance != DEFAULT_LINE_SPACING) out += " +" + std::to_string(t->advance);
        } else if (auto *img = std::get_if<Image>(&block)) {
            int ink = 0, first = -1;
            for (size_t i = 0; i < img->dots.size(); i++)
                if (img->dots[i]) {
                    ink++;
                    if (first < 0) first = static_cast<int>(i);
                }
            char buf[96];
            std::snprintf(buf, sizeof buf, "image %dx%d ink=%d first=%d,%d %s", img->width, img->height, ink,
                          first < 0 ? -1 : first % img->width, first < 0 ? -1 : first / img->width,
                          align_name(img->align));
            out += buf;
        } else if (auto *b = std::get_if<Barcode>(&block)) {
            out += "barcode " + b->kind + " \"" + b->data + "\" h=" + std::to_string(b->height) +
                   " w=" + std::to_string(b->module) + " hri=" + std::to_string(b->hri) + " " + align_name(b->align);
        } else if (auto *q = std::get_if<QrCode>(&block)) {
            out += "qr \"" + q->data + "\" m=" + std::to_string(q->module) + " ec=" + q->ec + " " +
                   align_name(q->align);
        } else if (auto *f = std::get_if<Feed>(&block)) {
            out += "feed " + std::to_string(f->dots);
        }
        out += "\n";
    }
    return out + "cut " + (r.cut.empty() ? "none" : r.cut) + "\n";
}

std::string hex(const std::vector<uint8_t> &v) {
    std::string s;
    char buf[4];
    for (uint8_t b : v) {
        std::snprintf(buf, sizeof buf, s.empty() ? "%02X" : " %02X", b);
        s += buf;
    }
    return s;
}

struct Result {
    std::string printed;  // every receipt, the pending one last
    std::string answered;
    std::vector<std::string> events;
};

Result collect(Decoder &d) {
    Result r;
    for (const Receipt &rc : d.take_receipts()) r.printed += describe(rc);
    r.printed += describe(d.take_pending());
    r.answered = hex(d.take_output());
    r.events = d.take_events();
    return r;
}

Result decode(const std::string &bytes) {
    Decoder d;
    d.feed(bytes);
    return collect(d);
}

Result decode_split(const std::string &bytes, size_t at) {
    Decoder d;
    d.feed(bytes.substr(0, at));
    d.feed(bytes.substr(at));
    return collect(d);
}

bool has_event(const Result &r, const std::string &prefix) {
    for (const std::string &e : r.events)
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

struct Case {
    const char *name;
    std::string bytes;
    const char *printed;
    const char *answered = "";
};


const Case CASES[] = {
    {"plain_text", "Hello\n", "left \"Hello\"\ncut none\n"},
    {"initialise_resets_style", "\x1b!\x38" "A\n\x1b@B\n", "left {b,2x2}\"A\" +48\nleft \"B\"\ncut none\n"},
    {"initialise_discards_unprinted_line", "lost\x1b@kept\n", "left \"kept\"\ncut none\n"},
    {"print_mode_bits", "\x1b!\x01" "a\x1b!\x80" "b\x1b!\x10" "c\n",
     "left {B}\"a\" {u1}\"b\" {1x2}\"c\" +48\ncut none\n"},
    {"emphasis_underline_inverse_runs", "a\x1b" "E\x01" "b\x1b-\x02" "c\x1d" "B\x01" "d\x1b" "E0e\n",
     "left \"a\" {b}\"b\" {b,u2}\"c\" {b,u2,i}\"d\" {u2,i}\"e\"\ncut none\n"},
    {"character_size", "\x1d!\x11" "W\x1d!\x70" "x\x1d!\x00" "n\n"s, "left {2x2}\"W\" {8x1}\"x\" \"n\" +48\ncut none\n"},
    {"alignment", "\x1b" "a\x01Mid\n\x1b" "a2R\n\x1b" "a\x00L\n"s,
     "center \"Mid\"\nright \"R\"\nleft \"L\"\ncut none\n"},
    {"code_pages", "\x82\x9c\n\x1bt\x10\x80\xe9\n\x1bt\x11\x80\xef\n\x1bt\x13\xd5\n",
     "left \"é£\"\nleft \"€é\"\nleft \"Ая\"\nleft \"€\"\ncut none\n"},
    {"line_spacing", "\x1b" "3\x40" "A\n\x1b" "2B\n", "left \"A\" +64\nleft \"B\"\ncut none\n"},
    {"feeds_merge", "\n\x1b" "d\x03\x1bJ\x10" "A\x1b" "d\x02" "B\x1bJ\x05", "feed 136\nleft \"A\" +60\nleft \"B\" +24\ncut none\n"},
    {"cut_forms",
     "a\x1dV\x00" "b\x1dV\x01" "c\x1dV0d\x1dV1e\x1dV\x41\x08" "f\x1dV\x42\x00" "g\x1bi" "h\x1bm"s,
     "left \"a\"\ncut full\nleft \"b\"\ncut partial\nleft \"c\"\ncut full\nleft \"d\"\ncut partial\n"
     "left \"e\"\nfeed 8\ncut full\nleft \"f\"\ncut partial\nleft \"g\"\ncut full\nleft \"h\"\ncut partial\ncut none\n"},
    {"wraps_at_paper_width", std::string(50, 'x') + "\n",
     "left \"" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" "\"\nleft \"xx\"\ncut none\n"},
    {"tab_stops", "a\tb\n\x1b" "D\x02\x05" + "\x00"s + "c\td\te\n", "left \"a\" @96\"b\"\nleft \"c\" @24\"d\" @60\"e\"\ncut none\n"},
    {"raster_image", "\x1b" "a\x01\x1dv0" + "\x00\x02\x00\x03\x00\x00\x40\x00\x00\x80\x01"s,
     "image 16x3 ink=3 first=9,0 center\ncut none\n"},
    {"raster_image_quadruple", "\x1dv03" + "\x01\x00\x01\x00\x81"s, "image 16x2 ink=8 first=0,0 left\ncut none\n"},
    {"column_bit_image", "\x1b*\x21" + "\x02\x00\x80\x00\x00\x00\x00\x01"s + "\x1b" "3\x18\n",
     "image 2x24 ink=2 first=0,0 left\ncut none\n"},
    {"barcode_form_a", "\x1dk\x04" "ABC-1" + "\x00"s + "\x1dk\x02" "490123456789" + "\x00"s,
     "barcode CODE39 \"ABC-1\" h=162 w=3 hri=0 left\nbarcode EAN13 \"4901234567894\" h=162 w=3 hri=0 left\ncut none\n"},
    {"barcode_form_b_code128", "\x1dh\x50\x1dw\x02\x1dH\x02\x1b" "a1\x1dkI\x09{BNo.{C\x0c\x22",
     "barcode CODE128 \"No.1234\" h=80 w=2 hri=2 center\ncut none\n"},
    {"barcode_code128_escapes", "\x1dkI\x08{A{{X{1Y", "barcode CODE128 \"{XY\" h=162 w=3 hri=0 left\ncut none\n"},
    {"qr_functions",
     "\x1b" "a\x01\x1d(k" + "\x04\x00\x31\x41\x32\x00"s + "\x1d(k" + "\x03\x00\x31\x43\x06"s +
         "\x1d(k" + "\x03\x00\x31\x45\x31"s + "\x1d(k" + "\x16\x00\x31\x50\x30"s +
         "https://example.com" + "\x1d(k" + "\x03\x00\x31\x51\x30"s,
     "qr \"https://example.com\" m=6 ec=M center\ncut none\n"},
    {"status_monitor_setup", "\x1b" "c4\x33\x1b@\x1d(E" + "\x02\x00\xff\xff"s + "\x1d" "a\x0f", "cut none\n",
     "10 00 00 00"},
    {"realtime_status", "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", "cut none\n", "12 12 12 12"},
    {"realtime_status_between_text", "ab\x10\x04\x04" "c\n", "left \"abc\"\ncut none\n", "12"},
    {"unknown_skipped_by_length", "\x1d(x" + "\x03\x00\x1dV\x00"s + "OK\n", "left \"OK\"\ncut none\n"},
    {"unknown_long_length_skipped", "\x1d" "8L" + "\x04\x00\x00\x00\x1dV\x00\x0a"s + "X\n",
     "left \"X\"\ncut none\n"},
    {"unsupported_symbol_skipped", "\x1d(k" + "\x05\x00\x30\x50\x30\x1dV"s + "\x1dkJ\x02" "AB" "Y\n",
     "left \"Y\"\ncut none\n"},
    {"unknown_esc_without_length", "\x1b\x7fOK\n", "left \"OK\"\ncut none\n"},
};

class DecoderTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderTable, PrintsAndAnswers) {
    const Case &c = GetParam();
    Result r = decode(c.bytes);
    EXPECT_EQ(r.printed, c.printed);
    EXPECT_EQ(r.answered, c.answered);
}

// A write may end anywhere: every split point decodes as the whole does.
TEST_P(DecoderTable, SameAtEverySplitPoint) {
    const Case &c = GetParam();
    Result whole = decode(c.bytes);
    for (size_t at = 1; at < c.bytes.size(); at++) {
        Result split = decode_split(c.bytes, at);
        ASSERT_EQ(split.printed, whole.printed) << "split after byte " << at;
        ASSERT_EQ(split.answered, whole.answered) << "split after byte " << at;
        ASSERT_EQ(split.events, whole.events) << "split after byte " << at;
    }
    Decoder d;  // and one byte per write
    for (char ch : c.bytes) d.feed(std::string(1, ch));
    Result bytewise = collect(d);
    EXPECT_EQ(bytewise.printed, whole.printed);
    EXPECT_EQ(bytewise.events, whole.events);
}

INSTANTIATE_TEST_SUITE_P(Commands, DecoderTable, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DecoderEvents, UnknownCommandsAreReported) {
    struct {
        std::string bytes;
        const char *event;
    } cases[] = {
        {"\x1d(x" + "\x03\x00\x1dV\x00"s, "unknown GS ( x skipped 8 bytes"},
        {"\x1b\x7f", "unknown ESC 7F skipped 2 bytes (length unknown)"},
        {"\x1d" "8L" + "\x04\x00\x00\x00\x01\x02\x03\x04"s, "unknown GS 8 L (bad parameters) skipped 11 bytes"},
        {"\x1bt\x63", "unknown ESC t 99 (code page not available, kept PC437) skipped 3 bytes"},
        {"\x1d(k" + "\x03\x00\x31\x51\x30"s, "unknown GS ( k QR print with no data stored skipped 8 bytes"},
    };
    for (const auto &c : cases) {
        Result r = decode(c.bytes);
        EXPECT_TRUE(has_event(r, c.event)) << "expected event: " << c.event;
    }
}

// Image data far larger than is buffered goes by as it arrives.
TEST(DecoderEvents, OversizedCommandIsDiscardedAcrossWrites) {
    Decoder d;
    uint32_t length = 10u << 20;
    std::string header = "\x1d" "8L";
    for (int i = 0; i < 4; i++) header += static_cast<char>(length >> (8 * i));
    d.feed(header);
    std::string chunk(65536, '\x1d');  // would be commands if decoded
    for (uint32_t sent = 0; sent < length; sent += static_cast<uint32_t>(chunk.size()))
        d.feed(chunk.substr(0, std::min<size_t>(chunk.size(), length - sent)));
    d.feed("After\n\x1dV\x00"s);
    Result r = collect(d);
    EXPECT_EQ(r.printed, "left \"After\"\ncut full\ncut none\n");
}

TEST(DecoderEvents, BarcodeFormAWithoutNulIsNotSwallowed) {
    Result r = decode("\x1dk\x04" + std::string(300, 'A') + "\n");
    EXPECT_TRUE(has_event(r, "unknown GS k 04 (no NUL after the data)"));
    EXPECT_NE(r.printed.find("\"AAAA"), std::string::npos);  // the data prints as text instead
}

// ---- status ----

struct StatusCase {
    const char *name;
    void (*set)(Decoder &);
    uint8_t n1, n2, n3, n4;
};

const StatusCase STATUS_CASES[] = {
    {"ready", [](Decoder &) {}, 0x12, 0x12, 0x12, 0x12},
    {"offline", [](Decoder &d) { d.set_offline(true); }, 0x1A, 0x12, 0x12, 0x12},
    {"cover_open", [](Decoder &d) { d.set_cover_open(true); }, 0x1A, 0x16, 0x12, 0x12},
    {"paper_near_end", [](Decoder &d) { d.set_paper(Paper::NearEnd); }, 0x12, 0x12, 0x12, 0x1E},
    {"paper_out", [](Decoder &d) { d.set_paper(Paper::Out); }, 0x1A, 0x32, 0x12, 0x7E},
};

class RealtimeStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RealtimeStatus, AnswersOneByteEach) {
    Decoder d;
    GetParam().set(d);
    d.feed("\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04");
    std::vector<uint8_t> want = {GetParam().n1, GetParam().n2, GetParam().n3, GetParam().n4};
    EXPECT_EQ(hex(d.take_output()), hex(want));
}

INSTANTIATE_TEST_SUITE_P(States, RealtimeStatus, ::testing::ValuesIn(STATUS_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StatusBack, MessageOnEveryChangeOnceEnabled) {
    Decoder d;
    d.set_cover_open(true);  // not enabled yet: nothing
    d.set_cover_open(false);
    EXPECT_EQ(hex(d.take_output()), "");
    d.feed("\x1d" "a\x0f");
    EXPECT_EQ(hex(d.take_output()), "10 00 00 00");  // the first one at once
    struct {
        void (*change)(Decoder &);
        const char *message;
    } steps[] = {
        {[](Decoder &d) { d.set_cover_open(true); }, "38 00 00 00"},
        {[](Decoder &d) { d.set_cover_open(true); }, ""},  // no change, no message
        {[](Decoder &d) { d.set_cover_open(false); }, "10 00 00 00"},
        {[](Decoder &d) { d.set_paper(Paper::NearEnd); }, "10 00 03 00"},
        {[](Decoder &d) { d.set_paper(Paper::Out); }, "18 00 0F 00"},
        {[](Decoder &d) { d.set_paper(Paper::Ok); }, "10 00 00 00"},
        {[](Decoder &d) { d.set_offline(true); }, "18 00 00 00"},
        {[](Decoder &d) { d.set_offline(false); }, "10 00 00 00"},
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        steps[i].change(d);
        EXPECT_EQ(hex(d.take_output()), steps[i].message) << "step " << i;
    }
}

TEST(StatusBack, OnlyTheEnabledCategoriesCount) {
    Decoder d;
    d.feed("\x1d" "a\x02");  // on-line/off-line only
    d.take_output();
    d.set_paper(Paper::NearEnd);
    EXPECT_EQ(hex(d.take_output()), "");
    d.set_paper(Paper::Out);  // takes the printer offline
    EXPECT_EQ(hex(d.take_output()), "18 00 0F 00");
    d.feed("\x1d" "a\x00"s);  // disabled again
    d.set_cover_open(true);
    EXPECT_EQ(hex(d.take_output()), "");
}

TEST(StatusBack, SilentPrinterAnswersNothing) {
    Decoder d;
    d.feed("\x1d" "a\x0f");
    d.take_output();
    d.set_silent(true);
    d.feed("\x10\x04\x01");
    d.set_cover_open(true);
    EXPECT_EQ(hex(d.take_output()), "");
    d.set_silent(false);
    d.feed("\x10\x04\x02");
    EXPECT_EQ(hex(d.take_output()), "16");
}

// The example receipt decodes without anything unknown and holds all it should.
TEST(ExampleReceipt, DecodesCleanly) {
    std::ifstream f(VPRINTER_EXAMPLE, std::ios::binary);
    ASSERT_TRUE(f) << "missing " << VPRINTER_EXAMPLE << " (python3 examples/make_receipt.py)";
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Decoder d;
    d.feed(bytes);
    std::vector<Receipt> receipts = d.take_receipts();
    for (const std::string &e : d.take_events()) EXPECT_NE(e.compare(0, 8, "unknown "), 0) << e;
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(d.take_pending().blocks.empty());
    int images = 0, qrs = 0, barcodes = 0, double_size = 0, bold = 0;
    for (const Block &b : receipts[0].blocks) {
        images += std::holds_alternative<Image>(b);
        qrs += std::holds_alternative<QrCode>(b);
        barcodes += std::holds_alternative<Barcode>(b);
        if (auto *t = std::get_if<TextLine>(&b))
            for (const vprinter::Run &r : t->runs) {
                double_size += r.style.width == 2 && r.style.height == 2;
                bold += r.style.bold;
            }
    }
    EXPECT_EQ(images, 1);
    EXPECT_EQ(qrs, 1);
    EXPECT_EQ(barcodes, 1);
    EXPECT_GE(double_size, 1);
    EXPECT_GE(bold, 1);
    EXPECT_LE(bytes.size(), 8192u);
}

}  // namespace
}  // namespace vprinter
