// The renderers: dots of text cells, the text view, and a PNG whose codes a
// scanner (zbarimg) reads back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "commands.h"
#include "decoder.h"
#include "render.h"

namespace vprinter {
namespace {

using namespace std::string_literals;
using namespace vprinter::test;

// Feeds the bytes to a new default decoder and returns the first receipt a cut completed. Bytes
// without a cut leave that list empty, and the pending receipt is taken instead, so cases may
// leave the cut out. Anything after a first cut is dropped.
Receipt receipt_of(const std::string &bytes) {
    Decoder d;
    d.feed(bytes);
    std::vector<Receipt> done = d.take_receipts();
    return done.empty() ? d.take_pending() : done.front();
}

// One renderer serves all the tests, built on first use. It gets no CJK font, and the Farsi test
// depends on that: it takes a half-width katakana drawn here as its picture of the missing-glyph
// box.
PictureRenderer &renderer() {
    static PictureRenderer r(VPRINTER_FONT, VPRINTER_BOLD_FONT);
    return r;
}

std::string scratch_dir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vprinter-test.XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

// Width and height from a PNG file's IHDR chunk.
bool png_size(const std::string &path, int *w, int *h) {
    std::ifstream f(path, std::ios::binary);
    // 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of chunk type,
    // then width and height as big-endian 32-bit numbers. A width of 576 is stored as 00 00 02 40,
    // which is 2 << 8 | 0x40.
    unsigned char head[24];
    if (!f.read(reinterpret_cast<char *>(head), sizeof head)) return false;
    // The signature's first byte is not a letter, so the comparison starts at the second.
    if (std::string(reinterpret_cast<char *>(head + 1), 3) != "PNG") return false;
    *w = head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19];
    *h = head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23];
    return true;
}

// What a command line prints, or a failure when its program is missing.
std::string output_of(const std::string &program, const std::string &command, const char *package) {
    if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
        // ADD_FAILURE marks the test as failed but does not leave it, so the caller still needs a
        // value: the empty string, which then fails its comparison too.
        ADD_FAILURE() << program << " is missing: install " << package << " (bash scripts/install-deps.sh)";
        return "";
    }
    std::string out;
    // The program's messages on stderr are dropped. Its exit status is not looked at either: a
    // scanner that finds nothing shows up as empty output.
    FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return "";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// What zbarimg reads from the picture, one symbol per line.
std::string scan(const std::string &png) {
    // With --raw the symbol's type is not put in front of its data, so the output can be compared
    // with the data that was encoded.
    return output_of("zbarimg", "zbarimg --raw -q '" + png + "'", "zbar-tools");
}

// What ZXingReader reads: the symbols zbarimg has no reader for.
std::string scan_zxing(const std::string &png, bool pure) {
    // Both branches of the conditional end in the quote that opens the path. The pure mode expects
    // a picture with nothing but the one symbol in it.
    return output_of("ZXingReader", "ZXingReader -bytes " + std::string(pure ? "-ispure '" : "'") + png + "'",
                     "zxing-cpp-tools");
}

