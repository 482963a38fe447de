# shellcheck shell=bash disable=SC2034 # its variables are for the caller
# Sourced first by the scripts that run a test program, before they make a
# Wine prefix (scripts/wine-env.sh): how they fail, and the checks of what a
# run needs.
#
#   source scripts/runner.sh NAME
#
# Afterwards: runner_name (NAME, the start of every message), here (the
# caller's directory) and repo (the repository's top).
runner_name=$1
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# die MESSAGE...: says that the run failed, and why, and exits 1.
die() {
    echo "$runner_name: FAILED: $*" >&2
    exit 1
}
# runner_build_dir DIR: sets build to the absolute path of the build
# directory DIR.
runner_build_dir() {
    [ -d "$1" ] || die "no build directory $1"
    build=$(cd "$1" && pwd)
}
# runner_need_tools TOOL...: dies when a TOOL is not on the path.
runner_need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool not found (install it: bash scripts/install-deps.sh)"
    done
}
# runner_need_built FILE WHAT: dies when FILE, a part of a Windows build
# (WHAT says which), is missing.
runner_need_built() {
    [ -f "$1" ] || die "$2 missing: $1 (build it: cmake --build --preset win32 or win64)"
}
