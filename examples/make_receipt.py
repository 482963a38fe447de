#!/usr/bin/env python3
"""Writes examples/receipt.escpos: a small shop receipt in ESC/POS.

A header in double size, items with prices, totals in emphasis, a logo as a
raster image (GS v 0), a QR code, a barcode and a cut.

    python3 examples/make_receipt.py [--columns N] [OUTPUT]

--columns sets the characters across the paper in the default font: 48
(the default) for 80 mm paper, 32 for 58 mm.
"""
import os
import sys

ESC, GS = b"\x1b", b"\x1d"
WIDTH = 48  # characters across the paper in the default font (80 mm; 32 on 58 mm)


def logo(width=96, height=48):
    """A monochrome drawing: a cup with steam in a rounded frame, as GS v 0."""
    rows = []
    for y in range(height):
        bits = []
        for x in range(width):
            edge = x in (0, 1, width - 2, width - 1) or y in (0, 1, height - 2, height - 1)
            corner = (x < 4 or x >= width - 4) and (y < 4 or y >= height - 4)
            cup = 30 <= x < 62 and 20 <= y < 40 and (x < 33 or x >= 59 or y >= 37)
            handle = 62 <= x < 70 and 24 <= y < 34 and (x >= 67 or y < 27 or y >= 31)
            saucer = 24 <= x < 68 and 41 <= y < 43
            steam = y in range(8, 17) and any(abs(x - (c + (1 if (y // 3) % 2 else -1))) < 2 for c in (38, 46, 54))
            bits.append((edge and not corner) or cup or handle or saucer or steam)
        row = bytearray()
        for i in range(0, width, 8):
            byte = 0
            for b in bits[i:i + 8]:
                byte = byte << 1 | (1 if b else 0)
            row.append(byte)
        rows.append(bytes(row))
    xb = width // 8
    return GS + b"v0\x00" + bytes([xb & 0xFF, xb >> 8, height & 0xFF, height >> 8]) + b"".join(rows)


def line(left, right):
    return (left + " " * (WIDTH - len(left) - len(right)) + right + "\n").encode("cp437")


def qr(data, module=6, level=b"M"):
    d = data.encode()
    n = len(d) + 3
    return (GS + b"(k\x04\x00\x31\x41\x32\x00"          # model 2
            + GS + b"(k\x03\x00\x31\x43" + bytes([module])
            + GS + b"(k\x03\x00\x31\x45" + bytes([ord(level)])
            + GS + b"(k" + bytes([n & 0xFF, n >> 8]) + b"\x31\x50\x30" + d
            + GS + b"(k\x03\x00\x31\x51\x30")


def receipt():
    items = [("Espresso", 2, 2.40), ("Croissant", 1, 2.10), ("Caf\u00e9 cr\u00e8me", 1, 3.20), ("Water 0.5 l", 3, 1.50)]
    out = bytearray(ESC + b"@" + ESC + b"t\x00")
    out += ESC + b"a\x01" + logo() + b"\n"
    out += GS + b"!\x11" + b"CORNER CAFE\n" + GS + b"!\x00"
    out += b"12 Harbour Street\nTel. 555 0142\n\n"
    out += ESC + b"a\x00" + line("Receipt 0042", "2024-05-17 09:41")
    out += b"-" * WIDTH + b"\n"
    total = 0.0
    for name, qty, price in items:
        total += qty * price
        out += line("%d x %s" % (qty, name), "%.2f" % (qty * price))
    out += b"-" * WIDTH + b"\n"
    out += ESC + b"E\x01" + line("TOTAL", "EUR %.2f" % total) + ESC + b"E\x00"
    out += line("  incl. VAT 10%", "%.2f" % (total / 11))
    out += line("Card", "%.2f" % total)
    out += b"\n" + ESC + b"a\x01" + ESC + b"-\x01" + b"Thank you!" + ESC + b"-\x00" + b"\n"
    out += GS + b"B\x01" + b" Loyalty: 3 of 10 stamps " + GS + b"B\x00" + b"\n\n"
    out += qr("https://corner-cafe.example/r/0042") + b"\n"
    out += GS + b"h\x50" + GS + b"w\x02" + GS + b"H\x02" + GS + b"kI\x0e{B" + b"R0042-240517" + b"\n"
    out += ESC + b"d\x03" + GS + b"V\x42\x00"
    return bytes(out)


def main():
    global WIDTH
    args = sys.argv[1:]
    if args[:1] == ["--columns"] and len(args) >= 2:
        WIDTH = int(args[1])
        args = args[2:]
    path = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "receipt.escpos")
    data = receipt()
    with open(path, "wb") as f:
        f.write(data)
    print("%s: %d bytes" % (path, len(data)))


if __name__ == "__main__":
    main()
