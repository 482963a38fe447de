#!/usr/bin/env bash
# Runs vorncomm.exe under Wine against the virtual receipt printer.
#
#   run_printer_tests.sh <win32-or-win64-build-dir> <vprinter>
#
# Makes a private Wine prefix, starts the printer and links its
# pseudo-terminal as COM7, and runs printer_tests.py. The printer and the
# prefix's wineserver are stopped on every way out.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../../scripts/runner.sh
source "$(dirname "$0")/../../scripts/runner.sh" run_printer_tests
[ $# -eq 2 ] || die "usage: run_printer_tests.sh <win32-or-win64-build-dir> <vprinter>"
runner_build_dir "$1"
vprinter=$2
runner_need_built "$build/vorncomm.exe" tool
[ -x "$vprinter" ] || die "virtual printer missing: $vprinter (cmake --build --preset host --target vprinter)"
runner_need_tools python3

# shellcheck source=SCRIPTDIR/../../scripts/wine-env.sh
source "$repo/scripts/wine-env.sh" "$build/vorncomm.exe"
work=$wine_root
mkdir "$work/printer" "$work/run"

start_ready "$work/printer/ready" "$vprinter" --dir "$work/printer" --no-text >"$work/printer.out" 2>&1 ||
    { cat "$work/printer.out" >&2; die "the virtual printer did not start"; }
ln -s "$(cat "$work/printer/pty")" "$WINEPREFIX/dosdevices/com7" || die "cannot link COM7"

status=0
run_waited timeout 200 python3 "$here/printer_tests.py" "$build/vorncomm.exe" "$work/printer" "$work/run" \
    "$repo/examples/receipt.escpos" || status=$?
[ $status -eq 0 ] || die "printer_tests.py exited with status $status"

# The same over TCP: a second printer, named by a port of the TCP/IP port
# monitor, then by TCP:.
mkdir "$work/net-printer"
start_ready "$work/net-printer/ready" "$vprinter" --dir "$work/net-printer" --no-text --tcp 0 \
    >"$work/net-printer.out" 2>&1 || { cat "$work/net-printer.out" >&2; die "the network printer did not start"; }
address=$(cat "$work/net-printer/tcp")
wine_tcp_monitor_port IP_VPRINTER "${address%:*}" "${address##*:}" || die "cannot add the TCP/IP port"
run_waited timeout 200 python3 "$here/printer_tests.py" "$build/vorncomm.exe" "$work/net-printer" "$work/run" \
    "$repo/examples/receipt.escpos" IP_VPRINTER || status=$?
[ $status -eq 0 ] || die "printer_tests.py on IP_VPRINTER exited with status $status"
out=$(run_waited env -C "$work/run" timeout 60 "$wine_run" "$build/vorncomm.exe" status "TCP:$address" | tr -d '\r') ||
    die "status TCP:$address failed: $out"
echo "ok    status by TCP: name"
echo "run_printer_tests: passed"
