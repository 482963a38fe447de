#!/usr/bin/env python3
"""The printer as clients other than the library see it, against the
program itself:

    clients_test.py VPRINTER MAKE_RECEIPT

A receipt from the example generator set to 32 columns, printed on a
--paper 58 printer, fills the paper from edge to edge, each of its lines on
one line; the same job on 80 mm paper leaves a third of it blank. The live
view serves the picture as wide as the paper. What a client asks before it
prints is answered over the network as on the port.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_printer import WAIT, LivePrinter, recv_exactly, wait_for  # noqa: E402

PROGRAM = MAKE_RECEIPT = None


def png_dots(data):
    """A 1-bit grayscale PNG as (width, rows of booleans, True black)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (1, 0), (depth, colour)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows = zlib.decompress(idat), (width + 7) // 8, []
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        assert line[0] == 0, "filtered row"  # the printer writes rows unfiltered
        rows.append([not (line[1 + x // 8] >> (7 - x % 8)) & 1 for x in range(width)])
    return width, rows


def left_aligned_reach(rows):
    """The rightmost black dot of the rows that have ink at the left edge: the
    lines printed from the paper's start (rules, items and prices)."""
    return max(max(x for x, black in enumerate(row) if black) for row in rows if any(row[:3]))


def printed_one(printer):
    """Waits until the live view has receipt 1: its picture and text are written then."""
    return wait_for(lambda: json.loads(printer.request("/api/status").body)["receipts"] >= 1)


def job(columns):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "receipt.escpos")
        subprocess.run([sys.executable, MAKE_RECEIPT, "--columns", str(columns), path], check=True,
                       stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            return f.read()


class Paper(unittest.TestCase):
    def printed(self, paper, data):
        """The receipt's log line, picture (from the live view) and text on a --paper printer."""
        printer = LivePrinter(PROGRAM, "--http", "0", "--paper", paper)
        self.addCleanup(printer.close)
        printer.send(data)
        self.assertTrue(printed_one(printer), printer.log())
        line = next(e for e in printer.log() if e.startswith("receipt 1 "))
        picture = printer.request("/receipts/001.png")
        self.assertEqual(picture.status, 200)
        text = printer.read("receipt-001.txt")
        self.assertEqual(printer.stop(), 0, printer.stderr())
        return line, png_dots(picture.body), text

    def test_58_mm_receipt_of_32_columns_fills_its_paper(self):
        line, (width, rows), text = self.printed("58", job(32))
        self.assertIn(" size=384x", line)
        self.assertEqual(width, 384)
        self.assertGreaterEqual(left_aligned_reach(rows), 381)  # the rules and prices reach the right edge
        rows_of_text = [row.rstrip(" |") for row in text.splitlines()]
        self.assertIn("| Receipt 0042    2024-05-17 09:41", rows_of_text)  # one line, not wrapped
        self.assertIn("| " + "-" * 32, rows_of_text)

    def test_the_same_job_on_80_mm_paper_leaves_its_right_third_blank(self):  # what the test tells apart
        line, (width, rows), _ = self.printed("80", job(32))
        self.assertEqual(width, 576)
        self.assertLess(left_aligned_reach(rows), 390)

    def test_a_paper_or_encoding_the_printer_does_not_have_is_a_usage_error(self):
        for option in [["--paper", "76"], ["--kanji", "euc-jp"], ["--kanji"]]:
            r = subprocess.run([PROGRAM, "--dir", tempfile.gettempdir(), *option], capture_output=True)
            self.assertEqual(r.returncode, 2, option)
            self.assertIn(b"--paper 58|80", r.stderr)


class Kanji(unittest.TestCase):
    def test_each_encoding_prints_its_text(self):
        for encoding, codec, setup, text in [("shift-jis", "shift_jis", b"\x1cC1", "領収書 テスト"),
                                             ("gb18030", "gb18030", b"", "收据 测试"),
                                             ("big5", "big5", b"", "收據 測試"),
                                             ("ks-c-5601", "euc_kr", b"", "영수증 시험")]:
            printer = LivePrinter(PROGRAM, "--http", "0", "--kanji", encoding)
            self.addCleanup(printer.close)
            printer.send(setup + b"\x1c&" + text.encode(codec) + b"\n\x1dV\x00")
            self.assertTrue(printed_one(printer), printer.log())
            self.assertIn("| " + text + " ", printer.read("receipt-001.txt"), encoding)
            self.assertEqual(printer.stop(), 0, printer.stderr())


class AnswersOverTcp(unittest.TestCase):
    """Each request a client waits for, over a raw TCP connection, and the
    answer on that connection: none of it goes to the pty."""

    REQUESTS = [
        (b"\x1dI\x43", b"_VP-58\x00"),
        (b"\x1dI\x02", b"\x02"),
        (b"\x1d(E\x03\x00\x01IN", b"\x37\x20\x00"),
        (b"\x1d(E\x02\x00\x04\x01", b"\x37\x21" + b"0" * 8 + b"\x00"),
        (b"\x1d(H\x06\x00\x30\x30" b"0815", b"\x37\x22" b"0815\x00"),
        (b"\x1d(L\x02\x00\x30\x30", b"\x37\x30" b"2097152\x00"),
        (b"\x1d(L\x04\x00\x30\x40KC", b"\x37\x72\x40\x00"),
        (b"\x1d(L\x04\x00\x30\x50KC", b"\x37\x73\x40\x00"),
        (b"\x1d(k\x07\x00\x31\x50\x30" b"TCP!" b"\x1d(k\x03\x00\x31\x52\x30", b"\x37\x36" b"63\x1f" b"63\x1f" b"0\x00"),
        (b"\x1d(k\x03\x00\x30\x52\x30", b"\x37\x36" b"0\x1f" b"0\x1f" b"1\x00"),  # no PDF417 stored
    ]

    def test_each_request_is_answered_on_the_connection(self):
        printer = LivePrinter(PROGRAM, "--http", "0", "--tcp", "0", "--paper", "58")
        self.addCleanup(printer.close)
        with socket.create_connection(printer.tcp_address(), timeout=WAIT) as s:
            for request, answer in self.REQUESTS:
                s.sendall(request)
                self.assertEqual(recv_exactly(s, len(answer)), answer, request)
        self.assertEqual(printer.receive(1, seconds=0.2), b"")  # nothing on the pty
        self.assertEqual(printer.stop(), 0, printer.stderr())


if __name__ == "__main__":
    PROGRAM, MAKE_RECEIPT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
