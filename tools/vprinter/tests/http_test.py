#!/usr/bin/env python3
"""The virtual printer's live view over HTTP, against the program itself:

    http_test.py VPRINTER

A control line posted to the view must change what the printer answers on
its port; receipts are served once written and nothing else of the
directory is; event streams follow the state and end when the printer stops.
"""
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_printer import WAIT, LivePrinter, recv_exactly, wait_for  # noqa: E402

PROGRAM = None
READY = {"state": "ready", "paper": "ok", "cover": "closed", "offline": False, "silent": False, "receipts": 0}
READY_BYTES = {1: b"\x12", 2: b"\x12", 4: b"\x12"}


class Live(unittest.TestCase):
    def setUp(self):
        self.printer = self.start()

    def start(self):
        """A printer that must stop cleanly at the test's end (a sanitizer's report fails it)."""
        printer = LivePrinter(PROGRAM, "--http", "0")
        self.addCleanup(printer.close)
        self.addCleanup(lambda: self.assertEqual(printer.stop(), 0, printer.stderr()))
        return printer

    def status(self):
        r = self.printer.request("/api/status")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "application/json")
        return json.loads(r.body)

    def raw_get(self, path, host_header=None):
        """GET of a path exactly as written, without a client's normalising;
        with the given Host header ("" for none) instead of the usual one."""
        host, port = re.match(r"http://([\d.]+):(\d+)/", self.printer.url).groups()
        c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
        try:
            c.putrequest("GET", path, skip_host=host_header is not None)
            if host_header:
                c.putheader("Host", host_header)
            c.endheaders()
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()


class Control(Live):
    # line, the status it gives, the DLE EOT answers it gives (None: silence)
    CASES = [
        ("paper out", {"state": "offline", "paper": "out"}, {1: b"\x1a", 2: b"\x32", 4: b"\x7e"}),
        ("paper near", {"paper": "near"}, {1: b"\x12", 4: b"\x1e"}),
        ("paper ok", {}, READY_BYTES),
        ("cover open", {"state": "offline", "cover": "open"}, {1: b"\x1a", 2: b"\x16", 4: b"\x12"}),
        ("cover closed", {}, READY_BYTES),
        ("offline on", {"state": "offline", "offline": True}, {1: b"\x1a", 2: b"\x12"}),
        ("offline off", {}, READY_BYTES),
        ("silent on", {"state": "silent", "silent": True}, {1: None, 4: None}),
        ("silent off", {}, READY_BYTES),
        ("paper out\r\n", {"state": "offline", "paper": "out"}, {4: b"\x7e"}),  # a line as a terminal sends it
    ]

    def test_each_line_changes_status_and_the_printers_answer(self):
        for line, changed, answers in self.CASES:
            with self.subTest(line=line):
                printer = self.start()
                r = printer.control(line)
                self.assertEqual((r.status, r.body), (204, b""))
                self.assertEqual(json.loads(printer.request("/api/status").body), {**READY, **changed})
                for n, byte in answers.items():
                    if byte is None:
                        self.assertEqual(self.silent(printer, n), b"", "DLE EOT %d" % n)
                    else:
                        self.assertEqual(printer.status_byte(n), byte, "DLE EOT %d" % n)
                self.assertIn("control " + line.strip(), printer.log())

    @staticmethod
    def silent(printer, n):
        printer.send(bytes([0x10, 0x04, n]))
        wait_for(lambda: any(l.startswith("silent not-answered") for l in printer.log()))
        return printer.receive(1, seconds=0.2)

    BAD = [
        (b"bogus", "unknown control line"),
        (b"paper", "unknown control line"),
        (b"PAPER OUT", "unknown control line"),
        (b"paper  out", "unknown control line"),
        (b"", "empty control line"),
        (b"\r\n", "empty control line"),
        (b"paper out\npaper ok", "one control line"),
        (b"paper\x00out", "unknown control line"),
    ]

    def test_a_line_it_does_not_know_is_400_with_the_reason_and_changes_nothing(self):
        for body, reason in self.BAD:
            with self.subTest(body=body):
                r = self.printer.control(body)
                self.assertEqual(r.status, 400)
                self.assertIn(reason, r.body.decode("utf-8", "replace"))
        self.assertEqual(self.status(), READY)
        self.assertEqual(self.printer.status_byte(4), b"\x12")

    def test_an_oversized_body_is_refused_unread(self):
        r = self.printer.control(b"paper out" + b" " * 100000)
        self.assertEqual(r.status, 413)
        self.assertEqual(self.status(), READY)

    def test_control_from_another_sites_page_is_refused(self):
        other = self.printer.request("/api/control", "POST", b"paper out", {"Origin": "http://example.invalid"})
        self.assertEqual(other.status, 403)
        self.assertEqual(self.status(), READY)
        own = self.printer.request("/api/control", "POST", b"paper out", {"Origin": self.printer.url.rstrip("/")})
        self.assertEqual(own.status, 204)
        self.assertEqual(self.status()["paper"], "out")

    def test_the_fifo_and_the_view_are_one_printer(self):
        with open(self.printer.path("control"), "w") as f:
            f.write("cover open\nno such word\n")
        self.assertTrue(wait_for(lambda: self.status()["cover"] == "open"))
        self.assertTrue(wait_for(lambda: "no such word" in self.printer.stderr()))
        self.assertIn("unknown control line \"no such word\"", self.printer.stderr())
        self.assertIn("control-error unknown: no such word", self.printer.log())


