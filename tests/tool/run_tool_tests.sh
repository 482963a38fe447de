#!/usr/bin/env bash
# Runs the tests of vorncomm.exe under Wine.
#
#   run_tool_tests.sh <build-dir>
#
# Makes a private Wine prefix, starts the pseudo-terminal peers and links
# them as COM5 (a port that records and never answers) and COM6 (a printer
# out of paper: it answers DLE EOT and GS a), makes a USB device interface
# whose path is a third one (it records only), adds spooler ports, and runs
# tool_tests.py, which calls the tool from an empty directory. The prefix's
# wineserver and the peer are stopped on every way out.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../../scripts/runner.sh
source "$(dirname "$0")/../../scripts/runner.sh" run_tool_tests
[ $# -eq 1 ] || die "usage: run_tool_tests.sh <build-dir>"
runner_build_dir "$1"
exe=$build/vorncomm.exe
runner_need_tools python3
runner_need_built "$build/VornUSBComm.dll" DLL
runner_need_built "$exe" tool

echo "run_tool_tests: making a private prefix"
# shellcheck source=SCRIPTDIR/../../scripts/wine-env.sh
source "$repo/scripts/wine-env.sh" "$exe"
work=$wine_root

mkdir "$work/peer" "$work/run" "$work/files"
# COM6's answers: DLE EOT 1 offline, 2 stopped by paper end, 3 no error,
# 4 paper near end and end; its status message: offline, paper end.
wine_start_peer "$work/peer" --dle-eot=com6:1a,32,12,7e --status-back=com6:18000c00 com5 com6 usb ||
    die "the pty peer did not start"
wine_link_ports "$work/peer" com5 com6 || die "cannot link the ports"
# A present USB device interface; the dosdevices link of the name Wine gives
# its path answers CreateFileA.
usb=$(wine_usb_interface 1234 5678 VT0001) || die "cannot add the USB interface"
ln -sfn "$(cat "$work/peer/port-usb.pts")" "$WINEPREFIX/dosdevices/$usb" ||
    die "cannot link the USB interface"

wine_spooler_ports USB001 com5: || die "cannot add the spooler ports"

status=0
run_waited timeout 240 python3 "$here/tool_tests.py" "$exe" "$work/peer" "$work/run" "$work/files" || status=$?
if [ $status -ne 0 ]; then
    [ $status -eq 124 ] && die "the tests did not finish within 240 s"
    die "tool_tests.py exited with status $status"
fi
echo "run_tool_tests: passed"
