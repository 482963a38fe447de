#!/usr/bin/env python3
"""The port tool's costs, measured in paired runs (as bench/paired.h does):

  1. vorncomm print of 1 MiB with a console against the same print piped,
     by the tool's own write time ("written in S s"): what the progress bar
     costs;
  2. vorncomm print as a whole process against one_write, a program making
     one PMWritePort call with the same bytes: what the tool costs.

    tool_bench.py linux BUILD_DIR [PAIRS]    (the port map names COM7)
    tool_bench.py wine BUILD_DIR [PAIRS]     (WINEPREFIX set; COM7 a dosdevices link)

The port is a pseudo-terminal whose far end cat reads as fast as it
can (cat). Each pair runs both sides, the order swapped from pair to pair; the
figure is the median of the pairs' ratios with its interquartile range and
extremes. The self-check runs the piped print against itself with its input
2% longer: its median must come out near 1.02, or the method cannot see a
difference of that size.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from pty_far_end import port_terminal, run_on_console  # noqa: E402

kind, build = sys.argv[1], sys.argv[2]
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 8
wine = kind == "wine"
loader = [os.environ.get("VORN_WINE", "wine")] if wine else []
exe = os.path.join(build, "vorncomm.exe" if wine else "vorncomm")
one = os.path.join(build, "one_write.exe" if wine else "one_write")
work = tempfile.mkdtemp(prefix="vorn-tool-bench-")

master, terminal, terminal_path = port_terminal()
# The far end: cat reads the master as fast as the kernel hands it over.
sink = subprocess.Popen(["cat"], stdin=master, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
env = dict(os.environ)
if wine:
    link = os.path.join(env["WINEPREFIX"], "dosdevices", "com7")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(terminal_path, link)
else:
    with open(os.path.join(work, "ports"), "w") as f:
        f.write("COM7 %s\n" % terminal_path)
    env["VORNUSBCOMM_PORTS"] = os.path.join(work, "ports")


def job(name, size):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(bytes((i * 7 + i // 251) & 0xFF for i in range(size)))
    return ("Z:" + path.replace("/", "\\")) if wine else path


mib = job("mib.bin", 1 << 20)
mib_plus = job("mib-plus.bin", int((1 << 20) * 1.02))
# Wine's console draws a space as a cursor move, which the escapes' removal drops.
written = re.compile(r"written\s*in\s*([0-9.]+)\s*s")


def print_piped(path):
    r = subprocess.run(loader + [exe, "print", "COM7", path], env=env, capture_output=True, timeout=120)
    m = written.search(r.stdout.decode("latin-1"))
    if r.returncode != 0 or not m:
        sys.exit("vorncomm print failed (%d): %r %r" % (r.returncode, r.stdout, r.stderr))
    return float(m.group(1))


def print_console(path):
    code, shown = run_on_console(loader + [exe, "print", "COM7", path], env=env)
    m = written.search(shown.decode("latin-1"))
    if code != 0 or not m:
        sys.exit("vorncomm print on a console failed (%d): %r" % (code, shown[-300:]))
    return float(m.group(1))


def process(cmd):
    t0 = time.monotonic()
    r = subprocess.run(loader + cmd, env=env, capture_output=True, timeout=120)
    took = time.monotonic() - t0
    if r.returncode != 0:
        sys.exit("%s failed (%d): %r" % (cmd[0], r.returncode, r.stderr))
    return took


def compare(name, a, b, reps=5):
    # In a pair each side runs reps times, taking turns; its time is the
    # quickest, since interference only ever adds time.
    ratios, ta, tb = [], [], []
    for i in range(-1, pairs):  # one pair of warm-up
        x = y = float("inf")
        for _ in range(reps):
            if i % 2 == 0:
                x = min(x, a()); y = min(y, b())
            else:
                y = min(y, b()); x = min(x, a())
        if i >= 0:
            ratios.append(x / y); ta.append(x); tb.append(y)
    ratios.sort()
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    print("%-58s median %.3f (IQR %.3f-%.3f, range %.3f-%.3f, %d pairs; %.3f s vs %.3f s)" % (
        name, statistics.median(ratios), q[0], q[2], ratios[0], ratios[-1], len(ratios),
        statistics.median(ta), statistics.median(tb)))
    return statistics.median(ratios)


print("vorncomm print, %s, 1 MiB to a pseudo-terminal:" % ("Wine" if wine else "Linux"))
compare("  write time, console / piped", lambda: print_console(mib), lambda: print_piped(mib))
compare("  whole process, vorncomm print / one PMWritePort call",
        lambda: process([exe, "print", "COM7", mib]), lambda: process([one, "COM7", mib]), reps=1)
check = compare("  self-check: write time, piped 1.02 MiB / piped 1 MiB",
                lambda: print_piped(mib_plus), lambda: print_piped(mib))
passed = 1.005 < check < 1.035
print("  self-check %s: a 2%% difference reads as %.3f" % ("passed" if passed else "FAILED", check))
sink.kill()
if wine:
    os.unlink(link)
sys.exit(0 if passed else 1)
