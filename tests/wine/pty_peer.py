#!/usr/bin/env python3
"""Far end of the serial ports the Wine tests open.

For each port named on the command line this opens a pseudo-terminal pair
and keeps both ends. Wine opens the terminal side through a dosdevices link;
everything it writes there is appended to <dir>/port-<port>.rx (to Windows,
a file named com5.rx would be the device COM5). The test program talks to
the peer through request files, one at a time per port:

    <dir>/port-<port>.req   "<seq> send <hex bytes>"  write the bytes towards Wine
                            "<seq> termios"           report the line settings
                            "<seq> queued"            report the bytes sent that
                                                      Wine has not read yet
                            "<seq> reset <setup>"     read at full speed, drop
                                                      what is queued either way,
                                                      apply the settings
                                                      (BAUD,BITS,PARITY,STOP,FLOW)
                                                      and report the size of .rx
                            "<seq> slow <bytes/s>"    read at this rate from now
                                                      on, as --slow does
                            "<seq> answer <hex> <hex>" answer DLE EOT n with the
                                                      second bytes, then the n-th
                                                      of the first ("-": none);
                                                      a reset ends it
    <dir>/port-<port>.resp  "<seq> ok ..."            written (by rename) when done

A port given as NAME=BAUD,BITS,PARITY,STOP,FLOW starts with those settings
(PARITY N/E/O; FLOW "none" or any of crtscts, ixon, ixoff joined by "+")
instead of the raw defaults, so that a test can see them being changed. A
Linux pseudo-terminal always keeps 8 data bits and no parity whatever is
asked; speed, stop bits and flow control stick.

Optionally the peer answers like a printer, on ports named by options given
before the port list:

    --dle-eot=PORT:XX[,XX,XX,XX]   answer each DLE EOT n (10 04 n) with the hex
                                   byte XX (one for every n, or one for n = 1..4)
    --status-back=PORT:XXXXXXXX    answer each GS a n with n != 0 (1d 61 n) with
                                   these 4 bytes (an automatic status message)
    --slow=PORT:BYTES_PER_S        read what Wine writes at this rate at most,
                                   as a slow printer does

When every port is set up the peer writes <dir>/port-<port>.pts (the
terminal's path) for each, then <dir>/ready. It runs until killed.
"""
import fcntl
import os
import select
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pty_far_end import port_terminal  # noqa: E402

SPEEDS = {getattr(termios, n): int(n[1:]) for n in dir(termios)
          if n.startswith("B") and n[1:].isdigit()}
SIZES = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}
CMSPAR = getattr(termios, "CMSPAR", 0o10000000000)


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


