#!/usr/bin/env bash
# Runs the slot-contract suite on the real table under Wine.
#
#   run_slots_wine.sh <build-dir> [GTEST ARGS...]
#
# Makes a private prefix, starts the pseudo-terminal peer and links its
# ports into it as COM5 and COM10, registers a USB device interface linked
# to a third port (named to the suite in VORN_USB_DEVICE), and runs the
# suite from an empty directory. The prefix's wineserver and the peer are
# stopped on every way out.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../../scripts/runner.sh
source "$(dirname "$0")/../../scripts/runner.sh" run_slots_wine
[ $# -ge 1 ] || die "usage: run_slots_wine.sh <build-dir> [GTEST ARGS...]"
runner_build_dir "$1"
shift
exe=$build/tests/platform/slot_contract_wine.exe
runner_need_tools python3
runner_need_built "$exe" "test program"

# shellcheck source=SCRIPTDIR/../../scripts/wine-env.sh
source "$repo/scripts/wine-env.sh" "$exe"
work=$wine_root
mkdir "$work/peer" "$work/run"
wine_start_peer "$work/peer" com5 com10 com6 || die "the pty peer did not start"
wine_link_ports "$work/peer" com5 com10 || die "cannot link the ports"
usb=$(wine_usb_interface 1234 5678 SLOTS) || die "cannot add the USB interface"
ln -sfn "$(cat "$work/peer/port-com6.pts")" "$WINEPREFIX/dosdevices/$usb" || die "cannot link the USB interface"
export VORN_USB_DEVICE=$usb
status=0
run_waited env -C "$work/run" timeout 240 "$wine_run" "$exe" "$@" || status=$?
[ $status -ne 124 ] || echo "run_slots_wine: the suite did not finish within 240 s" >&2
[ $status -eq 0 ] || die "the slot-contract suite failed"
echo "run_slots_wine: passed"
