#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz, clang) and runs them side by
# side, each for the given seconds (default 60) on a copy of its seed corpus
# in fuzz/corpus/, so that a run never grows the committed corpus. Prints each
# target's final libFuzzer stats line; fails when a target finds a crash (the
# input is kept under build/fuzz/crashes/). FUZZ_BUILD_DIR builds elsewhere
# than build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds]" >&2; exit 2; }

# One target per seed corpus: fuzz/corpus/<target>/.
targets=()
for dir in fuzz/corpus/*/; do
    dir=${dir%/}
    targets+=("${dir##*/}")
done
out=${FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$out" >/dev/null
cmake --build "$out" --target "${targets[@]}"
work=$(mktemp -d)
pids=()
stop_targets() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap stop_targets EXIT
mkdir -p "$out/crashes"
echo "=== fuzz: ${targets[*]}, ${seconds} s each, side by side ==="
for target in "${targets[@]}"; do
    corpus="$work/$target"
    mkdir -p "$corpus"
    cp "fuzz/corpus/$target"/* "$corpus/"
    "$out/$target" "$corpus" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$out/crashes/$target-" >"$out/$target.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    log="$out/$target.log"
    status=0
    wait "${pids[$i]}" || status=$?
    echo "=== fuzz: $target ==="
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
    if [ "$status" -ne 0 ]; then
        echo "FAILED: $target found a crash (exit $status); log: $log" >&2
        grep -E -A2 'invariant broken|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error' "$log" | head -20 >&2 || true
        grep -E 'Test unit written to' "$log" >&2 || true
        failed=1
    fi
done
pids=()
exit "$failed"
