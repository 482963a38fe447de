#!/usr/bin/env bash
# Builds every till's library and writes what is shipped into build/dist/:
#   VornUSBComm-VERSION.jar   the Java class with the natives for every till inside:
#                             natives/windows-x86/VornUSBComm.dll, natives/windows-x86_64/VornUSBComm.dll,
#                             natives/linux-x86_64/, natives/linux-aarch64/ and
#                             natives/linux-arm/ (hard-float) libVornUSBComm.so
#   maven/                    a Maven repository holding org.vornusbcomm:vornusbcomm:VERSION
#                             (the jar, its pom, -sources.jar and -javadoc.jar, checksums)
#   *.deb                     the Debian packages for amd64, arm64 and armhf (scripts/deb.sh)
#   VornUSBComm-VERSION-windows.zip  both DLLs with their import libraries and the
#                             tool, the header, the CMake package, the jar (scripts/windows-zip.sh)
# The version is the project's (scripts/version.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

version=$(bash scripts/version.sh)
group=org.vornusbcomm
artifact=vornusbcomm

# preset:native in the build tree:platform in the jar[:Debian architecture
# of its packages]
natives=(win32:VornUSBComm.dll:windows-x86 win64:VornUSBComm.dll:windows-x86_64
         linux:libVornUSBComm.so:linux-x86_64:amd64 linux-aarch64:libVornUSBComm.so:linux-aarch64:arm64
         linux-armhf:libVornUSBComm.so:linux-arm:armhf)
for entry in "${natives[@]}"; do
    IFS=: read -r preset file platform _ <<<"$entry"
    echo "package: building $preset ($platform)"
    cmake --preset "$preset" >/dev/null
    targets=(VornUSBComm vorncomm)
    case $preset in win*) targets+=(vorn_import_libs) ;; esac
    cmake --build --preset "$preset" --target "${targets[@]}" >/dev/null
done

# The strip of a build's own toolchain.
strip_of() { sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build/$1/CMakeCache.txt"; }

dist=$repo/build/dist
work=$dist/work
rm -rf "$dist"
mkdir -p "$work/classes" "$work/javadoc" "$work/meta/META-INF"
for entry in "${natives[@]}"; do
    IFS=: read -r preset file platform _ <<<"$entry"
    mkdir -p "$work/classes/natives/$platform"
    # The Linux build keeps its debugging information; the till's copy does not.
    case $platform in
        linux-*) "$(strip_of "$preset")" --strip-debug -o "$work/classes/natives/$platform/$file" "build/$preset/$file" ;;
        *) cp "build/$preset/$file" "$work/classes/natives/$platform/$file" ;;
    esac
done

sources=(java/jpos/PortComm/*.java)
javac --release 8 -Xlint:all -Xlint:-options -Werror -d "$work/classes" "${sources[@]}"
javadoc -quiet -Xdoclint:all -Werror --release 8 -d "$work/javadoc" \
    -windowtitle "VornUSBComm $version" "${sources[@]}" >/dev/null
cat >"$work/meta/META-INF/MANIFEST.MF" <<EOF
Manifest-Version: 1.0
Automatic-Module-Name: $group
Implementation-Title: VornUSBComm
Implementation-Version: $version
EOF

jar=$dist/VornUSBComm-$version.jar
jar --create --file "$jar" --manifest "$work/meta/META-INF/MANIFEST.MF" -C "$work/classes" .
maven=$dist/maven/${group//.//}/$artifact/$version
mkdir -p "$maven"
base=$maven/$artifact-$version
cp "$jar" "$base.jar"
jar --create --file "$base-sources.jar" -C java jpos
jar --create --file "$base-javadoc.jar" -C "$work/javadoc" .
cat >"$base.pom" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
         xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 http://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <version>$version</version>
  <packaging>jar</packaging>
  <name>VornUSBComm</name>
  <description>Port access for point-of-sale receipt printers (USB, serial, parallel, infrared) from Java:
    the class jpos.PortComm.USBWinComm with its natives for Windows (32-bit and 64-bit JVMs) and
    Linux (x86-64, 64-bit ARM, 32-bit ARM hard-float) inside the jar, loaded by the class.</description>
  <licenses>
    <license>
      <name>Proprietary</name>
      <comments>All rights reserved by the VornUSBComm authors.</comments>
      <distribution>repo</distribution>
    </license>
  </licenses>
</project>
EOF
cat >"$dist/maven/${group//.//}/$artifact/maven-metadata.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <versioning>
    <latest>$version</latest>
    <release>$version</release>
    <versions>
      <version>$version</version>
    </versions>
    <lastUpdated>$(date -u +%Y%m%d%H%M%S)</lastUpdated>
  </versioning>
</metadata>
EOF
for f in "$base.jar" "$base.pom" "$base-sources.jar" "$base-javadoc.jar" \
         "$dist/maven/${group//.//}/$artifact/maven-metadata.xml"; do
    sha1sum "$f" | cut -d' ' -f1 | tr -d '\n' >"$f.sha1"
    md5sum "$f" | cut -d' ' -f1 | tr -d '\n' >"$f.md5"
done
rm -rf "$work"
echo "package: wrote $jar"
jar --list --file "$jar" | grep '^natives/.*[^/]$' | sed 's/^/package:   /'
echo "package: wrote the Maven repository $dist/maven ($group:$artifact:$version)"

for entry in "${natives[@]}"; do
    IFS=: read -r preset _ _ deb_arch <<<"$entry"
    [ -z "$deb_arch" ] || bash scripts/deb.sh "$preset" "$deb_arch" "$jar"
done
bash scripts/windows-zip.sh "$jar"
echo "package: build/dist holds"
(cd "$dist" && find . -maxdepth 1 -type f \( -name '*.jar' -o -name '*.deb' -o -name '*.zip' \) -printf '%f %s\n' | sort |
    awk '{ printf "package:   %-40s %8d bytes\n", $1, $2 }')
