#!/usr/bin/env bash
# Prints the package's version, the one the CMake package is made with
# (VORN_PACKAGE_VERSION in cmake/import_libs.cmake); fails when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^set(VORN_PACKAGE_VERSION \([0-9][0-9.]*\))$/\1/p' cmake/import_libs.cmake)
[ -n "$version" ] || { echo "no VORN_PACKAGE_VERSION in cmake/import_libs.cmake" >&2; exit 1; }
echo "$version"
