#!/usr/bin/env python3
"""Writes codepages.cpp: the upper halves (0x80..0xFF) of the code pages that
ESC t selects, as Unicode code points.

Every page but one comes from Python's own codec of the same name; a byte the
codec leaves undefined becomes U+FFFD. Page 1 has no codec: it is JIS X 0201
katakana in 0xA1..0xDF with the printer's block, box and symbol characters
around it, written out below. Page 255 (user-defined characters, which this
printer does not draw) is all U+FFFD.

    python3 tools/vprinter/codepages.py > tools/vprinter/codepages.cpp
"""
import codecs

# (ESC t number, name, Python codec or None)
PAGES = [
    (0, "PC437", "cp437"),
    (1, "Katakana", None),
    (2, "PC850", "cp850"),
    (3, "PC860", "cp860"),
    (4, "PC863", "cp863"),
    (5, "PC865", "cp865"),
    (16, "WPC1252", "cp1252"),
    (17, "PC866", "cp866"),
    (18, "PC852", "cp852"),
    (19, "PC858", "cp858"),
    (32, "PC720", "cp720"),
    (33, "WPC775", "cp775"),
    (34, "PC855", "cp855"),
    (35, "PC861", "cp861"),
    (36, "PC862", "cp862"),
    (37, "PC864", "cp864"),
    (38, "PC869", "cp869"),
    (39, "ISO8859-2", "iso8859_2"),
    (40, "ISO8859-15", "iso8859_15"),
    # 41 PC1098, 42 PC1118 and 43 PC1119 have no codec to take them from.
    (44, "PC1125", "cp1125"),
    (45, "WPC1250", "cp1250"),
    (46, "WPC1251", "cp1251"),
    (47, "WPC1253", "cp1253"),
    (48, "WPC1254", "cp1254"),
    (49, "WPC1255", "cp1255"),
    (50, "WPC1256", "cp1256"),
    (51, "WPC1257", "cp1257"),
    (52, "WPC1258", "cp1258"),
    (255, "user-defined", "user"),
]

KATAKANA_LOW = "▁▂▃▄▅▆▇█▏▎▍▌▋▊▉┼┴┬┤├▔─│▕┌┐└┘╭╮╰╯"  # 0x80..0x9F
KATAKANA_HIGH = "═╞╪╡◢◣◥◤♠♥♦♣●○╱╲╳円年月日時分秒〒市区町村人▓\u00a0"  # 0xE0..0xFF


def katakana():
    middle = "\u00a0" + "".join(chr(0xFF61 + i) for i in range(0xDF - 0xA1 + 1))  # 0xA0..0xDF
    table = [ord(c) for c in KATAKANA_LOW + middle + KATAKANA_HIGH]
    assert len(table) == 128
    return table


def upper_half(codec):
    if codec is None:
        return katakana()
    if codec == "user":
        return [0xFFFD] * 128
    table = []
    for b in range(0x80, 0x100):
        text = bytes([b]).decode(codec, errors="replace")
        table.append(ord(text) if len(text) == 1 else 0xFFFD)
    return table


def main():
    print("// Upper halves (0x80..0xFF) of the code pages ESC t selects, as Unicode code")
    print("// points; 0xFFFD where a page leaves a byte undefined. Written by")
    print("// codepages.py (beside this file) from Python's codecs: edit that, not this.")
    print('#include "codepages.h"')
    print()
    print("namespace vprinter {")
    print("namespace {")
    for number, name, codec in PAGES:
        print(f"const char32_t page_{number}[128] = {{")
        table = upper_half(codec)
        for row in range(0, 128, 8):
            print("    " + " ".join(f"0x{cp:04X}," for cp in table[row:row + 8]))
        print("};")
    print()
    print("const CodePage PAGES[] = {")
    for number, name, _ in PAGES:
        print(f'    {{{number}, "{name}", page_{number}}},')
    print("};")
    print()
    print("}  // namespace")
    print()
    print("const CodePage *find_code_page(int number) {")
    print("    for (const CodePage &p : PAGES)")
    print("        if (p.number == number) return &p;")
    print("    return nullptr;")
    print("}")
    print()
    print("}  // namespace vprinter")


if __name__ == "__main__":
    main()
