#!/usr/bin/env bash
# The jar of build/dist as its users meet it (after scripts/package.sh):
# JarTests (JUnit 5) on the loader and on programs run with the jar alone,
# then a consumer Maven project that takes org.vornusbcomm:vornusbcomm from
# build/dist/maven, with Maven offline and its plugins from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
version=$(bash scripts/version.sh)
jar=$repo/build/dist/VornUSBComm-$version.jar
junit=/usr/share/java/junit-platform-console-standalone.jar
vprinter=$repo/build/host/tools/vprinter/vprinter
for needed in "$jar:bash scripts/package.sh" "$vprinter:cmake --build --preset host --target vprinter" \
              "$repo/build/linux/libVornUSBComm.so:cmake --build --preset linux" "$junit:bash scripts/install-deps.sh"; do
    [ -f "${needed%%:*}" ] || { echo "jar tests: ${needed%%:*} is missing: ${needed#*:}" >&2; exit 1; }
done
out=$repo/build/jar-tests
rm -rf "$out"
mkdir -p "$out"

javac --release 8 -Xlint:all -Xlint:-options -Werror -cp "$jar" -d "$out/probe" tests/jar/java/probe/JarProbe.java
javac --release 8 -Xlint:all -Xlint:-options -Werror -cp "$jar:$junit" -d "$out/classes" \
    tests/jar/java/jpos/PortComm/JarTests.java
java -cp "$junit:$jar:$out/classes" \
    -Dvorn.jar="$jar" -Dvorn.probe="$out/probe" -Dvorn.vprinter="$vprinter" \
    -Dvorn.receipt="$repo/examples/receipt.escpos" -Dvorn.linuxLibrary="$repo/build/linux/libVornUSBComm.so" \
    org.junit.platform.console.ConsoleLauncher --disable-banner --disable-ansi-colors --details=tree \
    --fail-if-no-tests --select-class jpos.PortComm.JarTests

echo "=== jar tests: a consumer Maven project ==="
consumer=$out/consumer
cp -r tests/jar/consumer "$consumer"
# The Maven run's own home and cache: the natives are copied into a fresh cache.
if ! VORN_MAVEN_LOCAL=$out/m2 VORN_MAVEN_DIST=$repo/build/dist/maven XDG_CACHE_HOME=$out/maven-cache \
        mvn -B -o -Daether.offline.protocols=file -s "$consumer/settings.xml" -f "$consumer/pom.xml" \
        compile exec:java >"$out/maven.log" 2>&1; then
    tail -40 "$out/maven.log" >&2
    echo "FAILED: the consumer Maven project (whole log: $out/maven.log)" >&2
    exit 1
fi
grep -q "^till: natives loaded; writeUSBData with no device open returned 0$" "$out/maven.log" ||
    { tail -40 "$out/maven.log" >&2; echo "FAILED: the consumer did not run (log: $out/maven.log)" >&2; exit 1; }
ls "$out/maven-cache/vornusbcomm/" | grep -q '^libVornUSBComm-[0-9a-f]\{64\}\.so$' ||
    { echo "FAILED: the consumer's natives did not come from the jar into its cache" >&2; exit 1; }
grep -q "Downloaded from vornusbcomm-dist: .*/vornusbcomm-$version.jar" "$out/maven.log" ||
    { echo "FAILED: the dependency did not come from build/dist/maven" >&2; exit 1; }
echo "jar tests: the consumer resolved org.vornusbcomm:vornusbcomm:$version from build/dist/maven, compiled and ran"
