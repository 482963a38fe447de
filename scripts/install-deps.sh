#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, only what is missing.
# With everything present it needs neither root nor the network, and says so.
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev python3 openjdk-17-jdk-headless
          g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 libcli11-dev
          clang libclang-rt-14-dev llvm clang-format git
          pkg-config libfreetype-dev fonts-dejavu-core fonts-wqy-zenhei libqrencode-dev libzint-dev libpng-dev zbar-tools zxing-cpp-tools
          junit5 maven libmaven-compiler-plugin-java libmaven-resources-plugin-java
          libexec-maven-plugin-java chromium chromium-driver python3-selenium
          g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static lintian zip unzip file)
missing=()
for package in "${packages[@]}"; do
    # The architecture-qualified name is what dpkg-query knows for a foreign package.
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#packages[@]} packages present, nothing to install"
    exit 0
fi
echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