class Receipts(Live):
    def test_receipts_are_served_once_written_and_the_page_lists_them_newest_first(self):
        self.assertEqual(self.printer.request("/receipts/001.png").status, 404)
        self.assertEqual(self.printer.print_receipt("First"), 1)
        self.assertEqual(self.printer.print_receipt("Second"), 2)
        png = self.printer.request("/receipts/002.png")
        self.assertEqual(png.status, 200)
        self.assertEqual(png.headers["Content-Type"], "image/png")
        with open(self.printer.path("receipt-002.png"), "rb") as f:
            self.assertEqual(png.body, f.read())
        text = self.printer.request("/receipts/001.txt")
        self.assertEqual(text.status, 200)
        self.assertTrue(text.headers["Content-Type"].startswith("text/plain"))
        self.assertIn("First", text.body.decode())
        self.assertNotIn("\x1b", text.body.decode())
        self.assertEqual(self.status()["receipts"], 2)

        page = self.printer.request("/")
        self.assertEqual(page.status, 200)
        html = page.body.decode()
        self.assertEqual(re.findall(r'<img class="receipt" src="(/receipts/\d+\.png)"', html),
                         ["/receipts/002.png", "/receipts/001.png"])
        self.assertIn('id="status"', html)
        for line in ["offline on", "offline off", "paper out", "paper near", "paper ok", "cover open",
                     "cover closed", "silent on", "silent off"]:
            self.assertIn('data-line="%s"' % line, html)

    def test_nothing_but_written_receipts_is_served(self):
        self.printer.print_receipt("Only")
        secret = self.printer.read("events.log")
        for path in ["/receipts/002.png", "/receipts/000.png", "/receipts/1.png", "/receipts/0001.png",
                     "/receipts/001.PNG", "/receipts/001.bin", "/receipts/001.png.tmp", "/receipts/",
                     "/receipts/999999999.png", "/receipts/99999999999999999999.png",
                     "/receipts/../events.log", "/receipts/..%2fevents.log", "/receipts/%2e%2e/pty",
                     "/../events.log", "/events.log", "/pty", "/receipts/001.png/../../events.log",
                     "/receipts/..%2f..%2f..%2fetc%2fpasswd", "//etc/passwd", "/receipt-001.png"]:
            with self.subTest(path=path):
                status, body = self.raw_get(path)
                self.assertIn(status, (400, 404))
                self.assertNotIn(b"ready pty=", body)
                self.assertNotIn(secret.encode()[:40], body)
        self.assertEqual(self.raw_get("/receipts/001.png")[0], 200)

    def test_only_requests_addressed_to_the_server_by_its_own_name_are_answered(self):
        self.printer.print_receipt("Private")
        port = self.printer.url.split(":")[2].rstrip("/")
        for host, status in [("127.0.0.1:" + port, 200), ("localhost:" + port, 200),
                             ("attacker.example:" + port, 403), ("localhost.attacker.example:" + port, 403),
                             ("127.0.0.1", 403), ("127.0.0.1:1", 403), ("", 403)]:
            for path in ["/", "/receipts/001.txt", "/api/status"]:
                with self.subTest(host=host, path=path):
                    got, body = self.raw_get(path, host_header=host)
                    self.assertEqual(got, status)
                    if status == 403:
                        self.assertNotIn(b"Private", body)
                        self.assertNotIn(b"receipts", body)


