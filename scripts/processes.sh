# shellcheck shell=bash
# Sourced by scripts that run processes in the background (peers, printers,
# the program under test): starts them, waits for them within bounds, and
# stops them on the way out. The caller's exit trap calls stop_started.
#
# started_pids: the processes start_ready and run_waited started that have
# not ended yet.
started_pids=()
# stop_started: stops every process of started_pids and waits for it.
stop_started() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    started_pids=()
}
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
# start_ready READY COMMAND...: starts COMMAND in the background (its process
# id is the last of started_pids) and waits for the file READY, its sign that
# it is ready; fails when it does not come.
start_ready() {
    local ready=$1 pid
    shift
    "$@" &
    pid=$!
    started_pids+=("$pid")
    wait_ready "$ready" "$pid"
}
# run_waited COMMAND...: runs COMMAND in the background, so that a signal
# reaches the traps at once, and returns its status.
run_waited() {
    local pid status=0 p kept=()
    "$@" &
    pid=$!
    started_pids+=("$pid")
    wait "$pid" || status=$?
    for p in "${started_pids[@]}"; do
        [ "$p" = "$pid" ] || kept+=("$p")
    done
    started_pids=("${kept[@]}")
    return $status
}
