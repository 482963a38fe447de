#!/usr/bin/env bash
# Prints the product's version, the one of project(VornUSBComm VERSION ...)
# in CMakeLists.txt; fails when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(VornUSBComm VERSION \([0-9][0-9.]*\) .*$/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project(VornUSBComm VERSION ...) in CMakeLists.txt" >&2; exit 1; }
echo "$version"