class Events(Live):
    def open_stream(self):
        host, port = re.match(r"http://([\d.]+):(\d+)/", self.printer.url).groups()
        s = socket.create_connection((host, int(port)), timeout=WAIT)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (host.encode(), port.encode()))
        self.addCleanup(s.close)
        return s

    def next_status(self, s, buffer):
        """The next status event's JSON from the stream."""
        while True:
            m = re.search(rb"event: status\ndata: (\{[^\n]*\})\n\n", buffer[0])
            if m:
                buffer[0] = buffer[0][m.end():]
                return json.loads(m.group(1))
            chunk = s.recv(4096)
            if not chunk:
                raise AssertionError("the stream ended")
            buffer[0] += chunk

    def test_a_stream_tells_each_change_and_each_receipt(self):
        s, buffer = self.open_stream(), [b""]
        self.assertEqual(self.next_status(s, buffer), READY)
        self.assertEqual(self.printer.control("paper near").status, 204)
        self.assertEqual(self.next_status(s, buffer)["paper"], "near")
        self.printer.print_receipt("Hello")
        self.assertEqual(self.next_status(s, buffer)["receipts"], 1)

    def test_streams_are_bounded_and_end_when_the_printer_stops(self):
        streams = [self.open_stream() for _ in range(8)]
        for s in streams:
            self.assertEqual(self.next_status(s, [b""]), READY)
        self.assertEqual(self.stream_status(), 503)
        self.assertEqual(self.printer.request("/api/status").status, 200)  # the rest still served

        # At once, not at the streams' next heartbeat.
        started = time.monotonic()
        self.assertEqual(self.printer.stop(seconds=5), 0)
        self.assertLess(time.monotonic() - started, 1.5)
        for s in streams:
            s.settimeout(WAIT)
            while s.recv(4096):  # each one ends
                pass
        self.assertFalse(os.path.exists(self.printer.path("http")))
        self.assertFalse(os.path.exists(self.printer.path("ready")))
        self.assertEqual(self.printer.log()[-1], "stopped")

    def test_stalled_clients_do_not_hold_up_the_printer(self):
        # Every server thread busy: streams nobody reads, connections that say nothing.
        streams = [self.open_stream() for _ in range(8)]
        host, port = re.match(r"http://([\d.]+):(\d+)/", self.printer.url).groups()
        silent = [socket.create_connection((host, int(port)), timeout=WAIT) for _ in range(24)]
        for s in silent:
            self.addCleanup(s.close)
        with open(self.printer.path("control"), "w") as f:
            f.write("paper out\n")
        self.assertTrue(wait_for(lambda: self.printer.status_byte(4) == b"\x7e"))
        self.assertEqual(self.printer.print_receipt("Still printing"), 1)
        # and the view serves again once the silent ones are dropped.
        self.assertEqual(self.status()["receipts"], 1)
        buffer = [b""]
        while self.next_status(streams[0], buffer)["receipts"] != 1:  # the stalled stream catches up
            pass

    def test_a_closed_page_frees_its_stream(self):
        streams = [self.open_stream() for _ in range(8)]
        for s in streams:
            self.next_status(s, [b""])
            s.close()
        # A stream finds its page gone at its next writes, the idle ones included.
        self.assertTrue(wait_for(lambda: self.stream_status() == 200, seconds=15))

    def stream_status(self):
        """The status of one more event stream, which is closed at once."""
        host, port = re.match(r"http://([\d.]+):(\d+)/", self.printer.url).groups()
        with socket.create_connection((host, int(port)), timeout=WAIT) as s:
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (host.encode(), port.encode()))
            head = b""
            while len(head) < 12:
                chunk = s.recv(12 - len(head))
                if not chunk:
                    break
                head += chunk
            return int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else None


