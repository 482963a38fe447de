#!/usr/bin/env bash
# Writes the Debian packages of a Linux build into build/dist/ (called by
# scripts/package.sh once the build and the jar are there):
#
#   deb.sh <preset> <debian architecture> <jar>
#
#   libvornusbcomm1_VERSION_ARCH.deb   the library (libVornUSBComm.so.1)
#   vornusbcomm_VERSION_ARCH.deb       vorncomm and its man page, the jar
#                                      (/usr/share/java/vornusbcomm.jar), the sample port map
#                                      /etc/vornusbcomm/ports (a conffile)
#   vornusbcomm-dev_VERSION_ARCH.deb   the header, the link libVornUSBComm.so
#                                      and the CMake package
# Each is laid out from `cmake --install` of the build, stripped, owned by
# root and written with dpkg-deb.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
[ $# -eq 3 ] || { echo "usage: deb.sh <preset> <debian architecture> <jar>" >&2; exit 1; }
preset=$1 arch=$2 jar=$3
build=$repo/build/$preset
dist=$repo/build/dist
version=$(bash scripts/version.sh)
major=${version%%.*}
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
maintainer="VornUSBComm maintainers <maintainers@vornusbcomm.example>"
work=$dist/deb-$arch
rm -rf "$work"

# The installed tree, as /usr.
stage=$work/stage
cmake --install "$build" --prefix "$stage/usr" >/dev/null
# Installed programs find the library on the system's path: no search path
# of their own.
cmake -DFILE="$stage/usr/bin/vorncomm" -P cmake/rpath_remove.cmake >/dev/null

# package <name>: an empty package tree with its documentation directory.
package() {
    local root=$work/$1
    mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$1"
    install -m 0644 packaging/debian/copyright "$root/usr/share/doc/$1/copyright"
    sed "s/@PACKAGE@/$1/; s/@VERSION@/$version/; s/@MAINTAINER@/$maintainer/" packaging/debian/changelog |
        gzip -9n >"$root/usr/share/doc/$1/changelog.gz"
    chmod 0644 "$root/usr/share/doc/$1/changelog.gz"
}

# The packages a file needs, from its ELF dynamic section and the newest
# symbol version it takes from the C library.
elf_depends() {
    local needed glibc deps=()
    needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    glibc=$(readelf -V "$1" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
    for lib in $needed; do
        case $lib in
            libc.so.6 | libm.so.6 | ld-linux*) deps+=("libc6 (>= ${glibc:-2.36})") ;;
            libstdc++.so.6) deps+=("libstdc++6 (>= 12)") ;;
            libgcc_s.so.1) deps+=("libgcc-s1 (>= 3.0)") ;;
            "libVornUSBComm.so.$major") deps+=("libvornusbcomm$major (= $version)") ;;
            *) echo "deb.sh: no package known for $lib, needed by $1" >&2; exit 1 ;;
        esac
    done
    printf '%s\n' "${deps[@]}" | sort -u | paste -sd, | sed 's/,/, /g'
}

