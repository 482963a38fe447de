#!/usr/bin/env python3
"""Tests of vorncomm.exe under Wine, run by run_tool_tests.sh.

    tool_tests.py EXE PEER_DIR RUN_DIR FILES_DIR

The environment holds a private WINEPREFIX in which COM5 and COM6 are
pseudo-terminals of pty_peer.py (COM5 only records; COM6 answers as a
printer out of paper). The tool runs from RUN_DIR, an empty directory.
Every case runs; the failures are listed at the end and make the exit
status 1.
"""
import os
import random
import re
import subprocess
import sys
import time

from checks import check, finish

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pty_far_end import run_on_console  # noqa: E402

EXE, PEER, RUN, FILES = sys.argv[1:5]
WINE = os.environ.get("VORN_WINE", "wine")  # the loader for EXE's architecture (wine-env.sh)


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def tool(*args, stdin=None):
    """Runs the tool; returns (exit code, stdout, stderr) as text."""
    r = subprocess.run([WINE, EXE, *args], cwd=RUN, input=stdin, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("latin-1").replace("\r\n", "\n"), r.stderr.decode("latin-1")


def tool_on_terminal(*args):
    """Runs the tool on a pseudo-terminal, which Wine makes its console;
    returns (exit code, what it showed, escape sequences taken out)."""
    code, shown = run_on_console([WINE, EXE, *args], cwd=RUN)
    return code, shown.decode("latin-1")


def expect(name, args, code, out=(), err=(), stdin=None, not_out=()):
    """Runs one case: exit code, and regular expressions its output must
    (out, err) or must not (not_out) match. Returns the output."""
    got, stdout, stderr = tool(*args, stdin=stdin)
    detail = "\n  args %s\n  exit %d (expected %d)\n  stdout: %r\n  stderr: %r" % (args, got, code, stdout, stderr)
    ok = got == code
    ok = ok and all(re.search(p, stdout, re.M) for p in out)
    ok = ok and all(re.search(p, stderr, re.M) for p in err)
    ok = ok and not any(re.search(p, stdout, re.M) for p in not_out)
    check(name, ok, detail)
    return stdout


def rx(port):
    with open(os.path.join(PEER, "port-%s.rx" % port), "rb") as f:
        return f.read()


def rx_after(port, before, length, wait=5.0):
    """The bytes the peer recorded after the first `before`, once at least
    `length` arrived (or the wait is over)."""
    deadline = time.monotonic() + wait
    while True:
        data = rx(port)[before:]
        if len(data) >= length or time.monotonic() > deadline:
            return data
        time.sleep(0.02)


_seq = [0]


def peer_termios(port):
    _seq[0] += 1
    base = os.path.join(PEER, "port-" + port)
    with open(base + ".req.tmp", "w") as f:
        f.write("%d termios\n" % _seq[0])
    os.rename(base + ".req.tmp", base + ".req")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            with open(base + ".resp") as f:
                text = f.read()
            if text.startswith("%d " % _seq[0]):
                return text
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    return ""


def write_file(name, data):
    path = os.path.join(FILES, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# ---- help and usage errors: no port is opened

for sub, words in [(None, r"Exit codes:"), ("ports", r"Exit codes:"), ("print", r"FILE"),
                   ("settings", r"--read-timeouts"), ("status", r"--watch")]:
    args = [sub, "--help"] if sub else ["--help"]
    expect("help: %s" % " ".join(args), args, 0, out=[words, r"^\s+4\s+the printer reports a problem"])

USAGE = [
    ("no subcommand", [], r"subcommand"),
    ("unknown subcommand", ["frobnicate"], r"frobnicate"),
    ("print without a port", ["print"], r"PORT"),
    ("baud not a number", ["settings", "COM5", "--baud", "fast"], r"--baud"),
    ("baud zero", ["settings", "COM5", "--baud", "0"], r"--baud"),
    ("bits out of range", ["settings", "COM5", "--bits", "9"], r"--bits"),
    ("unknown parity", ["settings", "COM5", "--parity", "sometimes"], r"--parity"),
    ("unknown stop bits", ["settings", "COM5", "--stop", "3"], r"--stop"),
    ("read time-outs short", ["settings", "COM5", "--read-timeouts", "1,2"], r"--read-timeouts"),
    ("write time-outs long", ["settings", "COM5", "--write-timeouts", "1,2,3"], r"--write-timeouts"),
    ("--count without --watch", ["status", "COM6", "--count", "1"], r"--watch"),
    ("--seconds not a number", ["status", "COM6", "--watch", "--seconds", "soon"], r"--seconds"),
    ("unknown option", ["status", "COM6", "--loud"], r"--loud"),
]
for name, args, message in USAGE:
    expect("usage: " + name, args, 1, err=[message])

job = bytes(random.Random(7).randrange(256) for _ in range(40 * 1024))
job_path = write_file("job.bin", job)
for sub in (["print", "XYZ1", winpath(job_path)], ["settings", "XYZ1"], ["status", "XYZ1"]):
    expect("unknown port kind: " + sub[0], sub, 1, err=[r"unknown port kind: XYZ1"])

expect("--version", ["--version"], 0, out=[r"^vorncomm \d+\.\d+\.\d+$"])
# Windows-style /options are off: an absolute Unix path is the file.
expect("an absolute Unix path is a file", ["print", "XYZ1", job_path], 1, err=[r"unknown port kind: XYZ1"])

# ---- ports

stdout = expect("ports", ["ports"], 0)
listed = stdout.split()
check("ports: the spooler's COM, LPT and USB ports, one a line",
      {"COM1:", "LPT1:", "USB001", "com5:"} <= set(listed) and "FILE:" not in listed, repr(listed))

# ---- print

before = len(rx("com5"))
expect("print: a file", ["print", "COM5", winpath(job_path)], 0,
       out=[r"^COM5: 40960 of 40960 bytes written in [0-9.]+ s, status 0 \(ok\)$"], not_out=[r"\r", r"\[#"])
got = rx_after("com5", before, len(job))
check("print: the port received the file byte for byte", got == job, "%d bytes, %d expected" % (len(got), len(job)))

# Text mode would turn CR LF into LF and stop at Ctrl-Z.
piped = b"line\r\n\x1a\x00\xff" * 300
before = len(rx("com5"))
expect("print: standard input", ["print", "COM5"], 0, stdin=piped,
       out=[r"^COM5: %d of %d bytes written .* status 0 \(ok\)$" % (len(piped), len(piped))])
got = rx_after("com5", before, len(piped))
check("print: standard input arrives in binary", got == piped, "%d bytes, %d expected" % (len(got), len(piped)))

# On a console: written in slices, with a progress bar.
before = len(rx("com5"))
code, shown = tool_on_terminal("print", "COM5", winpath(job_path))
check("print on a console: a progress bar",
      code == 0 and "[#" in shown and re.search(r"100%\s*40960/40960\s*bytes", shown), "exit %d: %r" % (code, shown[-300:]))
got = rx_after("com5", before, len(job))
check("print on a console: the port received the file byte for byte", got == job,
      "%d bytes, %d expected" % (len(got), len(job)))

before = len(rx("com5"))
expect("print: a missing file", ["print", "COM5", winpath(os.path.join(FILES, "none.bin"))], 2,
       err=[r"cannot open file .*none\.bin: No such file"])
expect("print: a port that does not open", ["print", "COM9", winpath(job_path)], 2,
       err=[r"cannot open COM9: last-error 1796 \(\S.*\)"])
check("print: nothing sent after the errors", rx_after("com5", before, 1, wait=0.2) == b"")

# ---- settings

expect("settings: apply and show", ["settings", "COM5", "--baud", "9600", "--stop", "2",
                                    "--read-timeouts", "10,20,30", "--write-timeouts", "40,50"], 0,
       out=[r"^\s+baud\s+9600$", r"^\s+stop bits\s+2$", r"^\s+data bits\s+8$", r"^\s+parity\s+none$",
            r"^\s+flow control\s+none$",
            r"^\s+read time-outs\s+interval 10, multiplier 20, constant 30 ms$",
            r"^\s+write time-outs\s+multiplier 40, constant 50 ms$"])
termios = peer_termios("com5")
check("settings: the line settings reach the port", "baud=9600" in termios and "stop=2" in termios, termios)
# A rate the port does not take: the read-back shows what it runs at.
expect("settings: a baud rate the port does not take", ["settings", "COM5", "--baud", "12345"], 3,
       err=[r"COM5 did not take: baud \(asked 12345, has \d+\)"])

# ---- status

before = len(rx("com6"))
expect("status: a printer out of paper", ["status", "COM6"], 4,
       out=[r"^\s+DLE EOT 1 \(printer\)\s+1a\s+offline$",
            r"^\s+DLE EOT 2 \(offline cause\)\s+32\s+paper end$",
            r"^\s+DLE EOT 3 \(error cause\)\s+12\s+ready$",
            r"^\s+DLE EOT 4 \(paper sensor\)\s+7e\s+paper near end, paper end$",
            r"^status: offline, paper end, paper near end$"])
check("status: the requests were DLE EOT 1..4",
      rx_after("com6", before, 12) == bytes.fromhex("100401 100402 100403 100404"))

expect("status: a printer that does not answer", ["status", "COM5"], 3,
       out=[r"DLE EOT 1 \(printer\)\s+--\s+no answer"], err=[r"no answer from the printer on COM5"])

before = len(rx("com6"))
expect("status --watch: a status message", ["status", "COM6", "--watch", "--count", "1"], 4,
       out=[r"^\s+[0-9.]+ s\s+18 00 0c 00\s+offline, paper end$"])
check("status --watch: automatic status back on, then off",
      rx_after("com6", before, 6) == bytes.fromhex("1d610f 1d6100"))

start = time.monotonic()
expect("status --watch: no message within the time", ["status", "COM5", "--watch", "--seconds", "1"], 3,
       err=[r"no status message arrived"])
check("status --watch: --seconds ends the watch", time.monotonic() - start < 10)

# The USB interface is a pseudo-terminal that records only: the query is
# written to it, and nothing answers.
before = len(rx("usb"))
expect("status: USB, the printer does not answer", ["status", "USB001"], 3,
       out=[r"DLE EOT 1 \(printer\)\s+--\s+no answer"], err=[r"no answer from the printer on USB001"])
check("status: USB, DLE EOT 1 went out through the write", rx_after("usb", before, 3)[:3] == bytes.fromhex("100401"))
before = len(rx("usb"))
expect("status --watch: USB, no message within the time", ["status", "USB001", "--watch", "--seconds", "1"], 3,
       err=[r"no status message arrived"])
check("status --watch: USB automatic status back on, then off",
      rx_after("usb", before, 6) == bytes.fromhex("1d610f 1d6100"))

print()
finish("vorncomm")