class Hostile(Live):
    """Clients that push: slow, idle, with bodies that are too long, with
    heads that are too large. The view stays answering and the printer stops
    whatever they do."""

    def connect(self):
        s = self.printer.connect()
        self.addCleanup(s.close)
        return s

    @staticmethod
    def answer(s):
        """All the server sends until it closes (bounded by WAIT per read)."""
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return got
            if not chunk:
                return got
            got += chunk

    def trickler(self, s, stop):
        """A head sent a byte every 0.25 s until stop is set or the server closes."""
        t = self.printer.trickle(s, stop, 0.25)
        self.addCleanup(t.join)
        self.addCleanup(stop.set)

    def test_the_printer_stops_whatever_clients_do(self):
        stop = threading.Event()
        trickling = [self.connect() for _ in range(16)]
        for s in trickling:
            self.trickler(s, stop)
        idle = [self.connect() for _ in range(50)]
        unread = self.connect()  # an event stream nobody reads
        unread.sendall(b"GET /api/events HTTP/1.1\r\n" + self.printer.host_line() + b"\r\n")
        posting = self.connect()  # a control line whose body never comes
        posting.sendall(b"POST /api/control HTTP/1.1\r\n" + self.printer.host_line() +
                        b"Content-Length: 9\r\n\r\npaper")
        time.sleep(0.5)
        # The tricklers would go on for 50 s; the printer ends long before.
        self.assertEqual(self.printer.stop(seconds=5), 0, self.printer.stderr())
        self.assertFalse(os.path.exists(self.printer.path("ready")))
        self.assertEqual(self.printer.log()[-1], "stopped")
        for s in trickling + idle + [unread, posting]:
            s.settimeout(WAIT)
            self.answer(s)  # each connection is closed, not left open

    def test_a_request_must_come_whole_within_its_time(self):
        stop = threading.Event()
        slow, idle = self.connect(), self.connect()
        self.trickler(slow, stop)
        for s in (slow, idle):  # closed while the trickle goes on, long before it would end
            got = self.answer(s)
            self.assertTrue(got == b"" or got.startswith(b"HTTP/1.1 408 "), got)
        self.assertEqual(self.status(), READY)

    def test_the_status_is_answered_while_hundreds_of_connections_sit_idle(self):
        idle = [self.connect() for _ in range(500)]
        for _ in range(5):
            self.assertEqual(self.status(), READY)
        self.assertEqual(len(idle), 500)

    def test_beyond_the_bound_the_longest_waiting_connections_are_closed(self):
        idle = [self.connect() for _ in range(800)]  # 768 may wait
        self.assertEqual(self.status(), READY)
        # The first ones closed unanswered at once; the others answered 408 at their time.
        self.assertEqual([self.answer(s) for s in idle[:32]], [b""] * 32)
        self.assertTrue(self.answer(idle[-1]).startswith(b"HTTP/1.1 408 "))

    def test_a_body_it_will_not_take_is_refused_before_it_is_sent(self):
        # Each head is sent alone: the answer must come without any body.
        heads = [
            ("no length", b"POST /api/control HTTP/1.1\r\n%s\r\n"),
            ("chunked", b"POST /api/control HTTP/1.1\r\n%sTransfer-Encoding: chunked\r\n\r\n"),
            ("chunked with a length", b"POST /api/control HTTP/1.1\r\n%sTransfer-Encoding: chunked\r\n"
                                      b"Content-Length: 9\r\n\r\n"),
            ("one byte over", b"POST /api/control HTTP/1.1\r\n%sContent-Length: 257\r\n\r\n"),
            ("6 GB asking to continue", b"POST /api/control HTTP/1.1\r\n%sContent-Length: 6000000000\r\n"
                                        b"Expect: 100-continue\r\n\r\n"),
        ]
        for what, head in heads:
            with self.subTest(what):
                s = self.connect()
                s.sendall(head % self.printer.host_line())
                got = self.answer(s)
                self.assertTrue(got.startswith(b"HTTP/1.1 413 "), got)
                self.assertIn(b"\r\nConnection: close\r\n", got)
                self.assertNotIn(b"100 Continue", got)
        self.assertEqual(self.status(), READY)

    def test_an_answer_never_repeats_the_body(self):
        for body in [b"<script>alert(1)</script>", b"paper out <b>now</b>", b"x" * 256]:
            with self.subTest(body=body[:20]):
                r = self.printer.control(body)
                self.assertEqual(r.status, 400)
                self.assertNotIn(body[:12], r.body)

    def test_heads_are_bounded(self):
        def send(extra):
            s = self.connect()
            s.sendall(b"GET /api/status HTTP/1.1\r\n" + self.printer.host_line() + extra + b"\r\n")
            return self.answer(s)[:12]
        sixty_three = b"".join(b"X-%d: y\r\n" % i for i in range(63))  # with Host, 64 lines
        self.assertEqual(send(sixty_three), b"HTTP/1.1 200")
        self.assertEqual(send(sixty_three + b"X-more: y\r\n"), b"HTTP/1.1 431")
        self.assertEqual(send(b"X-big: " + b"y" * 8000 + b"\r\n"), b"HTTP/1.1 200")
        self.assertEqual(send(b"X-big: " + b"y" * 8200 + b"\r\n"), b"HTTP/1.1 431")
        # A head near its limit and its body in two pieces, the first past
        # 8 KiB: the whole request is read and answered.
        s = self.connect()
        head = b"POST /api/control HTTP/1.1\r\n" + self.printer.host_line() + b"Content-Length: 200\r\n"
        head += b"X-big: " + b"y" * (8190 - len(head) - 11) + b"\r\n\r\n"
        self.assertEqual(len(head), 8190)
        s.sendall(head + b"x" * 100)
        time.sleep(0.3)  # the view reads the first piece alone
        s.sendall(b"x" * 100)
        got = self.answer(s)
        self.assertTrue(got.startswith(b"HTTP/1.1 400 ") and b"unknown control line" in got, got[:80])
        s = self.connect()  # a head with no end, sent on and on, is cut at its limit
        try:
            for _ in range(64):
                s.sendall(b"X-endless: " + b"y" * 1000 + b"\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = self.answer(s)
        self.assertTrue(got == b"" or got.startswith(b"HTTP/1.1 431"), got[:40])
        self.assertEqual(self.status(), READY)


class CommandLine(Live):
    def setUp(self):
        pass

    def run_program(self, *args):
        return subprocess.run([PROGRAM, *args], capture_output=True, timeout=WAIT)

    def test_help_and_bad_arguments(self):
        r = self.run_program("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"--http PORT", r.stdout)
        for args in [["--dir", "x", "--http", "abc"], ["--dir", "x", "--http", "65536"],
                     ["--dir", "x", "--http", "-1"], ["--dir", "x", "--http", ""], ["--dir", "x", "--http"],
                     ["--dir", "x", "--bogus"], [],
                     ["--dir", "x", "--tcp", "abc"], ["--dir", "x", "--tcp", "65536"], ["--dir", "x", "--tcp"],
                     ["--dir", "x", "--listen", "127.0.0.1"], ["--dir", "x", "--listen", "::1:0"],
                     ["--dir", "x", "--listen", "printer:9100"], ["--dir", "x", "--listen", "127.0.0.1:65536"],
                     ["--dir", "x", "--tcp", "0", "--listen", "127.0.0.1:0"]]:
            with self.subTest(args=args):
                r = self.run_program(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage: vprinter", r.stderr)

    def test_a_port_in_use_is_an_error(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        with self.assertRaisesRegex(RuntimeError, "cannot listen on 127.0.0.1:%d" % busy.getsockname()[1]):
            LivePrinter(PROGRAM, "--http", str(busy.getsockname()[1]))

    def test_the_view_listens_on_loopback_only(self):
        printer = self.start()
        self.assertRegex(printer.url, r"^http://127\.0\.0\.1:\d+/$")
        port = int(printer.url.split(":")[2].rstrip("/"))
        listening = []
        for table in ["/proc/net/tcp", "/proc/net/tcp6"]:
            with open(table) as f:
                for row in f.read().splitlines()[1:]:
                    local, state = row.split()[1], row.split()[3]
                    address, hex_port = local.split(":")
                    if state == "0A" and int(hex_port, 16) == port:
                        listening.append(address)
        self.assertEqual(listening, ["0100007F"])  # 127.0.0.1, and nothing else
        self.assertIn("http " + printer.url, printer.log())


class Network(Live):
    """Raw TCP beside the pty: one connection at a time, answers on it,
    receipts in the live view."""

    def start(self):
        printer = LivePrinter(PROGRAM, "--http", "0", "--tcp", "0")
        self.addCleanup(printer.close)
        self.addCleanup(lambda: self.assertEqual(printer.stop(), 0, printer.stderr()))
        return printer

    def connect(self):
        host, port = self.printer.tcp_address()
        self.assertEqual(host, "127.0.0.1")
        s = socket.create_connection((host, port), timeout=WAIT)
        self.addCleanup(s.close)
        return s

    def test_a_job_over_tcp_is_a_receipt_of_the_live_view_and_answers_come_back_on_it(self):
        s = self.connect()
        s.sendall(b"over tcp\n\x1dV\x00\x10\x04\x01")
        self.assertEqual(recv_exactly(s, 1), b"\x12")
        self.assertTrue(wait_for(lambda: self.status()["receipts"] == 1))
        self.printer.send(b"\x10\x04\x04")  # the pty is served meanwhile
        self.assertEqual(self.printer.receive(1), b"\x12")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(s.recv(16), b"", "the printer ends the job on the client's FIN")

    def test_answers_owed_to_a_client_that_has_gone_are_dropped_not_sent_to_the_pty(self):
        s = self.connect()
        s.sendall(b"\x1da\xff")  # automatic status back on: its first message comes at once
        self.assertEqual(len(recv_exactly(s, 4)), 4)
        s.close()
        self.assertTrue(wait_for(lambda: "tcp closed" in self.printer.log()), self.printer.log())
        self.assertEqual(self.printer.control("paper out").status, 204)  # a state change: a message owed
        self.assertTrue(wait_for(lambda: "answer-dropped 4 bytes" in self.printer.log()), self.printer.log())
        self.assertEqual(self.printer.receive(1, seconds=0.2), b"")

    def test_a_second_connection_waits_until_the_first_ends(self):
        first = self.connect()
        second = self.connect()  # taken into the listener's queue
        second.sendall(b"\x10\x04\x01")
        second.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            second.recv(1)
        first.sendall(b"\x10\x04\x04")
        self.assertEqual(recv_exactly(first, 1), b"\x12")
        first.close()
        second.settimeout(WAIT)
        self.assertEqual(recv_exactly(second, 1), b"\x12")

    def test_it_listens_on_loopback_or_where_it_is_told(self):
        port = self.printer.tcp_address()[1]
        listening = []
        for table in ["/proc/net/tcp", "/proc/net/tcp6"]:
            with open(table) as f:
                for row in f.read().splitlines()[1:]:
                    address, hex_port = row.split()[1].split(":")
                    if row.split()[3] == "0A" and int(hex_port, 16) == port:
                        listening.append(address)
        self.assertEqual(listening, ["0100007F"])
        if socket.has_ipv6:
            try:
                v6 = LivePrinter(PROGRAM, "--http", "0", "--listen", "[::1]:0")
            except RuntimeError as e:
                self.skipTest("no IPv6 loopback: %s" % e)
            self.addCleanup(v6.close)
            self.assertRegex(v6.read("tcp").strip(), r"^\[::1\]:\d+$")
            self.assertEqual(v6.stop(), 0)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
