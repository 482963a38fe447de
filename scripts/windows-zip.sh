#!/usr/bin/env bash
# Writes build/dist/VornUSBComm-VERSION-windows.zip from the win32 and win64
# builds and the jar (called by scripts/package.sh):
#
#   windows-zip.sh <jar>
#
# One directory, VornUSBComm-VERSION-windows/: x86/ and x64/ (each the DLL,
# libVornUSBComm.dll.a, VornUSBComm.lib, vorncomm.exe), include/port/, the
# CMake package for both halves in lib/cmake/VornUSBComm/, the jar and
# README.txt (Windows line ends).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
[ $# -eq 1 ] || { echo "usage: windows-zip.sh <jar>" >&2; exit 1; }
jar=$1
version=$(bash scripts/version.sh)
dist=$repo/build/dist
name=VornUSBComm-$version-windows
work=$dist/zip-work
rm -rf "$work" "$dist/$name.zip"
top=$work/$name
mkdir -p "$top/include/port" "$top/lib/cmake/VornUSBComm"
for half in win32:x86 win64:x64; do
    build=build/${half%%:*} dir=$top/${half#*:}
    mkdir -p "$dir"
    for file in VornUSBComm.dll libVornUSBComm.dll.a VornUSBComm.lib vorncomm.exe; do
        cp "$build/$file" "$dir/$file"
    done
done
cp include/port/port_api.h include/port/win_types.h "$top/include/port/"
cmake -DOUT="$top/lib/cmake/VornUSBComm" -DPROJECT_VERSION="$version" -P cmake/windows_archive_config.cmake
cp "$jar" "$top/VornUSBComm-$version.jar"
sed "s/@VERSION@/$version/g; s/\$/\r/" packaging/README-windows.txt >"$top/README.txt"
find "$top" -exec touch -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)" {} +
(cd "$work" && zip -qrX "$dist/$name.zip" "$name")
rm -rf "$work"
echo "windows-zip.sh: wrote build/dist/$name.zip"
