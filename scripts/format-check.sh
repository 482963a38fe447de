#!/usr/bin/env bash
# Checks that the C and C++ sources are laid out as .clang-format says
# (subdirectories may add their own), with Debian's clang-format 14: other
# versions lay out some constructs differently.
#
#   bash scripts/format-check.sh          lists the files that differ, exit 1
#   bash scripts/format-check.sh --diff   the same, with each file's diff
#   bash scripts/format-check.sh --fix    rewrites them
#
# The files are those git tracks, so it runs in a checkout.
set -euo pipefail
# shellcheck source=SCRIPTDIR/runner.sh
source "$(dirname "$0")/runner.sh" format-check
mode=${1:-check}
case $mode in check | --diff | --fix) ;; *) die "usage: format-check.sh [--diff | --fix]" ;; esac
runner_need_tools clang-format git
version=$(clang-format --version)
[[ $version == *" version 14."* ]] || die "needs clang-format 14, found: $version"
cd "$repo"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || die "$repo is not a git checkout"
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
if [ "$mode" = --fix ]; then
    clang-format -i --style=file -- "${files[@]}"
    echo "format-check: ${#files[@]} files laid out"
    exit 0
fi
differ=0
for f in "${files[@]}"; do
    if ! clang-format --style=file -- "$f" | cmp -s - "$f"; then
        differ=$((differ + 1))
        echo "$f"
        [ "$mode" = --diff ] && { clang-format --style=file -- "$f" | diff -u "$f" - || true; }
    fi
done
if [ $differ -gt 0 ]; then
    die "$differ of ${#files[@]} files are not laid out as .clang-format says (bash scripts/format-check.sh --fix)"
fi
echo "format-check: ${#files[@]} files as .clang-format lays them out"
