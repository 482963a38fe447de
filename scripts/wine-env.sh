# shellcheck shell=bash
# Sourced by scripts that run Windows programs: makes a private, headless
# Wine prefix.
#
#   source scripts/wine-env.sh [PROGRAM]
#
# The prefix fits PROGRAM, a Windows executable or DLL: a 64-bit one gets a
# 64-bit prefix (WINEARCH=win64, which runs 64-bit and 32-bit programs) and
# the 64-bit loader; a 32-bit one, or no PROGRAM, a 32-bit prefix and the
# 32-bit loader. (Sourced without arguments, it sees its caller's: only a
# file there counts as PROGRAM.) Afterwards: WINEPREFIX, WINEDEBUG, wine_root (a scratch
# directory that goes with the prefix), wine_bits (32 or 64) and wine_run,
# also exported as VORN_WINE: the loader to start programs with. (Debian's
# `wine` starts the 32-bit loader whenever 32-bit Wine is installed.)
# wine_env_cleanup stops the prefix's wineserver (by this prefix only) and
# removes it; it runs at exit unless the caller sets its own trap that calls it.
for wine_tool in wine wineserver timeout od; do
    command -v "$wine_tool" >/dev/null || { echo "FAILED: $wine_tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done

# pe_bits FILE: 64 for a PE32+ x86-64 image, 32 for an i386 one, nothing else.
pe_bits() {
    local header machine
    header=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ') || return 1
    [ -n "$header" ] || return 1
    machine=$(od -An -tx2 -j$((header + 4)) -N2 "$1" 2>/dev/null | tr -d ' ')
    case "$machine" in
        8664) echo 64 ;;
        014c) echo 32 ;;
        *) return 1 ;;
    esac
}

wine_bits=32
if [ -n "${1:-}" ] && [ -f "$1" ]; then
    wine_bits=$(pe_bits "$1") || { echo "FAILED: $1 is no Windows program of a known architecture" >&2; exit 1; }
fi
if [ "$wine_bits" = 64 ]; then
    wine_run=/usr/lib/wine/wine64
    [ -x "$wine_run" ] || { echo "FAILED: 64-bit Wine is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
    export WINEARCH=win64
else
    wine_run=$(command -v wine)
    export WINEARCH=win32
fi
export VORN_WINE=$wine_run
wine_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wine_root=$(mktemp -d "${TMPDIR:-/tmp}/vorn-wine.XXXXXX")
export WINEPREFIX="$wine_root/prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installers in a private prefix
unset DISPLAY WAYLAND_DISPLAY              # headless: message boxes return at once
# Processes started for the prefix's users (peers, printers, test programs)
# by start_ready and run_waited (scripts/processes.sh): stopped by
# wine_env_cleanup before the prefix goes.
# shellcheck source=SCRIPTDIR/processes.sh
source "$wine_repo/scripts/processes.sh"
wine_env_cleanup() {
    stop_started
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
    fi
    rm -rf "$wine_root"
}
trap wine_env_cleanup EXIT
trap 'exit 130' INT TERM HUP
# wine_start_peer DIR ARGS...: starts the pseudo-terminal peer
# (tests/wine/pty_peer.py) in DIR with ARGS, and waits until it is ready.
wine_start_peer() { start_ready "$1/ready" python3 "$wine_repo/tests/wine/pty_peer.py" "$@"; }
# wine_link_ports DIR PORT...: links each of the peer's ports into the prefix
# as the COM or LPT device of its name.
wine_link_ports() {
    local dir=$1 port
    shift
    for port in "$@"; do
        ln -sfn "$(cat "$dir/port-$port.pts")" "$WINEPREFIX/dosdevices/$port" || return 1
    done
}
# winpath PATH: the Windows path on drive Z: of a Linux path.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# wine_usb_interface VID PID SERIAL: makes a USB device interface (the class
# of USB devices) present in the prefix and prints the name Wine gives its
# path, lowercased from the instance: a dosdevices link of that name, or an NT
# symbolic link \??\NAME, answers CreateFileA of the path.
wine_usb_interface() {
    local class='{a5dcbf10-6530-11d2-901f-00c04fb951ed}' instance='USB\VID_'"$1&PID_$2"'\'"$3" key
    key='HKLM\System\CurrentControlSet\Control\DeviceClasses\'"$class"'\##?#USB#VID_'"$1&PID_$2#$3#$class"
    wine_reg_add 'HKLM\System\CurrentControlSet\Enum\'"$instance" /v ClassGUID /t REG_SZ \
        /d '{36fc9e60-c465-11cf-8056-444553540000}' &&
        wine_reg_add "$key" /v DeviceInstance /t REG_SZ /d "$instance" &&
        wine_reg_add "$key"'\#' &&
        wine_reg_add "$key"'\#\Control' /v Linked /t REG_DWORD /d 1 || return 1
    printf 'usb#vid_%s&pid_%s#%s#%s\n' "${1,,}" "${2,,}" "${3,,}" "$class"
}
# wine_reg_add KEY ARGS...: `reg add` in the prefix, quietly.
wine_reg_add() { timeout 60 "$wine_run" reg add "$@" /f >/dev/null 2>&1; }
# wine_spooler_ports NAME...: adds each NAME (USB001, com5:, NUL:, ...) to
# the prefix's list of spooler ports.
wine_spooler_ports() {
    local name
    for name in "$@"; do
        wine_reg_add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Ports' /v "$name" /t REG_SZ /d '' ||
            { echo "wine-env: cannot add spooler port $name" >&2; return 1; }
    done
}
# wine_tcp_monitor_port NAME HOST PORT: a raw port of the Standard TCP/IP
# port monitor in the prefix's registry, as the spooler's set-up writes it.
wine_tcp_monitor_port() {
    local key='HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Standard TCP/IP Port\Ports\'"$1"
    wine_reg_add "$key" /v HostName /t REG_SZ /d "$2" &&
        wine_reg_add "$key" /v PortNumber /t REG_DWORD /d "$3" &&
        wine_reg_add "$key" /v Protocol /t REG_DWORD /d 1 ||
        { echo "wine-env: cannot add the TCP/IP port $1" >&2; return 1; }
}
# Making a prefix fails now and then while other prefixes are being made
# ("could not load kernel32.dll"): a failed attempt's prefix is stopped and
# removed, and the prefix is made anew, three times at most.
wine_booted=0
for wine_attempt in 1 2 3; do
    if timeout 120 "$wine_run" wineboot -i >"$wine_root/wineboot.log" 2>&1; then
        wine_booted=1
        break
    fi
    echo "wine-env: making the prefix failed (attempt $wine_attempt); see below" >&2
    tail -5 "$wine_root/wineboot.log" >&2
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
done
[ "$wine_booted" = 1 ] || { echo "FAILED: wineboot -i" >&2; exit 1; }
unset wine_booted wine_attempt
