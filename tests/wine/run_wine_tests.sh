#!/usr/bin/env bash
# Runs the Wine integration tests of VornUSBComm.dll.
#
#   run_wine_tests.sh <build-dir>
#
# Makes a private Wine prefix, starts the pseudo-terminal peers and links
# them as COM4, COM5 and COM12, adds spooler ports, and runs the test
# program from an empty directory. The prefix's wineserver and the peers are
# stopped on every way out.
set -u

die() {
    echo "run_wine_tests: FAILED: $*" >&2
    exit 1
}

[ $# -eq 1 ] || die "usage: run_wine_tests.sh <build-dir>"
[ -d "$1" ] || die "no build directory $1"
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dll=$build/VornUSBComm.dll
exe=$build/tests/wine/vorn_wine_tests.exe

command -v python3 >/dev/null 2>&1 || die "python3 not found (install it: bash scripts/install-deps.sh)"
[ -f "$dll" ] || die "DLL missing: $dll (build it: cmake --build --preset win32 or win64)"
[ -f "$exe" ] || die "test program missing: $exe (build it: cmake --build --preset win32 or win64)"

echo "run_wine_tests: making a private prefix"
source "$here/../../scripts/wine-env.sh" "$dll"
work=$wine_root

peer_pid=
test_pid=
cleanup() {
    if [ -n "$test_pid" ]; then
        kill "$test_pid" 2>/dev/null
        wait "$test_pid" 2>/dev/null
    fi
    if [ -n "$peer_pid" ]; then
        kill "$peer_pid" 2>/dev/null
        wait "$peer_pid" 2>/dev/null
    fi
    wine_env_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A Windows path on drive Z: for a Linux path.
winpath() { printf 'Z:%s' "${1//\//\\}"; }


echo "run_wine_tests: $wine_bits-bit prefix $WINEPREFIX"
mkdir "$work/peer" "$work/run"
# COM4 starts far from the infrared settings so that the test sees the open set them.
# COM7 is a slow printer: it reads 16 KB/s.
python3 "$here/pty_peer.py" "$work/peer" --slow=com7:16000 com4=115200,7,E,2,crtscts+ixon+ixoff com5 com7 com12 &
peer_pid=$!
wait_ready "$work/peer/ready" "$peer_pid" || die "the pty peer did not start"
for port in com4 com5 com7 com12; do
    ln -sfn "$(cat "$work/peer/port-$port.pts")" "$WINEPREFIX/dosdevices/$port" || die "cannot link $port"
done

for value in USB001 com5: NUL:; do
    timeout 60 "$wine_run" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Ports' /v "$value" /t REG_SZ /d '' /f \
        >/dev/null 2>&1 || die "cannot add spooler port $value"
done

# The test program runs in an empty directory: a device name that does not
# resolve must not find a file of that name.
# In the background so that a signal reaches the traps at once.
(cd "$work/run" && exec timeout 240 "$wine_run" "$exe" "$(winpath "$dll")" "$(winpath "$work/peer")") &
test_pid=$!
wait "$test_pid"
status=$?
test_pid=
if [ $status -ne 0 ]; then
    [ $status -eq 124 ] && die "the test program did not finish within 240 s"
    die "the test program exited with status $status"
fi
echo "run_wine_tests: passed"
