#!/usr/bin/env python3
"""Writes codepages.cpp: the upper halves (0x80..0xFF) of the code pages that
ESC t selects, as Unicode code points, and the twelve characters of each
international character set (ESC R).

A page comes from Python's own codec of the same name where there is one; a
byte the codec leaves undefined, or maps to a C1 control, becomes U+FFFD.
Page 1 has no codec: it is JIS X 0201 katakana in 0xA1..0xDF with the
printer's block, box and symbol characters around it, written out below. The
other pages without a codec come from a file of their own in codepages/,
which names its source (CodePageFromJdk.java writes those taken from one of
the JDK's charsets). Page 255 (user-defined characters, which this
printer does not draw) is all U+FFFD.

    python3 tools/vprinter/codepages.py > tools/vprinter/codepages.cpp
    clang-format -i tools/vprinter/codepages.cpp

(the second line lays it out as the committed file is: clang-format 14,
with the .clang-format beside this file).
"""
import codecs
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# (ESC t number, name, source): the source is a Python codec ("cp857"), a
# codec with the characters of ADDITIONS[name] in its undefined bytes
# ("cp857+euro"), "file:NAME" for a table in codepages/, "user" for page 255,
# or None for page 1 (katakana(), below).
PAGES = [
    (0, "PC437", "cp437"),
    (1, "Katakana", None),
    (2, "PC850", "cp850"),
    (3, "PC860", "cp860"),
    (4, "PC863", "cp863"),
    (5, "PC865", "cp865"),
    (6, "Hiragana", "file:hiragana.txt"),
    # 7 and 8 (one-pass printing Kanji characters) have no table here to take them from;
    # 9 and 10 are not defined.
    (11, "PC851", "file:pc851.txt"),
    (12, "PC853", "file:pc853.txt"),
    (13, "PC857", "cp857+euro"),
    (14, "PC737", "cp737"),
    (15, "ISO8859-7", "iso8859_7"),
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
    (41, "PC1098", "file:pc1098.txt"),  # written from the JDK's charset by CodePageFromJdk.java
    (42, "PC1118", "file:pc1118.txt"),
    (43, "PC1119", "file:pc1119.txt"),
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


# Additions to a codec's page: code page 857 as revised for the euro (its
# CCSID 9049) has the euro sign in 0xD5, which the first edition left undefined.
ADDITIONS = {"euro": {0xD5: 0x20AC}}


def from_file(name):
    """A page's file: '# ' comment lines, then 'BYTE CODEPOINT [name]' in hex."""
    table = [0xFFFD] * 128
    with open(os.path.join(HERE, "codepages", name), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            byte, cp = line.split()[:2]
            b = int(byte, 16)
            assert 0x80 <= b <= 0xFF and table[b - 0x80] == 0xFFFD, line
            table[b - 0x80] = int(cp, 16)
    return table


def upper_half(codec):
    if codec is None:
        return katakana()
    if codec == "user":
        return [0xFFFD] * 128
    if codec.startswith("file:"):
        return from_file(codec[5:])
    codec, _, addition = codec.partition("+")
    table = []
    for b in range(0x80, 0x100):
        text = bytes([b]).decode(codec, errors="replace")
        cp = ord(text) if len(text) == 1 else 0xFFFD
        # A C1 control (the ISO 8859 pages, PC720's gaps) prints nothing a
        # printer would: it is an undefined byte here, not a control in the text.
        table.append(0xFFFD if 0x80 <= cp <= 0x9F else cp)
    for b, cp in ADDITIONS.get(addition, {}).items():
        assert table[b - 0x80] == 0xFFFD
        table[b - 0x80] = cp
    return table


# The bytes an international character set (ESC R n) replaces, and its
# characters there, by n.
INTERNATIONAL_BYTES = "#$@[\\]^`{|}~"
INTERNATIONAL = [
    ("U.S.A.", "#$@[\\]^`{|}~"),
    ("France", "#$à°ç§^`éùè¨"),
    ("Germany", "#$§ÄÖÜ^`äöüß"),
    ("U.K.", "£$@[\\]^`{|}~"),
    ("Denmark I", "#$@ÆØÅ^`æøå~"),
    ("Sweden", "#¤ÉÄÖÅÜéäöåü"),
    ("Italy", "#$@°\\é^ùàòèì"),
    ("Spain I", "₧$@¡Ñ¿^`¨ñ}~"),
    ("Japan", "#$@[¥]^`{|}~"),
    ("Norway", "#¤ÉÆØÅÜéæøåü"),
    ("Denmark II", "#$ÉÆØÅÜéæøåü"),
    ("Spain II", "#$á¡Ñ¿é`íñóú"),
    ("Latin America", "#$á¡Ñ¿éüíñóú"),
    ("Korea", "#$@[₩]^`{|}~"),
    ("Slovenia/Croatia", "#$ŽŠĐĆČžšđćč"),
    ("China", "#¥@[\\]^`{|}~"),
    ("Vietnam", "#₫@[\\]^`{|}~"),
    ("Arabia", "#$@[\\]^`{|}~"),
]


def main():
    print("// Upper halves (0x80..0xFF) of the code pages ESC t selects, as Unicode code")
    print("// points; 0xFFFD where a page leaves a byte undefined. And the international")
    print("// character sets of ESC R. Written by codepages.py (beside this file) from")
    print("// Python's codecs and the tables in codepages/: edit those, not this.")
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
    print("namespace {")
    print("const InternationalSet SETS[] = {")
    for number, (name, chars) in enumerate(INTERNATIONAL):
        assert len(chars) == 12, name
        cps = ", ".join(f"0x{ord(c):04X}" for c in chars)
        print(f'    {{{number}, "{name}", {{{cps}}}}},')
    print("};")
    print("}  // namespace")
    print()
    bytes_ = ", ".join(f"0x{ord(c):02X}" for c in INTERNATIONAL_BYTES)
    print(f"const uint8_t INTERNATIONAL_BYTES[12] = {{{bytes_}}};")
    print()
    print("const InternationalSet *find_international_set(int number) {")
    print("    for (const InternationalSet &s : SETS)")
    print("        if (s.number == number) return &s;")
    print("    return nullptr;")
    print("}")
    print()
    print("}  // namespace vprinter")


if __name__ == "__main__":
    main()
