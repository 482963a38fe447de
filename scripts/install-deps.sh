#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, if it is missing.
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev python3 openjdk-17-jdk-headless
          g++-mingw-w64-i686-posix wine wine32:i386 libcli11-dev
          clang libclang-rt-14-dev llvm
          pkg-config libfreetype-dev fonts-dejavu-core libqrencode-dev libzint-dev libpng-dev zbar-tools)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -q
fi
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
