"""Pseudo-terminals for the Python tests and benchmarks: the far end of a
port that a library opens by the terminal's path, and a console for a
program whose screen a test reads.

Import with the folder on the path:
    sys.path.insert(0, os.path.join(REPO, "tests", "support"))
"""
import os
import re
import select
import subprocess
import time
import tty

# Cursor moves and colours a console draws with.
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def port_terminal():
    """A pseudo-terminal for a serial port: (master, terminal descriptor,
    terminal path). The terminal side is raw (no echo of what the far end
    sends, no line editing, no output translation of what the library
    writes); the caller keeps both descriptors open while the port is used."""
    master, terminal = os.openpty()
    tty.setraw(terminal)
    return master, terminal, os.ttyname(terminal)


def run_on_console(cmd, timeout=60, **popen_args):
    """Runs cmd with a pseudo-terminal as its stdin, stdout and stderr (under
    Wine, its console) until it ends or timeout seconds pass; returns (exit
    code, what it showed with the escape sequences taken out, as bytes)."""
    master, terminal = os.openpty()
    p = subprocess.Popen(cmd, stdin=terminal, stdout=terminal, stderr=terminal, **popen_args)
    os.close(terminal)
    shown = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not select.select([master], [], [], 0.5)[0]:
            if p.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's last user has gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    return p.wait(timeout=10), ESCAPES.sub(b"", shown)
