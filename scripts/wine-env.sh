# Sourced by scripts that run Windows programs: makes a private, headless
# Wine prefix. wine_env_cleanup stops its wineserver (by this prefix only)
# and removes it; it runs at exit unless the caller sets its own trap that
# calls it. Afterwards: WINEPREFIX, WINEDEBUG and wine_root (a scratch
# directory that goes with the prefix).
for wine_tool in wine wineboot wineserver timeout; do
    command -v "$wine_tool" >/dev/null || { echo "FAILED: $wine_tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
wine_root=$(mktemp -d "${TMPDIR:-/tmp}/vorn-wine.XXXXXX")
export WINEPREFIX="$wine_root/prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installers in a private prefix
unset DISPLAY WAYLAND_DISPLAY              # headless: message boxes return at once
wine_env_cleanup() {
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1
        wineserver -w >/dev/null 2>&1
    fi
    rm -rf "$wine_root"
}
trap wine_env_cleanup EXIT
# wait_ready FILE PID: waits up to 10 s for FILE, the sign that the process
# PID (a peer or printer started in the background) is ready; fails at once
# when that process has gone.
wait_ready() {
    local i
    for ((i = 0; i < 100; i++)); do
        [ -e "$1" ] && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
timeout 120 wineboot -i >"$wine_root/wineboot.log" 2>&1 ||
    { cat "$wine_root/wineboot.log" >&2; echo "FAILED: wineboot -i" >&2; exit 1; }