// A QR symbol as the raster rows a generator sends it: dots per module square, rows of whole bytes.
std::string qr_raster(const std::string &data, int dots, int *width, int *height) {
    QrCode q;
    q.data = data;
    Bitmap m = qr_modules(q);
    *width = m.width * dots;
    *height = m.height * dots;
    // Rows are padded to whole bytes. A symbol of 21 modules at 4 dots is 84 dots wide, which
    // takes 11 bytes a row and 11 * 84 = 924 bytes in all.
    int row_bytes = (*width + 7) / 8;
    std::string rows(static_cast<size_t>(row_bytes) * *height, '\0');
    // Every dot looks up the module it falls in by integer division, which does the enlarging. The
    // leftmost dot of a byte is its highest bit: x = 10 goes to byte 1 as 0x80 >> 2 = 0x20.
    for (int y = 0; y < *height; y++)
        for (int x = 0; x < *width; x++)
            if (m.at(x / dots, y / dots)) rows[y * row_bytes + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    return rows;
}

// Two commands: the first carries the scale, the size and the rows, the second prints what was
// stored. At 4 dots a module and a scale of 1 x 1, nothing is enlarged by the decoder or renderer
// here.
std::string qr_as_print_buffer_graphic(const std::string &data) {
    int w, h;
    std::string rows = qr_raster(data, 4, &w, &h);
    return gs_paren('L', "0p0\x01\x01"
                         "1" +
                             u16(w) + u16(h) + rows) +
           gs_paren('L', "02");
}

// The graphic is stored under the key Q1, the printer is reset with ESC @, and the same key is
// then printed centred. The code is read back only if the stored graphic outlives the reset.
// Raster modules of 2 dots printed at 2 x 2 come out 4 dots wide, so this case also exercises the
// scaling.
std::string qr_as_nv_graphic(const std::string &data) {
    int w, h;
    std::string rows = qr_raster(data, 2, &w, &h);
    return gs_paren('L', "0C0Q1\x01" + u16(w) + u16(h) + "1" + rows) +
           "\x1b@\x1b"
           "a\x01" +
           gs_paren('L', "0EQ1\x02\x02");
}

// Like the NV variant, stored under a key (d1) and printed by it, but with no reset in between and
// with the enlargement already in the raster, so the print scale is 1 x 1.
std::string qr_as_download_graphic(const std::string &data) {
    int w, h;
    std::string rows = qr_raster(data, 4, &w, &h);
    return gs_paren('L', "0S0d1\x01" + u16(w) + u16(h) + "1" + rows) + gs_paren('L', "0Ud1\x01\x01");
}

// Column bytes of a square of dots from raster rows: each column top to bottom, 8 dots a byte.
std::string columns_of(const std::string &rows, int width, int height, int column_dots) {
    // Must give the same row length the rows were built with, or every row after the first is read
    // from the wrong place.
    int row_bytes = (width + 7) / 8;
    std::string out;
    for (int x = 0; x < width; x++)
        for (int y0 = 0; y0 < column_dots; y0 += 8) {
            unsigned byte = 0;
            for (int k = 0; k < 8; k++) {
                int y = y0 + k;
                // Rows below the picture count as white, so each column is filled up to
                // column_dots. Without the check on y the last, shorter strip would read past the
                // end of the string.
                bool ink = y < height && (rows[y * row_bytes + x / 8] & (0x80 >> (x % 8)));
                // The first dot is shifted up seven times and ends as the highest bit: ink in the
                // top dot alone gives 0x80.
                byte = byte << 1 | (ink ? 1u : 0u);
            }
            out += static_cast<char>(byte);
        }
    return out;
}

std::string qr_as_downloaded_bit_image(const std::string &data) {
    int w, h;
    std::string rows = qr_raster(data, 4, &w, &h);
    // This command gives its size in units of 8 dots, one byte each way. For 84 dots that is 11
    // units, or 88 dots. Reading x * 8 columns still fits the raster, since 84 and 88 dots both
    // take 11 bytes a row and the padding bits are zero. The true height h is passed on, so the
    // rows added below come out white.
    int x = (w + 7) / 8, y = (h + 7) / 8;
    return "\x1d*"s + static_cast<char>(x) + static_cast<char>(y) + columns_of(rows, x * 8, h, y * 8) + "\x1d/0";
}

// The way older generators send pictures: 24-dot strips of ESC * 33, each ended by a line feed of 24 dots.
std::string qr_as_bit_image_strips(const std::string &data) {
    int w, h;
    std::string rows = qr_raster(data, 4, &w, &h);
    int row_bytes = (w + 7) / 8;
    // Sets the line feed to 24 dots, the height of a strip, so that the strips join without a gap;
    // the closing ESC 2 puts the default spacing back. The literal is split because a hex escape
    // takes in all hex digits that follow, here the 3.
    std::string out = "\x1b"
                      "3\x18";
    // A symbol 84 dots high goes out as strips from rows 0, 24, 48 and 72, the last with 12 rows
    // of its own.
    for (int top = 0; top < h; top += 24) {
        std::string strip = rows.substr(static_cast<size_t>(top) * row_bytes,
                                        static_cast<size_t>(std::min(24, h - top)) * row_bytes);
        // The command announces w columns, and each column is 3 bytes whatever the strip's height.
        // The short last strip is therefore padded to 24 dots too; with fewer bytes the decoder
        // would take the commands after it for picture data.
        out += "\x1b*\x21" + u16(w) + columns_of(strip, w, std::min(24, h - top), 24) + "\n";
    }
    return out + "\x1b"
                 "2";
}

// Three commands in the order they are needed: module size, store the data, print what is stored.
// The s suffix keeps the zero byte inside the literals, where a plain C string would end.
std::string qr_bytes(const std::string &data, int module) {
    std::string s = "\x1d(k" + "\x03\x00\x31\x43"s + static_cast<char>(module);
    // The length counts the three bytes 31 50 30 in front of the data as well, low byte first: 24
    // characters of data give 27, sent as 1B 00.
    size_t len = data.size() + 3;
    s += "\x1d(k" + std::string(1, static_cast<char>(len & 0xFF)) + static_cast<char>(len >> 8) + "\x31\x50\x30" + data;
    return s + "\x1d(k" + "\x03\x00\x31\x51\x30"s;
}

TEST(PngRenderer, CodesInThePictureScanBack) {
    // The barcodes here carry their length in front: 0x0b is the 11 characters of {BSHOP-0042 with
    // the code set prefix, 0x0d the 13 digits of the EAN-13. Changing the data means changing the
    // count with it.
    std::string bytes = "\x1b@Codes\n\x1b"
                        "a\x01" +
                        qr_bytes("https://example.com/r/42", 6) + "\n" + "\x1dh\x50\x1dw\x03\x1dH\x02" +
                        "\x1dkI\x0b{BSHOP-0042\n" + "\x1dkC\x0d" + "4006381333931" +
                        "\x1b"
                        "d\x03\x1dV\x00"s;
    Receipt r = receipt_of(bytes);
    // Shows that the cut was decoded: receipt_of would also have returned a receipt that was still
    // pending.
    ASSERT_EQ(r.cut, "full");
    std::string dir = scratch_dir(), png = dir + "/codes.png", error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(renderer().write_png(r, png, &error, &warnings)) << error;
    // The message is built only when the check fails, and then there is a first warning to show.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    int w = 0, h = 0;
    ASSERT_TRUE(png_size(png, &w, &h));
    EXPECT_EQ(w, PAPER_WIDTH_DOTS);
    // The two barcodes are 80 dots high each, set by GS h. The QR data is 24 bytes, too much for
    // the smallest symbol, so it has at least 25 modules a side, or 150 dots at 6 dots each.
    EXPECT_GT(h, 150 + 80 + 80);
    std::string found = scan(png);
    EXPECT_NE(found.find("https://example.com/r/42\n"), std::string::npos) << found;
    // The {B in the command chooses the code set and is not part of what a scanner reports.
    EXPECT_NE(found.find("SHOP-0042\n"), std::string::npos) << found;
    EXPECT_NE(found.find("4006381333931\n"), std::string::npos) << found;
    // The file has to go first, since rmdir removes only an empty directory. A failed ASSERT
    // returns before this point and leaves the picture in place.
    std::remove(png.c_str());
    rmdir(dir.c_str());
}

TEST(PngRenderer, ExampleReceiptScansBack) {
    std::ifstream f(VPRINTER_EXAMPLE, std::ios::binary);
    ASSERT_TRUE(f) << "missing " << VPRINTER_EXAMPLE;
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function and not a string.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Receipt r = receipt_of(bytes);
    std::string dir = scratch_dir(), png = dir + "/example.png", error;
    ASSERT_TRUE(renderer().write_png(r, png, &error)) << error;
    std::string found = scan(png);
    int symbols = 0;
    // The scanner ends each symbol with a line feed, so counting line feeds counts symbols.
    for (char c : found) symbols += c == '\n';
    EXPECT_EQ(symbols, 2) << found;
    std::remove(png.c_str());
    rmdir(dir.c_str());
}

// One receipt per code, decoded, drawn and read back by a scanner.
struct ScanCase {
    // Also becomes part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char *name;
    std::string code;
    const char *read;  // what the scanner reports
    // Rows that name no reader get zbarimg. ZxingPure is for pictures where the symbol stands
    // alone.
    enum { Zbar, Zxing, ZxingPure } reader = Zbar;
};

// Several rows give data without its check digit and expect the digit back, which shows that it
// was computed. For 4012345 the weights 3 and 1 alternate: 12 + 0 + 3 + 2 + 9 + 4 + 15 = 45, so 5
// completes the next ten. In code set C each byte is a pair of digits: 0x0c, 0x22 and 0x38 are 12,
// 34 and 56. Barcodes written out with GS k 3 or 4 end at a zero byte, hence the "\x00"s.
const ScanCase SCAN_CASES[] = {
    {"ean8_seven_digits",
     "\x1dk\x03"
     "4012345" +
         "\x00"s,
     "40123455"},
    {"ean8_eight_digits", counted_barcode(68, "96385074"), "96385074"},
    {"upce", counted_barcode(66, "0123456"), "0012345000065"},  // the scanner gives its EAN-13 form
    {"upce_from_upca", counted_barcode(66, "04210000526"), "0042100005264"},
    {"upca", counted_barcode(65, "04210000526"), "0042100005264"},
    {"ean13_twelve_digits", counted_barcode(67, "490123456789"), "4901234567894"},
    {"code39",
     "\x1dk\x04"
     "ABC-1" +
         "\x00"s,
     "ABC-1"},
    {"itf", counted_barcode(70, "1234567890"), "1234567890"},
    {"codabar", counted_barcode(71, "A40156B"), "A40156B"},
    {"code93", counted_barcode(72, "CODE-93"), "CODE-93"},
    {"code128", counted_barcode(73, "{BShop-42"), "Shop-42"},
    {"code128_set_c", counted_barcode(73, "{C\x0c\x22\x38"), "123456"},
    {"gs1_128", "\x1dw\x02" + counted_barcode(74, "(01)09501101530003(10)LOT7"), "010950110153000310LOT7",
     ScanCase::Zxing},
    {"databar_linear_command", "\x1dw\x02" + counted_barcode(75, "0109501101530003"), "0109501101530003"},
    {"code128_auto", "\x1dw\x02" + counted_barcode(79, "Auto 123456"), "Auto 123456"},
    {"qr", qr_bytes("https://example.com/q/1", 5), "https://example.com/q/1"},
    {"qr_as_print_buffer_graphic", qr_as_print_buffer_graphic("graphic 112"), "graphic 112"},
    {"qr_as_nv_graphic", qr_as_nv_graphic("nv graphic"), "nv graphic"},
    {"qr_as_download_graphic", qr_as_download_graphic("download graphic"), "download graphic"},
    {"qr_as_downloaded_bit_image", qr_as_downloaded_bit_image("GS star"), "GS star"},
    {"qr_as_bit_image_strips", qr_as_bit_image_strips("ESC star strips"), "ESC star strips"},
    {"databar_omnidirectional", stored_symbol(51, symbol(51, 67, "\x03"), "0H0950110153000"), "0109501101530003"},
    {"databar_stacked", stored_symbol(51, symbol(51, 67, "\x03"), "0J0950110153000"), "09501101530003",
     ScanCase::Zxing},
    {"databar_expanded", stored_symbol(51, symbol(51, 67, "\x02"), "0M(01)09501101530003(10)AB12"),
     "(01)09501101530003(10)AB12", ScanCase::Zxing},
    {"composite_linear_part", stored_symbol(52, "", "0B331234567890") + "", "3312345678903", ScanCase::Zxing},
    {"pdf417", stored_symbol(48, symbol(48, 67, "\x03") + symbol(48, 69, "1\x02"), "0PDF417 receipt 42"),
     "PDF417 receipt 42", ScanCase::ZxingPure},
    {"pdf417_truncated", stored_symbol(48, symbol(48, 70, "\x01") + symbol(48, 67, "\x03"), "0short"), "short",
     ScanCase::Zxing},
    {"aztec", stored_symbol(53, symbol(53, 67, "\x05") + symbol(53, 69, "\x32"), "0Aztec 42"), "Aztec 42",
     ScanCase::ZxingPure},
    {"datamatrix", stored_symbol(54, symbol(54, 67, "\x05"), "0DataMatrix 42"), "DataMatrix 42", ScanCase::ZxingPure},
    {"datamatrix_rectangle", stored_symbol(54, symbol(54, 66, "1\x20\x08") + symbol(54, 67, "\x05"), "0Rect"), "Rect",
     ScanCase::ZxingPure},
    {"maxicode", stored_symbol(50, symbol(50, 65, "4"), "0MaxiCode receipt"), "MaxiCode receipt", ScanCase::ZxingPure},
};

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, CodeReadsBack) {
    const ScanCase &c = GetParam();
    // Common ground for all rows: reset, centred, readable text below the bars, bars 80 dots high.
    // A row's own bytes come later and can override these settings.
    std::string bytes = "\x1b@\x1b"
                        "a\x01\x1dH\x02\x1dh\x50" +
                        c.code;
    // The table row holds just the linear part, whose data starts with 0. The 2-D part, starting
    // with 1, is added here and followed by a print command.
    if (c.name == std::string("composite_linear_part")) bytes += symbol(52, 80, "1A(99)1234") + symbol(52, 81, "0");
    Receipt r = receipt_of(bytes + "\n\x1dV\x00"s);
    std::string dir = scratch_dir(), png = dir + "/code.png", error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(renderer().write_png(r, png, &error, &warnings)) << error;
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    std::string found = c.reader == ScanCase::Zbar ? scan(png) : scan_zxing(png, c.reader == ScanCase::ZxingPure);
    while (!found.empty() && found.back() == '\n') found.pop_back();
    // The whole output is compared, so a second symbol found in the picture fails the test as well
    // as a wrong reading.
    EXPECT_EQ(found, c.read);
    std::remove(png.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Codes, ScanTable, ::testing::ValuesIn(SCAN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A canvas drawn into again holds nothing of the receipt before: the
// program draws every receipt into one.
TEST(PngRenderer, ReusedCanvasDrawsAsAFreshOne) {
    // Six letters at 8 times the width are 6 * 96 = 576 dots, the full paper, so the first receipt
    // leaves ink across all columns, in rows the second one leaves white.
    Receipt tall = receipt_of("\x1d!\x77"
                              "WWWWWW\n" +
                              qr_bytes("tall receipt first", 8) + "\n\x1dV\x00"s);
    Receipt short_one = receipt_of("ok\n\x1dV\x00"s);
    Canvas reused;
    renderer().draw(tall, reused);
    // Kept now because the next draw overwrites the canvas. The check below that it exceeds the
    // short receipt's height makes sure the canvas really had to shrink.
    int tall_height = reused.height;
    renderer().draw(short_one, reused);
    Canvas fresh = renderer().draw(short_one);
    EXPECT_GT(tall_height, fresh.height);
    EXPECT_EQ(reused.width, fresh.width);
    EXPECT_EQ(reused.height, fresh.height);
    EXPECT_TRUE(reused.dots == fresh.dots);
}

// GS ( k function 82 answers the stored symbol's size: as wide and as tall
// as the symbol prints, for each symbology; "cannot be printed" when nothing
// is stored.
TEST(SymbolSize, AnswerIsThePrintedSize) {
    struct {
        int cn;
        std::string settings, store;
        // The measurement below sees only black dots, so light modules at an end have to be added
        // by hand. The one case that needs it has 3 dots, one module at the width of 3 set in its
        // settings.
        int light = 0;  // dots of light modules the symbol has at its left and right ends
    } cases[] = {
        {49, "", "0Size 42"},
        {49, symbol(49, 67, "\x07"), "0https://example.com/size"},
        {48, symbol(48, 67, "\x03"), "0PDF417 size"},
        {50, symbol(50, 65, "4"), "0MaxiCode size"},
        {51, symbol(51, 67, "\x03"), "0H0950110153000", 3},
        {53, symbol(53, 67, "\x04"), "0Aztec size"},
        {54, symbol(54, 67, "\x05"), "0DataMatrix size"},
    };
    for (const auto &c : cases) {
        Decoder d;
        // Has to come before the feed, because the size request is answered while the bytes are
        // decoded.
        d.measure_symbols_with(symbol_size);
        // The symbol is stored once, then measured and printed from the same store, so the answer
        // and the picture describe the same symbol.
        d.feed(c.settings + symbol(c.cn, 80, c.store) + symbol(c.cn, 82, "0") + symbol(c.cn, 81, "0") + "\n");
        std::vector<uint8_t> out = d.take_output();
        std::string answer(out.begin(), out.end());
        Canvas canvas = renderer().draw(d.take_pending());
        // The box starts inside out, with left and top at their largest and right and bottom at
        // -1, so the first black dot sets all four sides.
        int left = canvas.width, right = -1, top = canvas.height, bottom = -1;
        for (int y = 0; y < canvas.height; y++)
            for (int x = 0; x < canvas.width; x++)
                if (canvas.at(x, y)) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        // The sides are inclusive, hence the + 1: ink from column 0 to 62 is 63 dots wide. The
        // answer is 76, the width, the height and a closing 0 for a symbol that can be printed,
        // with 1F between the fields and a zero byte at the end.
        std::string printed = "76" + std::to_string(right - left + 1 + c.light) + "\x1f" +
                              std::to_string(bottom - top + 1) +
                              "\x1f"
                              "0"s;
        EXPECT_EQ(answer, printed + '\0') << "cn " << c.cn;
    }
    Decoder empty;
    empty.measure_symbols_with(symbol_size);
    // Two symbologies are asked with nothing stored. Each answers on its own with size 0 by 0 and
    // a last field of 1, and the answers stand in the order of the requests.
    empty.feed(symbol(49, 82, "0") + symbol(54, 82, "0"));
    std::vector<uint8_t> out = empty.take_output();
    EXPECT_EQ(std::string(out.begin(), out.end()), "760\x1f"
                                                   "0\x1f"
                                                   "1\0"
                                                   "760\x1f"
                                                   "0\x1f"
                                                   "1\0"s);
}

// What a composite symbol's 2-D part holds, from its bit field: the general
// method, in numeric and alphanumeric modes, FNC1 shown as '|'. ZXingReader
// reads a CC-C part as the PDF417 symbol it is, but gives the field as bytes
// without knowing its encoding, and it has no reader for CC-A and CC-B.
std::string composite_field(const std::string &bytes) {
    // The field is a stream of codes of varying length that ignore byte borders, so the bytes are
    // first spread into single bits, highest first.
    std::vector<int> bits;
    for (unsigned char c : bytes)
        for (int k = 7; k >= 0; k--) bits.push_back(c >> k & 1);
    size_t at = 0;
    // Looks ahead without moving on; the caller advances by the length of the code it recognised.
    // Past the end it gives -1, which the comparisons below treat as the end of the data.
    auto peek = [&](int n) {
        if (at + n > bits.size()) return -1;
        int v = 0;
        for (int i = 0; i < n; i++) v = v << 1 | bits[at + i];
        return v;
    };
    if (peek(1) != 0) return "not the general method";
    at = 1;
    std::string out;
    // Decoding starts in numeric mode and leaves the loop through one of the breaks.
    for (bool numeric = true;;) {
        if (numeric) {
            if (peek(4) == 0) {  // latch to alphanumeric
                at += 4, numeric = false;
                continue;
            }
            // Seven bits hold two digits as 11 * first + second + 8. The value 108 less 8 is 100,
            // giving 9 and 1. A digit of 10 stands for FNC1. Values below 8 begin with the four
            // zero bits of the latch tested above, so here a value under 8 means that too few bits
            // are left.
            int v = peek(7);
            if (v < 8) break;
            at += 7;
            for (int d : {(v - 8) / 11, (v - 8) % 11}) out += d == 10 ? '|' : static_cast<char>('0' + d);
            continue;
        }
        int v5 = peek(5);
        // Tested before the five-bit codes because it is shorter: near the end three bits may be
        // left where five are not, and v5 is then -1.
        if (peek(3) == 0) {  // latch to numeric
            at += 3, numeric = true;
        } else if (v5 < 0 || v5 == 4) {  // the end, or the padding's latch to ISO 646
            break;
        } else if (v5 >= 5 && v5 <= 15) {
            at += 5;
            // 5 to 14 are the digits 0 to 9, so 7 gives 2. 15 is FNC1, after which the data
            // continues in numeric mode.
            out += v5 == 15 ? '|' : static_cast<char>('0' + v5 - 5);
            numeric = v5 == 15;
        } else {
            // What is left has its top bit set, so six bits give 32 or more unless the data ends
            // first. 32 to 57 are the letters, for example 49 is R, and the punctuation follows
            // from 58.
            int v6 = peek(6);
            if (v6 < 32) break;
            at += 6;
            out += v6 <= 57 ? static_cast<char>('A' + v6 - 32) : "*,-./"[v6 - 58];
        }
    }
    return out;
}

// A composite symbol's 2-D part (CC-C, over GS1-128) reads back: its data
// from the PDF417 symbol, its linear part from the GS1-128 below it.
TEST(PngRenderer, CompositeTwoDimensionalPartReadsBack) {
    // Enough data that the 2-D part is a CC-C: 90 letters, 60 letters and digits, 90 letters.
    std::string first(90, 'A'), second, third(90, 'Z');
    for (int i = 0; i < 90; i++) first[i] = static_cast<char>('A' + i % 26);
    while (second.size() < 60) second += "RECEIPT0042SHOP7";
    // The loop above adds 16 characters at a time and stops at 64, so the excess is cut off.
    second.resize(60);
    std::string data = "(91)" + first + "(92)" + second + "(93)" + third;
    // The linear part is stored first, then the 2-D part, and a single print command draws both.
    Receipt r = receipt_of("\x1b"
                           "a\x01" +
                           symbol(52, 67, "\x03") + symbol(52, 80, "0M(01)09501101530003") +
                           symbol(52, 80, "1A" + data) + symbol(52, 81, "0") + "\n\x1dV\x00"s);
    std::string dir = scratch_dir(), png = dir + "/composite.png", error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(renderer().write_png(r, png, &error, &warnings)) << error;
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    // Restricting the format keeps the linear symbol out of this output; the second call does the
    // same the other way round.
    std::string two_d = output_of("ZXingReader", "ZXingReader -format PDF417 -bytes '" + png + "'", "zxing-cpp-tools");
    // The parentheses in the input mark the identifiers and are not encoded. A separator follows
    // the first two fields, whose length is not fixed; the last one ends with the data.
    EXPECT_EQ(composite_field(two_d), "91" + first + "|92" + second + "|93" + third);
    std::string linear = output_of("ZXingReader", "ZXingReader -format Code128 -bytes '" + png + "'",
                                   "zxing-cpp-tools");
    EXPECT_EQ(linear, "0109501101530003");
    std::remove(png.c_str());
    rmdir(dir.c_str());
}

// A code wider than the print area is left out, as a printer leaves it out, and both views say so.
TEST(PngRenderer, CodeWiderThanThePrintAreaIsNotPrinted) {
    // Once on the full paper and once in a print area of 200 dots, so the limit is shown to be the
    // area and not the paper. In Code 128 the eight letters take 11 * 10 + 13 = 123 modules, more
    // than 200 dots from a module width of 2.
    for (const std::string &area : {""s, "\x1dW" + u16(200)}) {
        std::string code = area.empty() ? "\x1dk\x04" + std::string(30, 'W') + "\x00"s
                                        : counted_barcode(73, "{BABCDEFGH");
        Receipt r = receipt_of(area + code);
        std::vector<std::string> warnings;
        Canvas c = renderer().draw(r, &warnings);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("wider than the print area"), std::string::npos) << warnings[0];
        // Nothing at all may be drawn, neither bars cut off at the edge nor readable text.
        EXPECT_EQ(std::count(c.dots.begin(), c.dots.end(), 1), 0);
        std::ostringstream text;
        render_text(r, text, false);
        EXPECT_NE(text.str().find("not printed: wider than the print area]"), std::string::npos) << text.str();
    }
}

// A black rectangle where inverse or underlined cells are, white around it.
struct InkCase {
    const char *name;
    std::string bytes;
    // In dots from the picture's top left corner, with w and h counting dots, so the last black
    // column is x + w - 1.
    int x, y, w, h;  // the black rectangle
    // A line takes at least the default spacing of 30 dots, more when its cells are taller, as
    // with double size at 48. The page mode pictures end at their lowest black row.
    int height;      // of the whole picture
};

// An inverse space is a solid cell, so the expected dots follow from positions alone and not from
// the font. Centred double size: (576 - 24) / 2 = 276. Centred in an area of 200 dots from 100:
// 100 + (200 - 12) / 2 = 194; right-aligned there: 100 + 200 - 12 = 288. In page mode the vertical
// position is where the cell ends: 50 + 60 - 24 = 86. Turned by 90 degrees, the cell is 24 wide
// and 12 high.
const InkCase INK_CASES[] = {
    {"inverse_space_is_a_black_cell",
     "\x1d"
     "B\x01 \x1d"
     "B\x00\n"s,
     0, 0, 12, 24, 30},
    {"font_b_cell",
     "\x1b"
     "M\x01\x1d"
     "B\x01 \n",
     0, 0, 9, 17, 30},
    {"double_size_centered",
     "\x1b"
     "a\x01\x1d!\x11\x1d"
     "B\x01 \n",
     276, 0, 24, 48, 48},
    {"right_aligned_after_feed",
     "\x1bJ\x0a\x1b"
     "a\x02\x1d"
     "B\x01  \n",
     552, 10, 24, 24, 40},
    {"underline_two_dots", "\x1b-\x02 \n", 0, 22, 12, 2, 30},
    {"absolute_position_double_width",
     "\x1d!\x10  \x1b$" + u16(300) +
         "\x1d"
         "B\x01 \n"s,
     300, 0, 24, 24, 30},
    {"user_defined_character_is_its_dots",
     "\x1b&\x03"
     "AA\x0c" +
         std::string(36, '\xff') +
         "\x1b%\x01"
         "A\n",
     0, 0, 12, 24, 30},
    {"character_spacing",
     "\x1b \x0c \x1d"
     "B\x01 \n",
     24, 0, 12, 24, 30},
    {"print_area_centres",
     "\x1dL" + u16(100) + "\x1dW" + u16(200) +
         "\x1b"
         "a\x01\x1d"
         "B\x01 \n"s,
     194, 0, 12, 24, 30},
    {"print_area_right_edge",
     "\x1dL" + u16(100) + "\x1dW" + u16(200) +
         "\x1b"
         "a\x02\x1d"
         "B\x01 \n"s,
     288, 0, 12, 24, 30},
    {"page_at_vertical_position",
     "\x1bL\x1bW" + u16(100) + u16(50) + u16(200) + u16(100) + "\x1d$" + u16(60) +
         "\x1d"
         "B\x01 \x0c"s,
     100, 86, 12, 24, 110},
    {"page_bottom_to_top",
     "\x1bL\x1bW" + u16(0) + u16(0) + u16(200) + u16(100) +
         "\x1bT\x01\x1d"
         "B\x01 \x0c"s,
     0, 88, 24, 12, 100},
    {"page_upside_down",
     "\x1bL\x1bW" + u16(0) + u16(0) + u16(200) + u16(100) +
         "\x1bT\x02\x1d"
         "B\x01 \x0c"s,
     188, 76, 12, 24, 100},
    {"page_top_to_bottom",
     "\x1bL\x1bW" + u16(0) + u16(0) + u16(200) + u16(100) +
         "\x1bT\x03\x1d"
         "B\x01 \x0c"s,
     176, 0, 24, 12, 12},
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
            // White dots are checked as well as black ones. ASSERT stops at the first wrong dot,
            // where EXPECT could report thousands.
            ASSERT_EQ(canvas.at(x, y), inside) << "dot " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Cells, InkTable, ::testing::ValuesIn(INK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

int ink(const Canvas &c) {
    int n = 0;
    // Adding works as counting because a dot is stored as 0 or 1.
    for (uint8_t d : c.dots) n += d;
    return n;
}

// ESC & characters print while ESC % 1 is in force, as they were defined when
// printed; ESC ? and ESC @ give the resident character back.
TEST(PngRenderer, UserDefinedCharacters) {
    // 12 columns of 3 bytes make the 36 bytes of a full 12 x 24 cell. The empty definition has a
    // width of 0 and so no data after it, and needs the s suffix to keep that zero byte.
    std::string solid = "\x1b&\x03"
                        "AA\x0c" +
                        std::string(36, '\xff'),
                empty = "\x1b&\x03"
                        "AA\x00"s;
    // Prints A five times. On the first line: defined solid, redefined empty, user characters
    // switched off, and defined again but cancelled by ESC ?. On the second line ESC @ comes
    // between the definition and the switch back on, so only the definition's loss can explain a
    // resident A.
    Receipt r = receipt_of(solid +
                           "\x1b%\x01"
                           "A" +
                           empty +
                           "A\x1b%\x00"
                           "A"s +
                           solid +
                           "\x1b%\x01\x1b?A"
                           "A\n" +
                           solid +
                           "\x1b@\x1b%\x01"
                           "A\n");
    Canvas c = renderer().draw(r);
    auto cell_ink = [&](int cell, int line) {
        int n = 0;
        for (int y = line * 30; y < line * 30 + 24; y++)
            for (int x = cell * 12; x < cell * 12 + 12; x++) n += c.at(x, y);
        return n;
    };
    EXPECT_EQ(cell_ink(0, 0), 12 * 24);  // solid when printed
    EXPECT_EQ(cell_ink(1, 0), 0);        // redefined empty
    // The font's own A is taken from this picture and used as the reference for the two cells
    // below. The bounds rule out both an empty and a solid cell.
    int resident = cell_ink(2, 0);
    EXPECT_GT(resident, 20);
    EXPECT_LT(resident, 12 * 24);
    EXPECT_EQ(cell_ink(3, 0), resident);  // cancelled by ESC ?
    EXPECT_EQ(cell_ink(0, 1), resident);  // cleared by ESC @
    std::ostringstream text;
    render_text(r, text, false);
    // The text view names the characters and ignores their user-defined dots, so all four are
    // plain A.
    EXPECT_NE(text.str().find("| AAAA "), std::string::npos) << text.str();
}

TEST(PngRenderer, GlyphsStayInTheirCellsAndBoldIsHeavier) {
    Canvas regular = renderer().draw(receipt_of("Ag\n"));
    Canvas bold = renderer().draw(receipt_of("\x1b"
                                             "E\x01"
                                             "Ag\n"));
    // Two cells of 12 x 24 dots; equal sums mean that no ink lies anywhere else in the picture.
    int inside = 0;
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 24; x++) inside += regular.at(x, y);
    EXPECT_EQ(inside, ink(regular));  // nothing outside the two cells
    EXPECT_GT(inside, 40);
    EXPECT_GT(ink(bold), ink(regular) + 10);
    bool descender = false;  // g reaches below the baseline
    // The lowest five rows of the second cell, where the g stands.
    for (int y = 19; y < 24; y++)
        for (int x = 12; x < 24; x++) descender |= regular.at(x, y);
    EXPECT_TRUE(descender);
}

// The Farsi page (ESC t 41) prints the face's own Arabic glyphs. Only what the
// face lacks is its missing-glyph box: the page's three private-use glyphs and
// HEH WITH YEH ABOVE.
TEST(PngRenderer, FarsiPageDrawsTheFacesGlyphs) {
    // Returns the dots of the whole picture, so two characters compare equal only if they are
    // drawn alike in the same place.
    auto drawn = [](int page, int byte) {
        return renderer().draw(receipt_of("\x1bt"s + static_cast<char>(page) + static_cast<char>(byte) + "\n")).dots;
    };
    const std::vector<uint8_t> box = drawn(1, 0xB1);  // half-width katakana: not in the face
    const CodePage *farsi = find_code_page(41);
    ASSERT_NE(farsi, nullptr);
    for (int b = 0x80; b <= 0xFF; b++) {
        // The replacement character marks bytes the page leaves undefined; they have no glyph to
        // check. The table starts at byte 0x80, hence the offset.
        if (farsi->upper[b - 0x80] == 0xFFFD) continue;
        bool lacking = b == 0x88 || b == 0x8B || b == 0x8F || b == 0xEE;
        // Checked in both directions: the four bytes must give the box, and every other defined
        // byte must not.
        EXPECT_EQ(drawn(41, b) == box, lacking) << "byte " << std::hex << b;
    }
}

// Each character in the column where it is printed: a wide one is itself and then a space.
TEST(TextRenderer, CharactersStandInTheirPrintedColumns) {
    // Columns are 12 dots wide unless font B fills the line: position 300 is column 25, and 432 is
    // column 36, 27 spaces after the 9 columns of the wide Total. The centred Mid starts at 120 +
    // (240 - 36) / 2 = 222 dots, which falls in column 18. 64 characters of font B at 9 dots fill
    // all 576.
    struct {
        std::string bytes;
        std::string row;  // the row between the frame's "| " and the padding
    } cases[] = {
        {"\x1d!\x10"
         "AB\x1d!\x00"
         "c\n"s,
         "A B c"},
        {"A\x1b$" + u16(300) + "B\n", "A" + std::string(24, ' ') + "B"},
        {"\x1d!\x11"
         "Total\x1b$" +
             u16(432) + "9.50\n",
         "T o t a l" + std::string(27, ' ') + "9 . 5 0 "},
        {"\x1dL" + u16(120) + "\x1dW" + u16(240) +
             "\x1b"
             "a\x01Mid\n",
         std::string(18, ' ') + "Mid"},
        {"\x1bM\x01" + std::string(64, 'b') + "\n", std::string(64, 'b')},
        {"AB\x1bM\x01"
         "cdef\n",
         "ABcdef"},  // fonts A and B: on 9-dot columns none is lost
        {"\x1b"
         "E\x01"
         "bold\x1b-\x01 under\n",
         "bold under"},
        {"\x1c"
         "C1\x1c&\x88\x9f"
         "A\n",
         "□ A"},
    };
    for (const auto &c : cases) {
        std::ostringstream out;
        render_text(receipt_of(c.bytes), out, false);
        std::string text = out.str();
        // The first line is the frame's top edge, so the row under test starts after the first
        // line feed. Two more characters, the bar and a space, are skipped next.
        size_t row = text.find('\n') + 1;
        std::string line = text.substr(row + 2, text.find('\n', row) - row - 2);
        EXPECT_EQ(line.substr(0, c.row.size()), c.row) << text;
        // After the expected text the first character that is not a space has to be the last of
        // the line, the frame's right bar. This catches stray characters that the comparison of
        // the beginning would miss.
        EXPECT_EQ(line.find_first_not_of(' ', c.row.size()), line.size() - 1) << text;  // then padding and the frame
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
}

TEST(TextRenderer, AlignmentAttributesAndPlaceholders) {
    // The image command says 2 bytes by 3 rows, so 6 bytes of data follow, shown below as 16x3.
    // The partial cut completes the receipt and has to come last, since receipt_of returns the
    // first finished one.
    Receipt r = receipt_of("\x1b"
                           "a\x01Mid\n\x1b"
                           "a\x00\x1b"
                           "E\x01"
                           "B\x1b"
                           "E\x00"
                           "-\x1b-\x01U\n"s +
                           qr_bytes("hi", 3) +
                           "\x1dk\x04"
                           "ABC" +
                           std::string(1, '\0') + "\x1dv0" + "\x00\x02\x00\x03\x00"s + std::string(6, '\xff') +
                           "\x1dV\x01");
    std::ostringstream plain, ansi;
    render_text(r, plain, false);
    render_text(r, ansi, true);
    std::string p = plain.str(), a = ansi.str();
    // The line has 48 columns. Mid leaves 45, split into 22 on the left and 23 on the right.
    EXPECT_NE(p.find("| " + std::string(22, ' ') + "Mid" + std::string(23, ' ') + " |\n"), std::string::npos) << p;
    EXPECT_NE(p.find("| B-U "), std::string::npos) << p;
    EXPECT_EQ(p.find('\x1b'), std::string::npos);
    // Each styled run is closed with a reset before the next begins, so the dash between the bold
    // B and the underlined U stays plain.
    EXPECT_NE(a.find("| \x1b[1mB\x1b[0m-\x1b[4mU\x1b[0m "), std::string::npos) << a;
    // The QR placeholder gives its size in modules: it says 21x21 although a module is printed 3
    // dots wide. The image below is given in dots.
    EXPECT_NE(p.find("| [QR 21x21 \"hi\"] "), std::string::npos) << p;
    EXPECT_NE(p.find("| [CODE39 \"ABC\"] "), std::string::npos) << p;
    EXPECT_NE(p.find("| [IMAGE 16x3] "), std::string::npos) << p;
    EXPECT_NE(p.find(" partial cut "), std::string::npos) << p;
}

}  // namespace
}  // namespace vprinter
