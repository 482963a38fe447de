#!/usr/bin/env bash
# Runs the benchmarks on demand and prints their figures: PMWritePort of 1 MiB
# against direct platform calls on the simulator, the virtual printer's decode
# and render speed against a 115200-baud line, status polls in a real JVM,
# the posix library's listing, writes and reads on Linux against the bare
# system calls, and the real DLLs' write (32-bit and 64-bit) under Wine to a
# pipe and to a pty COM port, each in a private prefix of its architecture;
# network printers over loopback against bare socket calls (bench/net/), on
# Linux and under both DLLs;
# the port tool's print with a console against piped and against one
# PMWritePort call (bench/tool_bench.py), on Linux and under Wine.
# Builds what they need first. Every comparison
# is the median of alternating pairs' ratios with its spread (bench/paired.h).
#
#   bash bench/run.sh [--self-check]
#
# --self-check: the write benchmarks also run with a fixed delay added to
# their direct side and say whether the median moved by it. VORN_BUILD_HOST,
# VORN_BUILD_LINUX, VORN_BUILD_WIN32 and VORN_BUILD_WIN64 name other build
# directories (default build/host, build/linux, build/win32, build/win64).
set -euo pipefail
cd "$(dirname "$0")/.."
host=${VORN_BUILD_HOST:-build/host}
linux=${VORN_BUILD_LINUX:-build/linux}
win32=${VORN_BUILD_WIN32:-build/win32}
win64=${VORN_BUILD_WIN64:-build/win64}

cmake --preset host -B "$host" >/dev/null
cmake --build "$host" --target write_bench VornUSBComm vorn_poll_bench poll_bench_java vprinter_bench >/dev/null
cmake --preset linux -B "$linux" >/dev/null
cmake --build "$linux" --target linux_bench net_bench vorncomm one_write >/dev/null
for preset in win32 win64; do
    cmake --preset "$preset" -B "${!preset}" >/dev/null
    cmake --build "${!preset}" --target VornUSBComm write_bench_win net_bench_win vorncomm one_write >/dev/null
done
host=$(cd "$host" && pwd)

# A self-check that did not see its delay fails its benchmark; the others still run.
failed=0
"$host/bench/host/write_bench" "$@" || failed=1
"$host/tools/vprinter/vprinter_bench" "$@"
"$linux/bench/linux/linux_bench" "$@" || failed=1
# Network printers over loopback, on one processor: the writer and the far
# end then take turns alike on both sides (spread across processors, the
# scheduler's placement spreads the pairs by a third): the first processor
# this run may use.
one_cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
taskset -c "$one_cpu" "$linux/bench/linux/net_bench" "$@" || failed=1
python3 bench/tool_bench.py linux "$linux" || failed=1

# A fixed, pre-touched heap: its growth would otherwise hide the library's.
java -Xms256m -Xmx256m -XX:+AlwaysPreTouch -Djava.library.path="$host:$host/bench/jvm" \
    -cp "$host/VornUSBComm.jar:$host/bench/jvm/classes" PollBench

for win in "$win32" "$win64"; do
    (
        source scripts/wine-env.sh "$win/VornUSBComm.dll"
        echo "--- $wine_bits-bit DLL under Wine ---"
        # COM5: a pseudo-terminal that a peer on this side drains.
        mkdir "$wine_root/peer"
        wine_start_peer "$wine_root/peer" com5 || { echo "FAILED: the pty peer did not start" >&2; exit 1; }
        wine_link_ports "$wine_root/peer" com5
        "$wine_run" "$win/write_bench_win.exe" "$(winepath -w "$win/VornUSBComm.dll")" --com=COM5 "$@"
        taskset -c "$one_cpu" "$wine_run" "$win/net_bench_win.exe" "$(winepath -w "$win/VornUSBComm.dll")" "$@"
        python3 bench/tool_bench.py wine "$win"
    ) || failed=1
done
exit "$failed"
