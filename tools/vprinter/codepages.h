// The character code pages ESC t selects and the international character
// sets ESC R selects, mapped to Unicode.
#pragma once

#include <cstdint>
#include <string>

namespace vprinter {

struct CodePage {
    int number;             // the ESC t argument
    const char *name;       // e.g. "PC437"
    const char32_t *upper;  // code points of bytes 0x80..0xFF (0xFFFD: undefined)
};

// The page ESC t number selects, or nullptr for one this printer lacks.
const CodePage *find_code_page(int number);

// An international character set: the characters it prints for the twelve
// bytes of INTERNATIONAL_BYTES (# $ @ [ \ ] ^ ` { | } ~), in every code page.
struct InternationalSet {
    int number;        // the ESC R argument
    const char *name;  // e.g. "Germany"
    char32_t chars[12];
};
extern const uint8_t INTERNATIONAL_BYTES[12];

// The set ESC R number selects, or nullptr when there is none.
const InternationalSet *find_international_set(int number);

// Appends code point cp to out as UTF-8.
inline void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace vprinter
