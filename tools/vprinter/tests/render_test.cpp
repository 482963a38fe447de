// The renderers: dots of text cells, the text view, and a PNG whose codes a
// scanner (zbarimg) reads back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "decoder.h"
#include "render.h"

namespace vprinter {
namespace {

using namespace std::string_literals;

Receipt receipt_of(const std::string &bytes) {
    Decoder d;
    d.feed(bytes);
    std::vector<Receipt> done = d.take_receipts();
    return done.empty() ? d.take_pending() : done.front();
}

PictureRenderer &renderer() {
    static PictureRenderer r(VPRINTER_FONT, VPRINTER_BOLD_FONT);
    return r;
}

std::string scratch_dir() {
    char tmpl[] = "/tmp/vprinter-test.XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

// Width and height from a PNG file's IHDR chunk.
bool png_size(const std::string &path, int *w, int *h) {
    std::ifstream f(path, std::ios::binary);
    unsigned char head[24];
    if (!f.read(reinterpret_cast<char *>(head), sizeof head)) return false;
    if (std::string(reinterpret_cast<char *>(head + 1), 3) != "PNG") return false;
    *w = head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19];
    *h = head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23];
    return true;
}

// What zbarimg reads from the picture, one symbol per line.
std::string scan(const std::string &png) {
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "zbarimg is missing: install zbar-tools (bash scripts/install-deps.sh)";
        return "";
    }
    std::string out;
    FILE *p = popen(("zbarimg --raw -q '" + png + "'").c_str(), "r");
    if (!p) return "";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string qr_bytes(const std::string &data, int module) {
    std::string s = "\x1d(k" + "\x03\x00\x31\x43"s + static_cast<char>(module);
    size_t len = data.size() + 3;
    s += "\x1d(k" + std::string(1, static_cast<char>(len & 0xFF)) + static_cast<char>(len >> 8) + "\x31\x50\x30" + data;
    return s + "\x1d(k" + "\x03\x00\x31\x51\x30"s;
}

TEST(PngRenderer, CodesInThePictureScanBack) {
    std::string bytes = "\x1b@Codes\n\x1b" "a\x01" + qr_bytes("https://example.com/r/42", 6) + "\n" +
                        "\x1dh\x50\x1dw\x03\x1dH\x02" + "\x1dkI\x0b{BSHOP-0042\n" + "\x1dkC\x0d" + "4006381333931" +
                        "\x1b" "d\x03\x1dV\x00"s;
    Receipt r = receipt_of(bytes);
    ASSERT_EQ(r.cut, "full");
    std::string dir = scratch_dir(), png = dir + "/codes.png", error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(renderer().write_png(r, png, &error, &warnings)) << error;
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    int w = 0, h = 0;
    ASSERT_TRUE(png_size(png, &w, &h));
    EXPECT_EQ(w, PAPER_WIDTH_DOTS);
    EXPECT_GT(h, 150 + 80 + 80);
    std::string found = scan(png);
    EXPECT_NE(found.find("https://example.com/r/42\n"), std::string::npos) << found;
    EXPECT_NE(found.find("SHOP-0042\n"), std::string::npos) << found;
    EXPECT_NE(found.find("4006381333931\n"), std::string::npos) << found;
    std::remove(png.c_str());
    rmdir(dir.c_str());
}

TEST(PngRenderer, ExampleReceiptScansBack) {
    std::ifstream f(VPRINTER_EXAMPLE, std::ios::binary);
    ASSERT_TRUE(f) << "missing " << VPRINTER_EXAMPLE;
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Receipt r = receipt_of(bytes);
    std::string dir = scratch_dir(), png = dir + "/example.png", error;
    ASSERT_TRUE(renderer().write_png(r, png, &error)) << error;
    std::string found = scan(png);
    int symbols = 0;
    for (char c : found) symbols += c == '\n';
    EXPECT_EQ(symbols, 2) << found;
    std::remove(png.c_str());
    rmdir(dir.c_str());
}

// A black rectangle where inverse or underlined cells are, white around it.
struct InkCase {
    const char *name;
    std::string bytes;
    int x, y, w, h;  // the black rectangle
    int height;      // of the whole picture
};

const InkCase INK_CASES[] = {
    {"inverse_space_is_a_black_cell", "\x1d" "B\x01 \x1d" "B\x00\n"s, 0, 0, 12, 24, 30},
    {"font_b_cell", "\x1b" "M\x01\x1d" "B\x01 \n", 0, 0, 9, 17, 30},
    {"double_size_centered", "\x1b" "a\x01\x1d!\x11\x1d" "B\x01 \n", 276, 0, 24, 48, 48},
    {"right_aligned_after_feed", "\x1bJ\x0a\x1b" "a\x02\x1d" "B\x01  \n", 552, 10, 24, 24, 40},
    {"underline_two_dots", "\x1b-\x02 \n", 0, 22, 12, 2, 30},
};

class InkTable : public ::testing::TestWithParam<InkCase> {};

TEST_P(InkTable, BlackExactlyWhereExpected) {
    const InkCase &c = GetParam();
    Canvas canvas = renderer().draw(receipt_of(c.bytes));
    ASSERT_EQ(canvas.width, PAPER_WIDTH_DOTS);
    ASSERT_EQ(canvas.height, c.height);
    for (int y = 0; y < canvas.height; y++)
        for (int x = 0; x < canvas.width; x++) {
            bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
            ASSERT_EQ(canvas.at(x, y), inside) << "dot " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Cells, InkTable, ::testing::ValuesIn(INK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

int ink(const Canvas &c) {
    int n = 0;
    for (uint8_t d : c.dots) n += d;
    return n;
}

TEST(PngRenderer, GlyphsStayInTheirCellsAndBoldIsHeavier) {
    Canvas regular = renderer().draw(receipt_of("Ag\n"));
    Canvas bold = renderer().draw(receipt_of("\x1b" "E\x01" "Ag\n"));
    int inside = 0;
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 24; x++) inside += regular.at(x, y);
    EXPECT_EQ(inside, ink(regular));  // nothing outside the two cells
    EXPECT_GT(inside, 40);
    EXPECT_GT(ink(bold), ink(regular) + 10);
    bool descender = false;  // g reaches below the baseline
    for (int y = 19; y < 24; y++)
        for (int x = 12; x < 24; x++) descender |= regular.at(x, y);
    EXPECT_TRUE(descender);
}

TEST(TextRenderer, AlignmentAttributesAndPlaceholders) {
    Receipt r = receipt_of("\x1b" "a\x01Mid\n\x1b" "a\x00\x1b" "E\x01" "B\x1b" "E\x00" "-\x1b-\x01U\n"s + qr_bytes("hi", 3) +
                           "\x1dk\x04" "ABC" + std::string(1, '\0') +
                           "\x1dv0" + "\x00\x02\x00\x03\x00"s + std::string(6, '\xff') + "\x1dV\x01");
    std::ostringstream plain, ansi;
    render_text(r, plain, false);
    render_text(r, ansi, true);
    std::string p = plain.str(), a = ansi.str();
    EXPECT_NE(p.find("| " + std::string(22, ' ') + "Mid" + std::string(23, ' ') + " |\n"), std::string::npos) << p;
    EXPECT_NE(p.find("| B-U "), std::string::npos) << p;
    EXPECT_EQ(p.find('\x1b'), std::string::npos);
    EXPECT_NE(a.find("| \x1b[1mB\x1b[0m-\x1b[4mU\x1b[0m "), std::string::npos) << a;
    EXPECT_NE(p.find("| [QR 21x21 \"hi\"] "), std::string::npos) << p;
    EXPECT_NE(p.find("| [CODE39 \"ABC\"] "), std::string::npos) << p;
    EXPECT_NE(p.find("| [IMAGE 16x3] "), std::string::npos) << p;
    EXPECT_NE(p.find(" partial cut "), std::string::npos) << p;
}

}  // namespace
}  // namespace vprinter
