#!/usr/bin/env bash
# The packages of build/dist as a till's installer and an integrator meet
# them (after scripts/package.sh):
#   - lintian on every Debian package, with no error;
#   - the amd64 packages installed with dpkg --root into a scratch root: the
#     files, the port map kept as a conffile over a reinstall and a removal,
#     vorncomm --version and its reading of the sample map, and the C
#     consumer (consumer/) built with find_package against the root and run
#     on a pseudo-terminal;
#   - the arm64 and armhf packages unpacked (dpkg -x): vorncomm --version and
#     the consumer, cross-built against the unpacked root, under qemu-user;
#   - the Windows archive unpacked: its layout, then tests/install's
#     consumers built against each half and run under Wine.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../../scripts/runner.sh
source "$(dirname "$0")/../../scripts/runner.sh" run_package_tests
runner_need_tools lintian dpkg dpkg-deb unzip cmake ninja gcc aarch64-linux-gnu-gcc arm-linux-gnueabihf-gcc \
    qemu-aarch64-static qemu-arm-static
version=$(bash "$repo/scripts/version.sh")
dist=$repo/build/dist
packages=(libvornusbcomm1 vornusbcomm vornusbcomm-dev)
zip=$dist/VornUSBComm-$version-windows.zip
files=("$zip")
for p in "${packages[@]}"; do
    for arch in amd64 arm64 armhf; do files+=("$dist/${p}_${version}_$arch.deb"); done
done
for file in "${files[@]}"; do
    [ -f "$file" ] || die "$file is missing (bash scripts/package.sh writes it)"
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-packages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "run_package_tests: lintian"
lintian_status=0
lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$dist"/*.deb 2>&1) || lintian_status=$?
[ -z "$lintian_out" ] || grep -v 'running with root privileges' <<<"$lintian_out" || true
[ "$lintian_status" -eq 0 ] || die "lintian reports an error"

# check_vorncomm <root> [emulator...]: vorncomm of the root prints the
# version and reads the sample port map without skipping a line.
check_vorncomm() {
    local root=$1 out
    shift
    out=$(LD_LIBRARY_PATH=$root/usr/lib "$@" "$root/usr/bin/vorncomm" --version) || die "vorncomm --version failed"
    [ "$out" = "vorncomm $version" ] || die "vorncomm --version printed: $out"
    out=$(VORNUSBCOMM_PORTS=$root/etc/vornusbcomm/ports LD_LIBRARY_PATH=$root/usr/lib "$@" "$root/usr/bin/vorncomm" ports) ||
        die "vorncomm ports failed: $out"
    grep -q "^port map: $root/etc/vornusbcomm/ports$" <<<"$out" || die "vorncomm ports did not read the sample map: $out"
    ! grep -q skipped <<<"$out" || die "the sample port map has a line vorncomm skips: $out"
}

# consumer <root> <build dir> [cmake options...] -- [emulator...]: builds
# consumer/ against the root's CMake package and runs it.
consumer() {
    local root=$1 dir=$2 options=() out
    shift 2
    while [ "$1" != -- ]; do options+=("$1"); shift; done
    shift
    cmake -S "$here/consumer" -B "$dir" -G Ninja -DVornUSBComm_DIR="$root/usr/lib/cmake/VornUSBComm" \
        "${options[@]}" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; die "configuring the consumer"; }
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; die "building the consumer"; }
    mkdir -p "$dir/run"
    out=$(LD_LIBRARY_PATH=$root/usr/lib timeout 60 "$@" "$dir/consumer" "$dir/run") ||
        { echo "$out" >&2; die "the consumer failed"; }
    printf '  %s\n' "${out//$'\n'/$'\n'  }"
    tail -n 1 <<<"$out" | grep -Eq '^consumer: [0-9]+ checks, 0 failed$' || die "the consumer did not run to its end"
}

