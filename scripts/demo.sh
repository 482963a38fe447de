#!/usr/bin/env bash
# The demo: installs what is missing, builds the DLL, the port tool and the
# virtual receipt printer, and prints our example receipt through the DLL to
# the printer under Wine. Says each step in one line (the installer's and the
# build's output go to a log file), then shows the ports vorncomm lists, the
# receipt as the printer rendered it and where its picture is, and the
# printer's status; then prints the receipt a second time over TCP (the
# printer also listens on 127.0.0.1) and gives the address of its live view
# in a browser. On a terminal, the printer keeps running until Enter, so that
# the page can be watched and its buttons tried. Stops all it started, the
# private Wine prefix's wineserver included. The printer's own output stays
# in build/demo/printer.txt and printer.err, for looking into a run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
mkdir -p build
log="$repo/build/demo-setup.log"
: >"$log"
# step TEXT COMMAND...: says TEXT, runs COMMAND into the log, and on failure
# shows the log's end and where the whole log is.
step() {
    local text=$1
    shift
    echo "demo: $text"
    if ! "$@" >>"$log" 2>&1; then
        tail -20 "$log" >&2
        echo "demo: FAILED while it was: $text (whole log: $log)" >&2
        exit 1
    fi
}
echo "demo: set-up output goes to $log"
step "installing what is missing" bash scripts/install-deps.sh
step "building the virtual printer" sh -c 'cmake --preset host && cmake --build --preset host --target vprinter'
step "building the DLL and the port tool" sh -c 'cmake --preset win32 && cmake --build --preset win32 --target vorncomm VornUSBComm'

echo "demo: making a private Wine prefix"
source scripts/wine-env.sh build/win32/vorncomm.exe
out="$repo/build/demo"
rm -rf "$out"
mkdir -p "$out"
start_ready "$out/ready" build/host/tools/vprinter/vprinter --dir "$out" --http 0 --tcp 0 >"$out/printer.txt" 2>"$out/printer.err" ||
    { cat "$out/printer.err" >&2; echo "the virtual printer did not start" >&2; exit 1; }
printer=${started_pids[-1]}
ln -s "$(cat "$out/pty")" "$WINEPREFIX/dosdevices/com7"
echo "demo: the virtual printer runs on $(cat "$out/pty"), linked as COM7, and takes network jobs at $(cat "$out/tcp")"

tool() { (cd "$wine_root" && "$wine_run" "$repo/build/win32/vorncomm.exe" "$@"); }
echo "--- vorncomm ports ---"
tool ports
echo "--- vorncomm print COM7 examples/receipt.escpos ---"
tool print COM7 "$(winepath -w "$repo/examples/receipt.escpos")"
# The printer writes a receipt's picture, then its text view (at once, whole).
wait_ready "$out/receipt-001.txt" "$printer" || echo "no receipt yet" >&2
echo "--- the receipt as the virtual printer rendered it ---"
cat "$out/receipt-001.txt"
echo "--- its picture: $out/receipt-001.png ---"
echo "--- vorncomm status COM7 ---"
tool status COM7 || true
echo "--- vorncomm print TCP:$(cat "$out/tcp") examples/receipt.escpos: the same receipt over the network ---"
tool print "TCP:$(cat "$out/tcp")" "$(winepath -w "$repo/examples/receipt.escpos")"
wait_ready "$out/receipt-002.png" "$printer" || echo "no picture yet" >&2
echo "--- its picture: $out/receipt-002.png (the printer's second receipt, printed over TCP) ---"
echo "--- the live view: $(cat "$out/http") ---"
if [ -t 0 ]; then
    echo "demo: the printer runs on; try its buttons in the browser. Enter stops it."
    read -r _ || true
fi