# control <name> <section> <depends> <synopsis> <description...>: writes
# DEBIAN/control, md5sums, and builds the package.
control() {
    local name=$1 section=$2 depends=$3 synopsis=$4 root=$work/$1
    shift 4
    local size
    size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
    {
        echo "Package: $name"
        echo "Version: $version"
        echo "Architecture: $arch"
        echo "Maintainer: $maintainer"
        echo "Installed-Size: $size"
        [ -z "$depends" ] || echo "Depends: $depends"
        echo "Section: $section"
        echo "Priority: optional"
        echo "Description: $synopsis"
        for line in "$@"; do
            if [ -z "$line" ]; then echo " ."; else echo " $line"; fi
        done
    } >"$root/DEBIAN/control"
    (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
        >"$root/DEBIAN/md5sums"
    find "$root" -type d -exec chmod 0755 {} +
    chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$dist/${name}_${version}_$arch.deb" >/dev/null
    echo "deb.sh: wrote build/dist/${name}_${version}_$arch.deb"
}

about=("VornUSBComm opens a receipt printer's port by the name a till's software"
       "uses (COMn, LPTn, IRDA, USBnnn, and TCP:host[:port] for a network"
       "printer), sends print data with time limits and reads the printer's"
       "answers and status, over serial, parallel and USB printer devices and"
       "the network; a port map in /etc/vornusbcomm/ports says which device or"
       "network printer each name stands for.")

lib=libvornusbcomm$major
package "$lib"
mkdir -p "$work/$lib/usr/lib"
real=libVornUSBComm.so.$version
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note -o "$work/$lib/usr/lib/$real" \
    "$stage/usr/lib/$real"
chmod 0644 "$work/$lib/usr/lib/$real"
ln -s "$real" "$work/$lib/usr/lib/libVornUSBComm.so.$major"
echo "libVornUSBComm $major $lib (>= $version)" >"$work/$lib/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$work/$lib/DEBIAN/triggers"
chmod 0644 "$work/$lib/DEBIAN/shlibs" "$work/$lib/DEBIAN/triggers"
# On its own line: set -e does not see a command substitution's failure
# inside another command's arguments.
depends=$(elf_depends "$work/$lib/usr/lib/$real")
control "$lib" libs "$depends" \
    "port access for receipt printers (library)" "${about[@]}" "" \
    "This package holds the shared library, with the port functions and the" \
    "Java natives of jpos.PortComm.USBWinComm."

tool=vornusbcomm
package "$tool"
root=$work/$tool
mkdir -p "$root/usr/bin" "$root/usr/share/man/man1" "$root/usr/share/java" "$root/etc/vornusbcomm"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note -o "$root/usr/bin/vorncomm" \
    "$stage/usr/bin/vorncomm"
chmod 0755 "$root/usr/bin/vorncomm"
sed "s/@VERSION@/$version/" packaging/vorncomm.1 | gzip -9n >"$root/usr/share/man/man1/vorncomm.1.gz"
# Named as Debian's Java policy asks: lower case, a versioned file and a link.
install -m 0644 "$jar" "$root/usr/share/java/vornusbcomm-$version.jar"
ln -s "vornusbcomm-$version.jar" "$root/usr/share/java/vornusbcomm.jar"
install -m 0644 packaging/ports "$root/etc/vornusbcomm/ports"
echo /etc/vornusbcomm/ports >"$root/DEBIAN/conffiles"
chmod 0644 "$root/usr/share/man/man1/vorncomm.1.gz" "$root/DEBIAN/conffiles"
depends=$(elf_depends "$root/usr/bin/vorncomm")
control "$tool" utils "$depends" \
    "port tool and Java class for receipt printers" "${about[@]}" "" \
    "This package holds vorncomm, which lists the ports, prints a file, shows" \
    "and applies a serial port's settings and asks the printer for its" \
    "status; the jar of the Java class with its natives for every till; and" \
    "a sample port map. A user reaches serial ports as a member of the group" \
    "dialout, parallel and USB printers as a member of lp."

dev=vornusbcomm-dev
package "$dev"
root=$work/$dev
mkdir -p "$root/usr/lib"
cp -a "$stage/usr/include" "$root/usr/"
cp -a "$stage/usr/lib/cmake" "$root/usr/lib/"
ln -s "libVornUSBComm.so.$major" "$root/usr/lib/libVornUSBComm.so"
find "$root/usr/include" "$root/usr/lib/cmake" -type f -exec chmod 0644 {} +
control "$dev" libdevel "$lib (= $version)" \
    "port access for receipt printers (development files)" "${about[@]}" "" \
    "This package holds the header port/port_api.h, the link to the library" \
    "and the CMake package: find_package(VornUSBComm) and" \
    "target_link_libraries(app VornUSBComm::VornUSBComm)."
rm -rf "$work"