class Port:
    def __init__(self, directory, port_spec):
        name, _, setup = port_spec.partition("=")
        self.name = name
        self.base = os.path.join(directory, "port-" + name)
        self.master, self.slave, self.pts = port_terminal()
        if setup:
            self.apply(setup)
        self.rx = open(self.base + ".rx", "wb", buffering=0)
        self.dle_eot = {}        # n -> answer byte
        self.before_answer = b""  # sent before each DLE EOT answer
        self.started_with = {}   # the command line's answers, which a reset brings back
        self.status_back = b""   # message sent for GS a n, n != 0
        self.unscanned = b""     # last bytes of a command that may continue
        self.rate = 0            # bytes per second read at most (0: no limit)
        self.next_read = 0.0     # monotonic time of the next slow read

    def apply(self, setup):
        baud, bits, parity, stop, flow = setup.split(",")
        attrs = termios.tcgetattr(self.slave)
        speed = getattr(termios, "B" + baud)
        attrs[4] = attrs[5] = speed
        cflag = attrs[2] & ~(termios.CSIZE | termios.PARENB | termios.PARODD | CMSPAR |
                             termios.CSTOPB | termios.CRTSCTS)
        cflag |= {5: termios.CS5, 6: termios.CS6, 7: termios.CS7, 8: termios.CS8}[int(bits)]
        if parity == "E":
            cflag |= termios.PARENB
        elif parity == "O":
            cflag |= termios.PARENB | termios.PARODD
        if stop == "2":
            cflag |= termios.CSTOPB
        flow = flow.split("+")
        if "crtscts" in flow:
            cflag |= termios.CRTSCTS
        attrs[2] = cflag
        attrs[0] &= ~(termios.IXON | termios.IXOFF)
        if "ixon" in flow:
            attrs[0] |= termios.IXON
        if "ixoff" in flow:
            attrs[0] |= termios.IXOFF
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)

    def describe(self):
        iflag, _, cflag, _, _, ospeed, _ = termios.tcgetattr(self.slave)
        if not cflag & termios.PARENB:
            parity = "N"
        elif cflag & CMSPAR:
            parity = "M" if cflag & termios.PARODD else "S"
        else:
            parity = "O" if cflag & termios.PARODD else "E"
        return "baud=%d bits=%d parity=%s stop=%d crtscts=%d ixon=%d ixoff=%d" % (
            SPEEDS.get(ospeed, -1), SIZES[cflag & termios.CSIZE], parity,
            2 if cflag & termios.CSTOPB else 1, 1 if cflag & termios.CRTSCTS else 0,
            1 if iflag & termios.IXON else 0, 1 if iflag & termios.IXOFF else 0)

    def drain(self):
        size = 65536
        if self.rate:
            now = time.monotonic()
            if now < self.next_read:
                return
            size = max(1, self.rate // 100)  # every 10 ms
            self.next_read = now + 0.01
        try:
            data = os.read(self.master, size)
        except OSError:  # no opener on the terminal side at the moment
            return
        self.rx.write(data)
        self.answer(data)

    def answer(self, data):
        if not self.dle_eot and not self.status_back:
            return
        stream = self.unscanned + data
        reply = b""
        i = 0
        while i + 3 <= len(stream):
            head, n = stream[i:i + 2], stream[i + 2]
            if head == b"\x10\x04" and n in self.dle_eot:
                reply += self.before_answer + bytes([self.dle_eot[n]])
                i += 3
            elif head == b"\x1d\x61" and n and self.status_back:
                reply += self.status_back
                i += 3
            else:
                i += 1
        self.unscanned = stream[i:]
        if reply:
            os.write(self.master, reply)

    def queued_towards_wine(self):
        buf = fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0")
        return struct.unpack("i", buf)[0]

    def serve_request(self):
        path = self.base + ".req"
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            return
        os.unlink(path)
        seq, _, rest = text.strip().partition(" ")
        verb, _, arg = rest.partition(" ")
        if verb == "send":
            data = bytes.fromhex(arg)
            before = self.queued_towards_wine()
            os.write(self.master, data)
            # Answer once the bytes are readable on the terminal side, so
            # that a read which returns at once sees all of them.
            deadline = time.monotonic() + 5
            while self.queued_towards_wine() < before + len(data) and time.monotonic() < deadline:
                time.sleep(0.001)
            reply = "ok queued=%d" % self.queued_towards_wine()
        elif verb == "termios":
            reply = "ok " + self.describe()
        elif verb == "queued":
            reply = "ok queued=%d" % self.queued_towards_wine()
        elif verb == "answer":
            # "answer AABB CCDD": DLE EOT n is answered with CCDD, then the
            # n-th byte of AABB; n past its end is not answered ("-": none).
            answers, _, before = arg.partition(" ")
            answers = b"" if answers == "-" else bytes.fromhex(answers)
            self.dle_eot = {n + 1: b for n, b in enumerate(answers)}
            self.before_answer = b"" if before in ("", "-") else bytes.fromhex(before)
            reply = "ok"
        elif verb == "slow":
            self.rate = int(arg)
            reply = "ok"
        elif verb == "reset":
            self.rate = 0
            self.dle_eot = dict(self.started_with)
            self.before_answer = b""
            # What Wine wrote and the master has not read yet still counts
            # as received before the reset.
            while select.select([self.master], [], [], 0)[0]:
                before = self.rx.tell()
                self.drain()
                if self.rx.tell() == before:
                    break
            termios.tcflush(self.slave, termios.TCIOFLUSH)
            self.unscanned = b""
            self.apply(arg)
            reply = "ok received=%d" % self.rx.tell()
        else:
            reply = "error unknown request " + verb
        write_atomic(self.base + ".resp", "%s %s\n" % (seq, reply))


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: pty_peer.py DIR PORT[=BAUD,BITS,PARITY,STOP,FLOW]...")
    directory = sys.argv[1]
    options = [a for a in sys.argv[2:] if a.startswith("--")]
    ports = [Port(directory, arg) for arg in sys.argv[2:] if not arg.startswith("--")]
    by_name = {port.name: port for port in ports}
    for option in options:
        key, _, value = option.partition("=")
        name, _, answer = value.partition(":")
        if name not in by_name or key not in ("--dle-eot", "--status-back", "--slow"):
            sys.exit("pty_peer.py: bad option " + option)
        if key == "--slow":
            by_name[name].rate = int(answer)
        elif key == "--dle-eot":
            answers = [int(x, 16) for x in answer.split(",")]
            by_name[name].dle_eot = {n: answers[0 if len(answers) == 1 else n - 1] for n in range(1, 5)}
            by_name[name].started_with = dict(by_name[name].dle_eot)
        else:
            by_name[name].status_back = bytes.fromhex(answer)
    for port in ports:
        write_atomic(port.base + ".pts", port.pts + "\n")
    write_atomic(os.path.join(directory, "ready"), "%d\n" % os.getpid())
    by_fd = {port.master: port for port in ports}
    while True:
        readable, _, _ = select.select(list(by_fd), [], [], 0.005)
        for fd in readable:
            by_fd[fd].drain()
        for port in ports:
            port.serve_request()


if __name__ == "__main__":
    main()
