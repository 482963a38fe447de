#!/usr/bin/env bash
# Runs the Wine tests of VornUSBComm.dll.
#
#   run_wine_tests.sh <build-dir> [GROUP...]   the integration groups (all
#                                              when none is named), each in
#                                              a process of its own
#   run_wine_tests.sh <build-dir> --except GROUP...
#                                              every group but those
#   run_wine_tests.sh <build-dir> contract     the contract suite on the DLL
#                                              (extra arguments go to it)
#   run_wine_tests.sh <build-dir> contract-tcp the contract suite on network
#                                              printers over loopback TCP, of
#                                              the program's own
#
# Makes a private Wine prefix, starts the pseudo-terminal peers and links
# them into it as COM ports, and runs the test program from an empty
# directory (a device name that does not resolve must not find a file of
# that name). The prefix's wineserver and the peer are stopped on every way
# out.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../../scripts/runner.sh
source "$(dirname "$0")/../../scripts/runner.sh" run_wine_tests
[ $# -ge 1 ] || die "usage: run_wine_tests.sh <build-dir> [GROUP... | --except GROUP... | contract | contract-tcp]"
runner_build_dir "$1"
shift
dll=$build/VornUSBComm.dll
mode=groups
if [ "${1:-}" = contract ]; then
    shift
    mode=contract
    exe=$build/tests/contract/contract_wine.exe
    # COM4 to COM6 as the suite's ports; COM8 configured, its device absent.
    ports="com4 com5 com6"
elif [ "${1:-}" = contract-tcp ]; then
    shift
    mode=contract-tcp
    exe=$build/tests/contract/contract_tcp_wine.exe
    ports=""
else
    # The groups: each test suite of the program a group.
    exe=$build/tests/wine/vorn_wine_groups.exe
    ports="com4 com5 com12"
fi

runner_need_tools python3
runner_need_built "$dll" DLL
runner_need_built "$exe" "test program"

echo "run_wine_tests: making a private prefix"
# shellcheck source=SCRIPTDIR/../../scripts/wine-env.sh
source "$repo/scripts/wine-env.sh" "$dll"
work=$wine_root

# run_program SECONDS ARGS...: runs the test program in the empty directory.
run_program() {
    local limit=$1 status=0
    shift
    run_waited env -C "$work/run" timeout "$limit" "$wine_run" "$exe" "$@" || status=$?
    [ $status -ne 124 ] || echo "run_wine_tests: the test program did not finish within $limit s" >&2
    return $status
}

echo "run_wine_tests: $wine_bits-bit prefix $WINEPREFIX"
mkdir "$work/peer" "$work/run"
if [ $mode = contract-tcp ]; then
    export WINEPATH
    WINEPATH=$(winpath "$build")
    run_program 240 "$@" || die "the contract suite on network printers failed"
    echo "run_wine_tests: passed"
    exit 0
fi
# shellcheck disable=SC2086 # the port list splits into words
wine_start_peer "$work/peer" $ports || die "the pty peer did not start"
# shellcheck disable=SC2086
wine_link_ports "$work/peer" $ports || die "cannot link the ports"

if [ $mode = groups ]; then
    wine_spooler_ports USB001 com5: NUL: || die "cannot add the spooler ports"
    # The groups: the program's test suites, a parameterised one
    # ("Group/Suite.") counted with its group.
    mapfile -t listed < <(timeout 60 "$wine_run" "$exe" --gtest_list_tests | tr -d '\r' |
        sed -n 's/^\([A-Za-z0-9_]*\)[./].*$/\1/p' | awk '!seen[$0]++')
    [ ${#listed[@]} -gt 0 ] || die "the test program lists no groups"
    groups=("$@")
    if [ ${#groups[@]} -eq 0 ] || [ "${1:-}" = --except ]; then
        groups=()
        for group in "${listed[@]}"; do
            case " ${*:2} " in *" $group "*) ;; *) groups+=("$group") ;; esac
        done
    else
        for group in "${groups[@]}"; do
            case " ${listed[*]} " in *" $group "*) ;; *) die "no group $group (listed: ${listed[*]})" ;; esac
        done
    fi
    failed=()
    for group in "${groups[@]}"; do
        echo "run_wine_tests: group $group"
        started=$SECONDS
        VORN_DLL=$(winpath "$dll") VORN_PEER_DIR=$(winpath "$work/peer") \
            run_program 240 "--gtest_filter=$group.*:$group/*" || failed+=("$group")
        echo "run_wine_tests: group $group took $((SECONDS - started)) s"
    done
    [ ${#failed[@]} -eq 0 ] || die "groups failed: ${failed[*]}"
else
    ln -sfn "$work/absent" "$WINEPREFIX/dosdevices/com8" || die "cannot link com8"
    # The suite's USB printer, whose device the program makes (VORN_USB_DEVICE).
    usb=$(wine_usb_interface 1234 5678 VT0001) || die "cannot add the USB interface"
    # The program finds the DLL through WINEPATH.
    export WINEPATH VORN_PEER_DIR VORN_USB_DEVICE=$usb
    WINEPATH=$(winpath "$build")
    VORN_PEER_DIR=$(winpath "$work/peer")
    run_program 480 "$@" || die "the contract suite failed"
fi
echo "run_wine_tests: passed"
