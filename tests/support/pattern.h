// Test data for transfers: bytes in which a lost, added, changed or
// reordered byte shows. Every fifth byte is one a line discipline or a
// protocol treats specially (NUL, LF, CR, XON, XOFF, DEL, 0xFF, ESC); the
// others run through every value. A seed gives another sequence, so that two
// jobs in one test are told apart.
#ifndef VORN_TESTS_SUPPORT_PATTERN_H
#define VORN_TESTS_SUPPORT_PATTERN_H

#include <cstddef>
#include <string>

namespace vorn::testsupport {

inline std::string pattern(size_t length, unsigned seed = 0) {
    static const unsigned char specials[] = {0x00, 0x0a, 0x0d, 0x11, 0x13, 0x7f, 0xff, 0x1b};
    std::string s(length, '\0');
    for (size_t i = 0; i < length; i++)
        s[i] = char(i % 5 == 0 ? specials[(i / 5 + seed) % sizeof specials] : (i * 31 + seed * 7) & 0xff);
    return s;
}

} // namespace vorn::testsupport

#endif
