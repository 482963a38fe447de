#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: host unit tests
# (plain, AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer),
# the Java class in a real JVM on the host library, the real DLLs' tests
# (32-bit and 64-bit) under Wine, the Linux library (posix backend) on
# pseudo-terminals, natively and built for 64-bit and 32-bit ARM under
# qemu-user, the jar for every till with its Maven repository, the Debian
# packages and the Windows archive (scripts/package.sh) and their users'
# view of them, and the fuzzers; first, that the sources are laid out as
# .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for tool in cmake ninja i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine /usr/lib/wine/wine64 python3 javac jar java \
            mvn strip aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ qemu-aarch64-static qemu-arm-static \
            lintian dpkg-deb zip unzip file; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing" >&2; exit 1; }
done

echo "=== layout: the C and C++ sources as .clang-format says ==="
bash scripts/format-check.sh
presets=(host host-asan host-tsan win32 win64 linux linux-aarch64 linux-armhf)
for preset in "${presets[@]}"; do
    echo "=== build: $preset ==="
    cmake --preset "$preset"
    cmake --build --preset "$preset"
done
for preset in "${presets[@]}"; do
    echo "=== test: $preset ==="
    ctest --preset "$preset" --no-tests=error
done
echo "=== package: the jar for every till, the Debian packages, the Windows archive ==="
bash scripts/package.sh
echo "=== jar tests ==="
bash tests/jar/run_jar_tests.sh
echo "=== package tests: Debian packages installed and unpacked, the Windows archive ==="
bash tests/packages/run_package_tests.sh
echo "=== figures ==="
build/host/tests/host/bridge_tests --gtest_filter='FaultSweep.*' | grep "injection points"
build/host-tsan/tests/host/bridge_tests --gtest_filter='*Concurrent*' | grep "bytes written" |
    sed 's/^/ThreadSanitizer soak: /'
echo "=== fuzz: 60 s per target, side by side ==="
bash scripts/fuzz.sh 60
echo "=== all tests passed ==="
