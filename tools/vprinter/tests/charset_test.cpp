// Character sets: every code page of ESC t and every international set of
// ESC R, printed and read back character by character. The pages are held
// against the C library's own converters where it has the page, and those
// taken from one of the JDK's charsets against that charset read afresh, so
// a table is checked against a second source and not against itself.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "decoder.h"
#include "render.h"

namespace vprinter {
namespace {

using namespace std::string_literals;

// The characters of a receipt's text lines, in order.
std::u32string printed_text(const Receipt &r) {
    std::string text;
    for (const Block &b : r.blocks)
        if (auto *line = std::get_if<TextLine>(&b))
            for (const Run &run : line->runs) text += run.text;
    return utf8_code_points(text);
}

std::u32string print(const std::string &bytes) {
    Decoder d;
    d.feed(bytes);
    return printed_text(d.take_pending());
}

// The upper half of one of the JDK's charsets, as jdk_upper_half.java reads
// it (U+FFFD where it maps nothing); empty when that reading fails.
const std::vector<char32_t> &jdk_upper_half(const std::string &charset) {
    static std::map<std::string, std::vector<char32_t>> read;
    auto it = read.find(charset);
    if (it != read.end()) return it->second;
    std::vector<char32_t> table;
    std::string command = std::string(VPRINTER_JAVA) + " " + VPRINTER_JDK_READER + " " + charset;
    if (FILE *p = popen(command.c_str(), "r")) {
        unsigned cp;
        while (table.size() < 129 && std::fscanf(p, "%x", &cp) == 1) table.push_back(cp);
        if (pclose(p) != 0) table.clear();
    }
    if (table.size() != 128) {
        ADD_FAILURE() << command << " did not give 128 code points";
        table.clear();
    }
    return read.emplace(charset, std::move(table)).first->second;
}

// The byte as the converter for charset reads it: the C library's, or the
// JDK's for "java:NAME". U+FFFD where it has none (or a C1 control, which a
// printer does not print).
char32_t reference(const char *charset, uint8_t byte) {
    char32_t cp = 0xFFFD;
    if (std::strncmp(charset, "java:", 5) == 0) {
        const std::vector<char32_t> &table = jdk_upper_half(charset + 5);
        if (!table.empty() && byte >= 0x80) cp = table[byte - 0x80];
    } else {
        iconv_t cd = iconv_open("UTF-32LE", charset);
        if (cd == reinterpret_cast<iconv_t>(-1)) ADD_FAILURE() << "no converter for " << charset;
        char in[1] = {static_cast<char>(byte)};
        unsigned char out[8] = {};
        char *ip = in, *op = reinterpret_cast<char *>(out);
        size_t il = 1, ol = sizeof out;
        size_t rc = iconv(cd, &ip, &il, &op, &ol);
        if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &op, &ol);  // a letter held for a mark
        iconv_close(cd);
        if (rc != static_cast<size_t>(-1) && sizeof out - ol == 4)
            cp = out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
    }
    return cp >= 0x80 && cp <= 0x9F ? 0xFFFD : cp;
}

// The upper half of page n, one line of 128 characters.
std::string upper_half_of(int page) {
    std::string bytes = "\x1bt"s + static_cast<char>(page);
    for (int b = 0x80; b <= 0xFF; b++) bytes += static_cast<char>(b);
    return bytes;
}

struct PageCase {
    int number;
    const char *name;
    const char *charset;  // the C library's name for it, or "java:" and the JDK's
    // Where the printer's page knowingly differs from the converter: byte, code point.
    std::vector<std::pair<uint8_t, char32_t>> differences = {};
};

class CodePages : public testing::TestWithParam<PageCase> {};

TEST_P(CodePages, UpperHalfReadsBackAsThePublishedTable) {
    const PageCase &c = GetParam();
    Decoder d;
    d.feed(upper_half_of(c.number));
    std::u32string got = printed_text(d.take_pending());
    std::vector<std::string> events = d.take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "ESC t "s + c.name);
    ASSERT_EQ(got.size(), 128u);
    for (int b = 0x80; b <= 0xFF; b++) {
        char32_t want = reference(c.charset, static_cast<uint8_t>(b));
        for (auto [byte, cp] : c.differences)
            if (byte == b) want = cp;
        EXPECT_EQ(static_cast<uint32_t>(got[b - 0x80]), static_cast<uint32_t>(want))
            << c.name << " byte " << std::hex << b;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPageWithAConverter, CodePages,
    testing::Values(PageCase{0, "PC437", "IBM437"}, PageCase{2, "PC850", "IBM850"}, PageCase{3, "PC860", "IBM860"},
                    PageCase{4, "PC863", "IBM863"}, PageCase{5, "PC865", "IBM865"}, PageCase{11, "PC851", "IBM851"},
                    PageCase{13, "PC857", "IBM857", {{0xD5, 0x20AC}}},  // the euro edition
                    PageCase{14, "PC737", "CP737"}, PageCase{15, "ISO8859-7", "ISO-8859-7"},
                    PageCase{16, "WPC1252", "CP1252"}, PageCase{17, "PC866", "IBM866"}, PageCase{18, "PC852", "IBM852"},
                    PageCase{19, "PC858", "IBM858"}, PageCase{33, "WPC775", "CP775"}, PageCase{34, "PC855", "IBM855"},
                    PageCase{35, "PC861", "IBM861"}, PageCase{36, "PC862", "IBM862"}, PageCase{37, "PC864", "IBM864"},
                    PageCase{38, "PC869", "IBM869"}, PageCase{39, "ISO8859-2", "ISO-8859-2"},
                    PageCase{40, "ISO8859-15", "ISO-8859-15"}, PageCase{41, "PC1098", "java:x-IBM1098"},
                    PageCase{42, "PC1118", "CP774"}, PageCase{43, "PC1119", "CP772"}, PageCase{44, "PC1125", "CP1125"},
                    PageCase{45, "WPC1250", "CP1250"}, PageCase{46, "WPC1251", "CP1251"},
                    PageCase{47, "WPC1253", "CP1253"}, PageCase{48, "WPC1254", "CP1254"},
                    PageCase{49, "WPC1255", "CP1255"}, PageCase{50, "WPC1256", "CP1256"},
                    PageCase{51, "WPC1257", "CP1257"}, PageCase{52, "WPC1258", "CP1258"}),
    [](const auto &info) { return std::string("page_") + std::to_string(info.param.number); });

// The pages the C library has no converter for, at the characters that tell
// them apart; their tables come from files of their own.
TEST(CodePagesWithoutAConverter, PrintTheirOwnCharacters) {
    struct {
        int page;
        std::string bytes;
        const char32_t *printed;
    } cases[] = {
        {1, "\xb1\xdd\xdf\x80\xfd", U"\uFF71\uFF9D\uFF9F\u2581\u4EBA"},            // katakana a, n, semi-voiced mark
        {6, "\xa6\xb1\xdd\xde\xa1\x80", U"\u3092\u3042\u3093\u309B\u3002\u2581"},  // wo, a, n, voiced mark
        {12, "\x98\xa6\xa7\x9f\xd5\xf2", U"\u0130\u011E\u011F\u0135\u0131\u2113"},
        {32, "\x82\x80\x9d\xe3", U"\u00E9\uFFFD\u0625\u0639"},  // PC720: its gaps stay undefined
        {255, "\x80\xff", U"\uFFFD\uFFFD"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(print("\x1bt"s + static_cast<char>(c.page) + c.bytes + "\n"), c.printed) << "page " << c.page;
    }
}

// A page this printer does not have is refused and the one in force is kept.
TEST(CodePagesWithoutAConverter, MissingPagesAreLoggedAndKeepThePage) {
    for (int page : {7, 8, 9, 10, 20, 53, 254}) {
        Decoder d;
        d.feed("\x1bt\x0b\x1bt"s + static_cast<char>(page) + "\xa4\n");
        std::vector<std::string> events = d.take_events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[1],
                  "unknown ESC t " + std::to_string(page) + " (code page not available, kept PC851) skipped 3 bytes");
        EXPECT_EQ(printed_text(d.take_pending()), U"\u0391");  // PC851's alpha
    }
}

// The twelve bytes each international set replaces, in two pages: a set
// applies whatever the page.
TEST(InternationalSets, ReplaceTheirTwelveCharactersInEveryPage) {
    const char32_t *const sets[] = {
        U"#$@[\\]^`{|}~", U"#$à°ç§^`éùè¨", U"#$§ÄÖÜ^`äöüß", U"£$@[\\]^`{|}~", U"#$@ÆØÅ^`æøå~",  U"#¤ÉÄÖÅÜéäöåü",
        U"#$@°\\é^ùàòèì", U"₧$@¡Ñ¿^`¨ñ}~", U"#$@[¥]^`{|}~", U"#¤ÉÆØÅÜéæøåü",  U"#$ÉÆØÅÜéæøåü",  U"#$á¡Ñ¿é`íñóú",
        U"#$á¡Ñ¿éüíñóú",  U"#$@[₩]^`{|}~", U"#$ŽŠĐĆČžšđćč", U"#¥@[\\]^`{|}~", U"#₫@[\\]^`{|}~", U"#$@[\\]^`{|}~",
    };
    const std::string twelve = "#$@[\\]^`{|}~";
    for (int n = 0; n < 18; n++)
        for (int page : {0, 17}) {
            std::string bytes = "\x1bt"s + static_cast<char>(page) + "\x1bR" + static_cast<char>(n) + "A" + twelve +
                                "z\xe0\n";
            std::u32string want = U"A"s + sets[n] + U"z" + (page == 0 ? U"\u03B1" : U"\u0440");
            EXPECT_EQ(print(bytes), want) << "set " << n << " page " << page;
        }
}

TEST(InternationalSets, OutOfRangeIsRefusedAndInitialiseRestoresUsa) {
    Decoder d;
    d.feed("\x1bR\x02\x1bR\x12[\n\x1b@[\n"s);
    std::vector<std::string> events = d.take_events();
    EXPECT_EQ(events[0], "ESC R Germany");
    EXPECT_EQ(events[1], "unknown ESC R 18 (no such international character set, kept Germany) skipped 3 bytes");
    EXPECT_EQ(printed_text(d.take_pending()), U"Ä[");
}

// The text view shows what the page printed: Greek from PC851, Cyrillic and
// Lithuanian from PC1119.
TEST(CodePageTextView, ShowsTheDecodedCharacters) {
    Decoder d;
    d.feed("\x1bt\x0b\xa4\xa5\xa6 \xd6\xd7\xd8\n\x1bt\x2b\x80\xb5\xd0\n"s);
    std::ostringstream text;
    render_text(d.take_pending(), text, false);
    EXPECT_NE(text.str().find("| ΑΒΓ αβγ "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("| АĄą "), std::string::npos) << text.str();
}

}  // namespace
}  // namespace vprinter
