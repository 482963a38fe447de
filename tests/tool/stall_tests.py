#!/usr/bin/env python3
"""vorncomm print against a port that stops taking bytes: a pseudo-terminal
whose far end is never read, named COM8 in a port map of its own.

    stall_tests.py VORNCOMM RUN_DIR

The print must end by itself after --timeout with exit 3 and say how far
it got, and Ctrl-C must end it at once with exit 130. A name that opens
nothing must not wait for standard input to end.
"""
import os
import re
import signal
import subprocess
import sys
import time

from checks import check, finish

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pty_far_end import port_terminal  # noqa: E402

EXE, RUN = sys.argv[1:3]

master, terminal, path = port_terminal()  # the master is never read: the port stalls once its buffer is full
ports = os.path.join(RUN, "stall-ports")
with open(ports, "w") as f:
    f.write("COM8 %s\n" % path)
env = dict(os.environ, VORNUSBCOMM_PORTS=ports)
job = os.path.join(RUN, "big.bin")
size = 1 << 20
with open(job, "wb") as f:
    f.write(os.urandom(size))
stopped = re.compile(r"(stalled|interrupted) after (\d+) of %d bytes" % size)

start = time.monotonic()
r = subprocess.run([EXE, "print", "COM8", job, "--timeout", "1"], env=env, capture_output=True, timeout=30)
took = time.monotonic() - start
m = stopped.search(r.stderr.decode())
check("a stalled port ends the print with exit 3 after the time-out",
      r.returncode == 3 and m and m.group(1) == "stalled" and 0 < int(m.group(2)) < size and took < 6,
      "exit %d in %.1f s: %r" % (r.returncode, took, r.stderr))

p = subprocess.Popen([EXE, "print", "COM8", job], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
time.sleep(2.5)  # past the open's pause, stalled
start = time.monotonic()
p.send_signal(signal.SIGINT)
out, err = p.communicate(timeout=30)
took = time.monotonic() - start
m = stopped.search(err.decode())
check("Ctrl-C ends a stalled print at once with exit 130",
      p.returncode == 130 and m and m.group(1) == "interrupted" and took < 2,
      "exit %d in %.1f s: %r" % (p.returncode, took, err))

# A name that opens nothing is told at once, while standard input stays open
# (the input is read only once the port is open).
p = subprocess.Popen([EXE, "print", "XYZ1"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE)
try:
    code = p.wait(timeout=10)
except subprocess.TimeoutExpired:
    p.kill()
    code = p.wait()
err = p.stderr.read()
p.stdin.close()
check("an unknown name ends print at once while standard input is open",
      code == 1 and b"unknown port kind: XYZ1" in err, "exit %d: %r" % (code, err))

# An absolute path is a file, not an option; --version answers.
r = subprocess.run([EXE, "print", "XYZ1", job], capture_output=True, timeout=30)
check("an absolute path is taken as the file", r.returncode == 1 and b"unknown port kind" in r.stderr, repr(r.stderr))
r = subprocess.run([EXE, "--version"], capture_output=True, timeout=30)
check("--version", r.returncode == 0 and re.match(rb"vorncomm \d+\.\d+\.\d+", r.stdout), repr(r.stdout))
os.close(master)
os.close(terminal)
finish("stall")
