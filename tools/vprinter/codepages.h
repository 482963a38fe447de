// The character code pages ESC t selects, mapped to Unicode.
#pragma once

#include <string>

namespace vprinter {

struct CodePage {
    int number;             // the ESC t argument
    const char *name;       // e.g. "PC437"
    const char32_t *upper;  // code points of bytes 0x80..0xFF (0xFFFD: undefined)
};

// The page ESC t number selects, or nullptr for one this printer lacks.
const CodePage *find_code_page(int number);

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
