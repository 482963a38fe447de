// ESC/POS command builders for the printer's tests.
#pragma once

#include <string>

namespace vprinter::test {

using namespace std::string_literals;

// A 16-bit argument, low byte first.
inline std::string u16(int v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// GS ( letter pL pH args.
inline std::string gs_paren(char letter, const std::string &args) {
    return "\x1d("s + letter + u16(static_cast<int>(args.size())) + args;
}

// GS 8 L p1 p2 p3 p4 args: the graphics command for more than 64 KiB.
inline std::string gs8l(const std::string &args) {
    int n = static_cast<int>(args.size());
    return "\x1d"
           "8L" +
           u16(n & 0xFFFF) + u16(n >> 16) + args;
}

// GS ( k pL pH cn fn args: a two-dimensional symbol's function.
inline std::string symbol(int cn, int fn, const std::string &args) {
    return gs_paren('k', std::string{static_cast<char>(cn), static_cast<char>(fn)} + args);
}

// The settings, then store (fn 80) and print (fn 81).
inline std::string stored_symbol(int cn, const std::string &settings, const std::string &store) {
    return settings + symbol(cn, 80, store) + symbol(cn, 81, "0");
}

// GS k m n d...: a barcode with counted data (m 65..79).
inline std::string counted_barcode(int m, const std::string &data) {
    return "\x1dk"s + static_cast<char>(m) + static_cast<char>(data.size()) + data;
}

}  // namespace vprinter::test
