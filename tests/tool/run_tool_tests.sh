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

die() {
    echo "run_tool_tests: FAILED: $*" >&2
    exit 1
}

[ $# -eq 1 ] || die "usage: run_tool_tests.sh <build-dir>"
[ -d "$1" ] || die "no build directory $1"
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exe=$build/vorncomm.exe

command -v python3 >/dev/null 2>&1 || die "python3 not found (install it: bash scripts/install-deps.sh)"
[ -f "$build/VornUSBComm.dll" ] || die "DLL missing: $build/VornUSBComm.dll (build it: cmake --build --preset win32 or win64)"
[ -f "$exe" ] || die "tool missing: $exe (build it: cmake --build --preset win32 or win64)"

echo "run_tool_tests: making a private prefix"
source "$here/../../scripts/wine-env.sh" "$exe"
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

for value in USB001 com5:; do
    wine_reg_add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Ports' /v "$value" /t REG_SZ /d '' ||
        die "cannot add spooler port $value"
done

status=0
wine_wait timeout 240 python3 "$here/tool_tests.py" "$exe" "$work/peer" "$work/run" "$work/files" || status=$?
if [ $status -ne 0 ]; then
    [ $status -eq 124 ] && die "the tests did not finish within 240 s"
    die "tool_tests.py exited with status $status"
fi
echo "run_tool_tests: passed"
