#!/usr/bin/env bash
# Runs vorncomm.exe under Wine against the virtual receipt printer.
#
#   run_printer_tests.sh <win32-or-win64-build-dir> <vprinter>
#
# Makes a private Wine prefix, starts the printer and links its
# pseudo-terminal as COM7, and runs printer_tests.py. The printer and the
# prefix's wineserver are stopped on every way out.
set -euo pipefail

die() {
    echo "run_printer_tests: FAILED: $*" >&2
    exit 1
}

[ $# -eq 2 ] || die "usage: run_printer_tests.sh <win32-or-win64-build-dir> <vprinter>"
build=$(cd "$1" && pwd) || die "no build directory $1"
vprinter=$2
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$build/vorncomm.exe" ] || die "tool missing: $build/vorncomm.exe (cmake --build --preset win32 or win64)"
[ -x "$vprinter" ] || die "virtual printer missing: $vprinter (cmake --build --preset host --target vprinter)"
command -v python3 >/dev/null 2>&1 || die "python3 not found (bash scripts/install-deps.sh)"

source "$here/../../scripts/wine-env.sh" "$build/vorncomm.exe"
work=$wine_root
mkdir "$work/printer" "$work/run"

wine_start "$work/printer/ready" "$vprinter" --dir "$work/printer" --no-text >"$work/printer.out" 2>&1 ||
    { cat "$work/printer.out" >&2; die "the virtual printer did not start"; }
ln -s "$(cat "$work/printer/pty")" "$WINEPREFIX/dosdevices/com7" || die "cannot link COM7"

status=0
wine_wait timeout 200 python3 "$here/printer_tests.py" "$build/vorncomm.exe" "$work/printer" "$work/run" \
    "$here/../../examples/receipt.escpos" || status=$?
[ $status -eq 0 ] || die "printer_tests.py exited with status $status"
echo "run_printer_tests: passed"
