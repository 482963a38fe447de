# Sourced by scripts that run Windows programs: makes a private Wine prefix
# and stops its wineserver (by this prefix only) when the script exits.
# Afterwards: WINEPREFIX, WINEDEBUG and wine_root (a scratch directory).
command -v wine >/dev/null || { echo "wine is missing: run scripts/install-deps.sh" >&2; exit 1; }
wine_root=$(mktemp -d)
export WINEPREFIX="$wine_root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine_env_cleanup() {
    WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
    WINEPREFIX="$WINEPREFIX" wineserver -w 2>/dev/null || true
    rm -rf "$wine_root"
}
trap wine_env_cleanup EXIT
wineboot -i >/dev/null 2>&1
