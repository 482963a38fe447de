"""The virtual printer with its live view, run as a test's peer: started
with --http 0 in a fresh directory, its pseudo-terminal opened raw as a
port user opens it, stopped (and killed if it will not stop) at the end.
Every wait is bounded."""
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import tty
import urllib.error
import urllib.request

WAIT = 10  # seconds for anything the printer does


def wait_for(predicate, seconds=WAIT):
    """True once predicate() holds, False when seconds have passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def recv_exactly(s, n):
    """n bytes from socket s, or what came before it closed (bounded by its
    time-out per read)."""
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


class Answer:
    """An HTTP answer: status, headers and body, whatever the status."""

    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


class LivePrinter:
    def __init__(self, program, *args):
        self.dir = tempfile.mkdtemp(prefix="vprinter-live.")
        self.err_path = os.path.join(self.dir, "stderr")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([program, "--dir", os.path.join(self.dir, "out"), "--no-text", *args],
                                         stdout=subprocess.DEVNULL, stderr=err)
        self.out = os.path.join(self.dir, "out")
        self.fd = -1
        if not wait_for(lambda: os.path.exists(self.path("ready")) or self.proc.poll() is not None):
            self.close()
            raise RuntimeError("vprinter did not get ready")
        if self.proc.poll() is not None:
            err = self.stderr()
            self.close()
            raise RuntimeError("vprinter stopped at once: " + err)
        self.url = self.read("http").strip()
        self.fd = os.open(self.read("pty").strip(), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd, termios.TCSANOW)

    def path(self, name):
        return os.path.join(self.out, name)

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def tcp_address(self):
        """Where it takes raw TCP jobs (started with --tcp): (host, port)."""
        host, port = self.read("tcp").strip().rsplit(":", 1)
        return host, int(port)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log(self):
        return self.read("events.log").splitlines()

    def send(self, data):
        while data:
            data = data[os.write(self.fd, data):]

    def receive(self, n, seconds=WAIT):
        """Up to n bytes from the printer, what came within seconds."""
        got = b""
        deadline = time.monotonic() + seconds
        while len(got) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            got += os.read(self.fd, n - len(got))
        return got

    def status_byte(self, n):
        """The printer's DLE EOT n answer, as a port user reads it."""
        self.send(bytes([0x10, 0x04, n]))
        return self.receive(1)

    def print_receipt(self, text):
        """Prints a line and cuts; returns once the receipt's number is logged."""
        count = sum(1 for line in self.log() if line.startswith("receipt "))
        self.send(b"\x1b@" + text.encode() + b"\n\x1dV\x00")
        wanted = "receipt %d " % (count + 1)
        if not wait_for(lambda: any(line.startswith(wanted) for line in self.log())):
            raise AssertionError("receipt %d was not printed" % (count + 1))
        return count + 1

    def request(self, path, method="GET", body=None, headers=None):
        req = urllib.request.Request(self.url.rstrip("/") + path, data=body, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                return Answer(r.status, r.headers, r.read())
        except urllib.error.HTTPError as e:
            return Answer(e.code, e.headers, e.read())

    def control(self, line):
        return self.request("/api/control", "POST", line.encode() if isinstance(line, str) else line)

    def connect(self):
        """A connection to the view, closed by the caller."""
        host, port = self.url.split("/")[2].split(":")
        return socket.create_connection((host, int(port)), timeout=WAIT)

    def host_line(self):
        return b"Host: " + self.url.split("/")[2].encode() + b"\r\n"

    def trickle(self, s, stop, every):
        """Sends a request head on s a byte every `every` seconds, from a
        thread of its own, until stop is set or the server closes; returns the
        thread."""
        head = b"GET /api/status HTTP/1.1\r\n" + self.host_line() + b"X-Slow: " + b"a" * 200

        def run():
            for b in head:
                if stop.is_set():
                    return
                try:
                    s.send(bytes([b]))
                except OSError:
                    return
                stop.wait(every)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def stop(self, seconds=WAIT):
        """SIGTERM; the exit status, or None when it did not stop in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
