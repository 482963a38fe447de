#!/usr/bin/env bash
# Installs what is missing, builds the DLL and prints a receipt through it
# under Wine to a virtual printer: a pseudo-terminal linked in as COM5,
# whose far end records what arrives. Shows what the printer received.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bash scripts/install-deps.sh
cmake --preset win32
cmake --build --preset win32

source scripts/wine-env.sh
peer_dir="$wine_root/peer"
mkdir -p "$peer_dir"
python3 tests/wine/pty_peer.py "$peer_dir" com5 &
peer=$!
trap 'kill $peer 2>/dev/null || true; wine_env_cleanup' EXIT
for _ in $(seq 100); do [ -e "$peer_dir/ready" ] && break; sleep 0.1; done
[ -e "$peer_dir/ready" ] || { echo "virtual printer did not start" >&2; exit 1; }
ln -s "$(cat "$peer_dir/port-com5.pts")" "$WINEPREFIX/dosdevices/com5"

echo "--- the demo, printing to COM5 ---"
(cd "$wine_root" && wine "$repo/build/win32/print_demo.exe" COM5)
echo "--- what the virtual printer received ---"
sed 's/\x1b@/<ESC @>/' "$peer_dir/port-com5.rx"
