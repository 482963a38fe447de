#!/usr/bin/env python3
"""Figures of the live view under clients that push, on demand:

    live_view_bench.py VPRINTER

- stop: time from SIGTERM to exit with 16 clients sending a head a byte
  every 0.5 s, 100 idle ones and an event stream nobody reads, against an
  idle printer, in alternating pairs;
- bodies: the printer's peak memory (VmHWM) and the bytes it let a client
  send, for a 256 MiB chunked body, a 256 MiB body without a length and a
  6 GB Content-Length asking to continue;
- status: the latency of GET /api/status with 500 idle connections open
  against none, in alternating pairs.

Comparisons are the median of the pairs' ratios with its spread. The
self-checks (exit 1): every printer stops with status 0, every status
answer is 200, every body is refused with 413.
"""
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from live_printer import LivePrinter  # noqa: E402

PAIRS = 7
failed = []


def stop_time(slow):
    printer = LivePrinter(sys.argv[1], "--http", "0")
    stop, socks, threads = threading.Event(), [], []
    try:
        if slow:
            for _ in range(16):
                s = printer.connect()
                socks.append(s)
                threads.append(printer.trickle(s, stop, 0.5))
            socks += [printer.connect() for _ in range(100)]
            stream = printer.connect()
            stream.sendall(b"GET /api/events HTTP/1.1\r\n" + printer.host_line() + b"\r\n")
            socks.append(stream)
            time.sleep(1.0)
        started = time.monotonic()
        status = printer.stop(seconds=120)
        took = time.monotonic() - started
        if status != 0:
            failed.append("stop with slow=%s: exit %s" % (slow, status))
        return took
    finally:
        stop.set()
        for s in socks:
            s.close()
        printer.close()


def peak_kib(printer):
    with open("/proc/%d/status" % printer.proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def push_body(printer, head, body_bytes):
    """Sends head, then body bytes until the server closes or refuses; the
    bytes it took and the answer's status line."""
    s = printer.connect()
    s.sendall(head)
    sent, chunk = 0, b"x" * 65536
    s.settimeout(0.5)
    answer = b""
    try:
        while sent < body_bytes:
            try:
                sent += s.send(chunk[: min(len(chunk), body_bytes - sent)])
            except socket.timeout:
                pass
            try:
                s.setblocking(False)
                answer += s.recv(4096)
            except BlockingIOError:
                pass
            finally:
                s.settimeout(0.5)
            if answer:
                break
    except (BrokenPipeError, ConnectionResetError):
        pass
    s.settimeout(5)
    try:
        while b"\r\n" not in answer:
            got = s.recv(4096)
            if not got:
                break
            answer += got
    except OSError:
        pass
    s.close()
    return sent, answer.split(b"\r\n")[0].decode("latin-1")


def bodies():
    printer = LivePrinter(sys.argv[1], "--http", "0")
    try:
        before = peak_kib(printer)
        h = printer.host_line()
        cases = [
            ("256 MiB chunked", b"POST /api/control HTTP/1.1\r\n" + h + b"Transfer-Encoding: chunked\r\n\r\n", 256 << 20),
            ("256 MiB without a length", b"POST /api/control HTTP/1.1\r\n" + h + b"\r\n", 256 << 20),
            ("6 GB Content-Length, Expect: 100-continue",
             b"POST /api/control HTTP/1.1\r\n" + h + b"Content-Length: 6000000000\r\nExpect: 100-continue\r\n\r\n",
             6 * 10**9),
        ]
        for what, head, size in cases:
            started = time.monotonic()
            sent, status = push_body(printer, head, size)
            print("  %-42s answer \"%s\" after %.3f s; the client got %d bytes of body out" %
                  (what, status, time.monotonic() - started, sent))
            if not status.startswith("HTTP/1.1 413"):
                failed.append("%s: %s" % (what, status))
        print("  peak memory of the printer: %d KiB before, %d KiB after" % (before, peak_kib(printer)))
        if printer.stop() != 0:
            failed.append("bodies: the printer did not stop cleanly")
    finally:
        printer.close()


def status_latency(printer):
    times = []
    for _ in range(20):
        s = printer.connect()
        started = time.monotonic()
        s.sendall(b"GET /api/status HTTP/1.1\r\n" + printer.host_line() + b"\r\n")
        answer = b""
        while True:
            got = s.recv(4096)
            if not got:
                break
            answer += got
        times.append(time.monotonic() - started)
        s.close()
        if not answer.startswith(b"HTTP/1.1 200"):
            failed.append("status: %r" % answer[:40])
    return statistics.median(times), max(times)


def spread(ratios):
    return "median %.2f (spread %.2f to %.2f)" % (statistics.median(ratios), min(ratios), max(ratios))


def main():
    print("stop: SIGTERM to exit, 16 slow + 100 idle + 1 unread stream against none")
    pairs = [(stop_time(True), stop_time(False)) for _ in range(PAIRS)]
    print("  with slow clients: median %.3f s, max %.3f s; idle printer: median %.3f s" %
          (statistics.median(p[0] for p in pairs), max(p[0] for p in pairs), statistics.median(p[1] for p in pairs)))
    print("  ratio slow/idle: " + spread([a / b for a, b in pairs]))

    print("bodies:")
    bodies()

    print("status: GET /api/status with 500 idle connections against none (20 requests each)")
    printer = LivePrinter(sys.argv[1], "--http", "0")
    try:
        pairs = []
        for _ in range(PAIRS):
            idle = [printer.connect() for _ in range(500)]
            loaded = status_latency(printer)
            for s in idle:
                s.close()
            time.sleep(0.1)
            pairs.append((loaded, status_latency(printer)))
        print("  with 500 idle: median %.2f ms, worst %.2f ms; with none: median %.2f ms, worst %.2f ms" %
              (1000 * statistics.median(p[0][0] for p in pairs), 1000 * max(p[0][1] for p in pairs),
               1000 * statistics.median(p[1][0] for p in pairs), 1000 * max(p[1][1] for p in pairs)))
        print("  ratio 500 idle/none: " + spread([a[0] / b[0] for a, b in pairs]))
        if printer.stop() != 0:
            failed.append("status: the printer did not stop cleanly")
    finally:
        printer.close()
    if failed:
        print("FAILED: " + "; ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
