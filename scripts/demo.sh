#!/usr/bin/env bash
# The demo: installs what is missing, builds the DLL, the port tool and the
# virtual receipt printer, and prints our example receipt through the DLL to
# the printer under Wine. Shows the ports, the rendered receipt and where its
# picture is, and the printer's status; stops all it started, the private
# Wine prefix's wineserver included.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bash scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host --target vprinter
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target vorncomm VornUSBComm

source scripts/wine-env.sh
out="$repo/build/demo"
rm -rf "$out"
mkdir -p "$out"
build/host/tools/vprinter/vprinter --dir "$out" >"$out/printer.txt" 2>"$out/printer.err" &
printer=$!
stop_printer() {
    kill -TERM "$printer" 2>/dev/null || true
    wait "$printer" 2>/dev/null || true
}
trap 'stop_printer; wine_env_cleanup' EXIT
wait_ready "$out/ready" "$printer" || { cat "$out/printer.err" >&2; echo "the virtual printer did not start" >&2; exit 1; }
ln -s "$(cat "$out/pty")" "$WINEPREFIX/dosdevices/com7"

tool() { (cd "$wine_root" && wine "$repo/build/win32/vorncomm.exe" "$@"); }
echo "--- vorncomm ports ---"
tool ports
echo "--- vorncomm print COM7 examples/receipt.escpos ---"
tool print COM7 "$(winepath -w "$repo/examples/receipt.escpos")"
wait_ready "$out/receipt-001.png" "$printer" || echo "no picture yet" >&2
echo "--- the receipt as the virtual printer rendered it ---"
cat "$out/printer.txt"
echo "--- its picture: $out/receipt-001.png ---"
echo "--- vorncomm status COM7 ---"
tool status COM7 || true
