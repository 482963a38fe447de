#!/usr/bin/env bash
# Runs the Linux vorncomm against the virtual receipt printer.
#
#   run_linux_printer_tests.sh <linux-build-dir> <vprinter>
#
# Starts the printer, writes a port map that names its pseudo-terminal COM7
# (VORNUSBCOMM_PORTS), checks that `vorncomm ports` shows that map, and runs
# printer_tests.py; then stall_tests.py (a port that stops taking bytes).
# The printer is stopped on every way out.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../../scripts/runner.sh
source "$(dirname "$0")/../../scripts/runner.sh" run_linux_printer_tests
[ $# -eq 2 ] || die "usage: run_linux_printer_tests.sh <linux-build-dir> <vprinter>"
runner_build_dir "$1"
vprinter=$2
[ -x "$build/vorncomm" ] || die "tool missing: $build/vorncomm (cmake --build --preset linux)"
[ -x "$vprinter" ] || die "virtual printer missing: $vprinter (cmake --build --preset host --target vprinter)"
# shellcheck source=SCRIPTDIR/../../scripts/processes.sh
source "$repo/scripts/processes.sh"

work=$(mktemp -d /tmp/vorn-linux-tool-XXXXXX)
mkdir "$work/printer" "$work/run"
trap 'stop_started; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

start_ready "$work/printer/ready" "$vprinter" --dir "$work/printer" --no-text >"$work/printer.out" 2>&1 ||
    { cat "$work/printer.out" >&2; die "the virtual printer did not start"; }
pty=$(cat "$work/printer/pty")
printf '# the virtual printer\nCOM7 %s\nCOM8\n' "$pty" >"$work/ports"
export VORNUSBCOMM_PORTS=$work/ports

ports=$("$build/vorncomm" ports) || die "vorncomm ports failed"
grep -qx "port map: $work/ports" <<<"$ports" || die "ports: no map file line: $ports"
grep -qx "  COM7 -> $pty (present), default /dev/ttyS6" <<<"$ports" || die "ports: no COM7 line: $ports"
grep -qx "  line 3 skipped: no path after the name" <<<"$ports" || die "ports: the skipped line not shown: $ports"
echo "ok    ports: the map, COM7 and the skipped line"

timeout 200 python3 "$here/printer_tests.py" "$build/vorncomm" "$work/printer" "$work/run" \
    "$repo/examples/receipt.escpos"

# The same over TCP, a second printer named by the map and by TCP:.
mkdir "$work/net-printer"
start_ready "$work/net-printer/ready" "$vprinter" --dir "$work/net-printer" --no-text --tcp 0 \
    >"$work/net-printer.out" 2>&1 || { cat "$work/net-printer.out" >&2; die "the network printer did not start"; }
address=$(cat "$work/net-printer/tcp")
printf 'COM7 %s\nPRN1 TCP:%s\n' "$pty" "$address" >"$work/ports"
ports=$("$build/vorncomm" ports) || die "vorncomm ports failed"
grep -qx "  PRN1 -> TCP:$address (network printer)" <<<"$ports" || die "ports: no PRN1 line: $ports"
grep -qx "PRN1" <<<"$ports" || die "ports: PRN1 not listed: $ports"
echo "ok    ports: the network printer PRN1 at $address"
timeout 200 python3 "$here/printer_tests.py" "$build/vorncomm" "$work/net-printer" "$work/run" \
    "$repo/examples/receipt.escpos" PRN1
out=$("$build/vorncomm" status "TCP:$address") || die "status TCP:$address failed: $out"
echo "ok    status by TCP: name"
set +e
out=$("$build/vorncomm" print NOSUCHPRN "$repo/examples/receipt.escpos" 2>&1)
code=$?
set -e
[ $code -eq 1 ] && grep -q "unknown port kind: NOSUCHPRN" <<<"$out" && grep -q "vorncomm ports shows the port map" <<<"$out" ||
    die "an unknown name: exit $code: $out"
set +e
out=$("$build/vorncomm" print TCP:127.0.0.1:1 "$repo/examples/receipt.escpos" 2>&1)
code=$?
set -e
[ $code -eq 2 ] && grep -q "1796" <<<"$out" || die "nothing listening: exit $code: $out"
echo "ok    an unknown name and nothing listening, with the library's reason"
timeout 100 python3 "$here/stall_tests.py" "$build/vorncomm" "$work/run"
echo "run_linux_printer_tests: passed"