echo "run_package_tests: amd64, installed with dpkg --root"
root=$scratch/amd64
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The root holds no C library of its own: dependencies are not checked there.
dpkg_root() {
    dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends --log=/dev/null "$@" \
        >>"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; die "dpkg $*"; }
}
debs=()
for p in "${packages[@]}"; do debs+=("$dist/${p}_${version}_amd64.deb"); done
dpkg_root -i "${debs[@]}"
for file in usr/lib/libVornUSBComm.so.$version usr/lib/libVornUSBComm.so.1 usr/lib/libVornUSBComm.so \
            usr/include/port/port_api.h usr/include/port/win_types.h usr/bin/vorncomm \
            usr/lib/cmake/VornUSBComm/VornUSBCommConfig.cmake usr/lib/cmake/VornUSBComm/VornUSBCommConfigVersion.cmake \
            usr/share/java/vornusbcomm-$version.jar usr/share/java/vornusbcomm.jar usr/share/man/man1/vorncomm.1.gz \
            etc/vornusbcomm/ports usr/share/doc/vornusbcomm/copyright usr/share/doc/libvornusbcomm1/copyright; do
    [ -e "$root/$file" ] || die "not installed: /$file"
done
cmp -s "$root/usr/share/java/vornusbcomm.jar" "$dist/VornUSBComm-$version.jar" || die "the packaged jar is not build/dist's"
# The till's own port map survives a reinstall and a removal of the package.
echo "COM5 /dev/ttyUSB0" >>"$root/etc/vornusbcomm/ports"
dpkg_root -i "$dist/vornusbcomm_${version}_amd64.deb"
tail -n 1 "$root/etc/vornusbcomm/ports" | grep -qx "COM5 /dev/ttyUSB0" || die "a reinstall replaced the edited port map"
dpkg_root -r vornusbcomm
[ ! -e "$root/usr/bin/vorncomm" ] || die "the removal left vorncomm"
tail -n 1 "$root/etc/vornusbcomm/ports" | grep -qx "COM5 /dev/ttyUSB0" || die "the removal took the edited port map"
dpkg_root --purge vornusbcomm
[ ! -e "$root/etc/vornusbcomm/ports" ] || die "the purge left the port map"
dpkg_root -i "$dist/vornusbcomm_${version}_amd64.deb"
check_vorncomm "$root"
consumer "$root" "$scratch/consumer-amd64" --
echo "run_package_tests: amd64 passed"

for entry in arm64:aarch64-linux-gnu:linux-aarch64:qemu-aarch64-static armhf:arm-linux-gnueabihf:linux-armhf:qemu-arm-static; do
    IFS=: read -r arch triplet toolchain qemu <<<"$entry"
    echo "run_package_tests: $arch, unpacked, under qemu-user"
    root=$scratch/$arch
    for p in "${packages[@]}"; do dpkg -x "$dist/${p}_${version}_$arch.deb" "$root"; done
    machine=$(readelf -h "$root/usr/lib/libVornUSBComm.so.$version" | sed -n 's/^ *Machine: *//p')
    echo "  libVornUSBComm.so.$version: $machine"
    check_vorncomm "$root" "$qemu" -L "/usr/$triplet"
    consumer "$root" "$scratch/consumer-$arch" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain.cmake" -- \
        "$qemu" -L "/usr/$triplet"
    echo "run_package_tests: $arch passed"
done

echo "run_package_tests: the Windows archive"
unzip -q "$zip" -d "$scratch/zip"
top=$scratch/zip/VornUSBComm-$version-windows
for file in README.txt VornUSBComm-$version.jar include/port/port_api.h include/port/win_types.h \
            lib/cmake/VornUSBComm/VornUSBCommConfig.cmake lib/cmake/VornUSBComm/VornUSBCommConfigVersion.cmake; do
    [ -f "$top/$file" ] || die "not in the archive: $file"
done
for half in x86:win32:'PE32 executable' x64:win64:'PE32+ executable'; do
    IFS=: read -r dir preset kind <<<"$half"
    for file in VornUSBComm.dll libVornUSBComm.dll.a VornUSBComm.lib vorncomm.exe; do
        [ -f "$top/$dir/$file" ] || die "not in the archive: $dir/$file"
    done
    file -b "$top/$dir/VornUSBComm.dll" | grep -q "^$kind (DLL)" || die "$dir/VornUSBComm.dll is $(file -b "$top/$dir/VornUSBComm.dll")"
    cmp -s "$top/$dir/VornUSBComm.dll" "$repo/build/$preset/VornUSBComm.dll" || die "$dir/ holds another build's DLL"
    bash "$repo/tests/install/run_install_test.sh" "$repo/build/$preset" "$top" || die "the consumers of the $dir/ half"
done
echo "run_package_tests: passed"
