#!/usr/bin/env bash
# Runs the write benchmarks on demand: the simulator on the host, and the real
# DLL under Wine in a private prefix. Prints the times and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null && cmake --build --preset host --target write_bench >/dev/null
cmake --preset win32 >/dev/null && cmake --build --preset win32 >/dev/null
./build/host/bench/host/write_bench

source scripts/wine-env.sh
wine build/win32/write_bench_win.exe "$(winepath -w build/win32/VornUSBComm.dll)"
