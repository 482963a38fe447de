#!/usr/bin/env python3
"""vorncomm against the virtual receipt printer on COM7: vorncomm.exe under
Wine (run_printer_tests.sh, COM7 a dosdevices link) or the Linux vorncomm
(run_linux_printer_tests.sh, COM7 in the port map):

    printer_tests.py EXE PRINTER_DIR RUN_DIR EXAMPLE [PORT]

PORT (COM7 when not given) may also name the printer over the network:
TCP:host:port, or a port of the TCP/IP port monitor. What the printer
decodes must be exactly what was sent, and the states it is put in (paper
out, cover open, silent) must reach `status`.
"""
import os
import re
import subprocess
import sys
import time

from checks import check, finish

EXE, PRINTER, RUN, EXAMPLE = sys.argv[1:5]
PORT = sys.argv[5] if len(sys.argv) > 5 else "COM7"
# Under Wine: the loader for EXE's architecture (wine-env.sh); the Linux tool runs as it is.
LOADER = [os.environ.get("VORN_WINE", "wine")] if EXE.endswith(".exe") else []


def tool(*args):
    r = subprocess.run(LOADER + [EXE, *args], cwd=RUN, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("latin-1").replace("\r\n", "\n")


def events():
    with open(os.path.join(PRINTER, "events.log"), encoding="utf-8") as f:
        return f.read().splitlines()


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def control(line):
    with open(os.path.join(PRINTER, "control"), "w") as f:
        f.write(line + "\n")
    wait_for(lambda: any(line in e for e in events()[-3:]), 5)


def winpath(path):
    return "Z:" + path.replace("/", "\\") if LOADER else path


def print_file(name, data):
    path = os.path.join(RUN, "..", name)
    with open(path, "wb") as f:
        f.write(data)
    return tool("print", PORT, winpath(os.path.abspath(path)))


# A receipt of known lines: the printer's text lines must be exactly these.
lines = ["Plain line", "Line with \x82 accent", "Bold total 12.50"]
receipt = (b"\x1b@" + lines[0].encode("cp437") + b"\n" + lines[1].encode("latin-1") + b"\n" +
           b"\x1bE\x01" + lines[2].encode() + b"\n\x1bE\x00" + b"\x1dV\x42\x00")
before = len(events())
code, out = print_file("known.bin", receipt)
check("print: exit 0 and every byte written", code == 0 and "%d of %d bytes" % (len(receipt), len(receipt)) in out, out)
check("the printer rendered one receipt", wait_for(lambda: any(e.startswith("receipt 1 ") for e in events())))
texts = [re.match(r'text \w+ "(.*)"$', e).group(1) for e in events()[before:] if e.startswith("text ")]
expected = [lines[0], "Line with é accent", lines[2]]
check("it decoded exactly the lines sent", texts == expected, "%r != %r" % (texts, expected))
check("nothing it did not understand", not any("unknown" in e for e in events()[before:]))

code, out = print_file("example.escpos", open(EXAMPLE, "rb").read())
check("the example receipt prints whole", code == 0 and "of %d bytes" % os.path.getsize(EXAMPLE) in out, out)
check("and renders as receipt 2 with its picture",
      wait_for(lambda: any(e.startswith("receipt 2 ") and "576x" in e for e in events())))
check("with no command left unknown", not any("unknown" in e for e in events()))

code, out = tool("status", PORT)
check("status of a ready printer: exit 0", code == 0 and "status: ready" in out, out)

control("paper out")
code, out = tool("status", PORT)
check("status of a printer out of paper: exit 4, paper end", code == 4 and "paper end" in out, out)
control("paper ok")

control("cover open")
code, out = tool("status", PORT)
check("status of a printer with its cover open: exit 4, cover open", code == 4 and "cover open" in out, out)
code, out = tool("status", PORT, "--watch", "--count", "1")
check("watch: the status message reports the open cover", "cover open" in out, out)
control("cover closed")

control("silent on")
start = time.monotonic()
code, out = tool("status", PORT)
took = time.monotonic() - start
check("status of a printer that answers nothing: exit 3 within a few seconds", code == 3 and took < 8,
      "%.1f s: %s" % (took, out))
control("silent off")

finish("printer on " + PORT)
