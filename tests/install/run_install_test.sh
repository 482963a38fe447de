#!/usr/bin/env bash
# The installed package as a customer meets it.
#
#   run_install_test.sh <win32-or-win64-build-dir> [<unpacked Windows archive>]
#
# Installs the build into a scratch prefix and checks the layout (or, given
# the unpacked archive of build/dist, takes its half of the build's
# architecture, x86/ or x64/, as the package); builds
# consumer/ (one C, one C++ program) with the MinGW toolchain file of the
# build's architecture and CMAKE_PREFIX_PATH alone; checks that the other
# architecture's toolchain does not find an installed tree; links the C program
# once more straight against the MSVC-style VornUSBComm.lib; checks that each
# program imports exactly the undecorated PM names; then runs all three under
# Wine in a private prefix of the build's architecture,
# with the installed bin/ on the path and a pseudo-terminal linked in as COM5,
# and checks their results and what reached the far end of the port.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../../scripts/runner.sh
source "$(dirname "$0")/../../scripts/runner.sh" run_install_test
[ $# -eq 1 ] || [ $# -eq 2 ] || die "usage: run_install_test.sh <win32-or-win64-build-dir> [<unpacked Windows archive>]"
runner_build_dir "$1"
runner_need_built "$build/VornUSBComm.dll" DLL

# shellcheck source=SCRIPTDIR/../../scripts/wine-env.sh
source "$repo/scripts/wine-env.sh" "$build/VornUSBComm.dll"
if [ "$wine_bits" = 64 ]; then
    triplet=x86_64-w64-mingw32 toolchain=mingw-x86_64 other_toolchain=mingw-i686 gcc_runtime=libgcc_s_seh-1.dll
else
    triplet=i686-w64-mingw32 toolchain=mingw-i686 other_toolchain=mingw-x86_64 gcc_runtime=libgcc_s_dw2-1.dll
fi
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix
objdump=$triplet-objdump
runner_need_tools cmake ninja python3 "$cc" "$cxx" "$objdump"
# installing: the build is installed here (else the archive is the package).
if [ $# -eq 2 ]; then
    installing=false
    [ -d "$2" ] || die "no unpacked archive $2"
    inst=$(cd "$2" && pwd)
    half=$inst/$([ "$wine_bits" = 64 ] && echo x64 || echo x86)
    bindir=$half libdir=$half
else
    installing=true
    inst=$wine_root/install
    bindir=$inst/bin libdir=$inst/lib
fi
consumer=$wine_root/consumer
peer_dir=$wine_root/peer
run_dir=$wine_root/run
mkdir -p "$peer_dir" "$run_dir"

if $installing; then
    echo "run_install_test: installing into $inst"
    cmake --install "$build" --prefix "$inst" >"$wine_root/install.log" 2>&1 ||
        { cat "$wine_root/install.log" >&2; die "cmake --install"; }

    for file in include/port/port_api.h include/port/win_types.h \
                lib/libVornUSBComm.dll.a lib/VornUSBComm.lib \
                lib/cmake/VornUSBComm/VornUSBCommConfig.cmake lib/cmake/VornUSBComm/VornUSBCommConfigVersion.cmake \
                bin/VornUSBComm.dll share/java/VornUSBComm.jar; do
        [ -f "$inst/$file" ] || die "not installed: $file"
    done
    programs=$(cd "$inst" && find . -iname 'print_demo.exe' -o -iname '*test*.exe' -o -iname '*bench*.exe')
    [ -z "$programs" ] || die "installed, but the demo and the test programs stay in the build: $programs"
else
    echo "run_install_test: the archive's $(basename "$half")/ half, $inst"
fi

echo "run_install_test: building the consumer against the installed package"
cmake -S "$here/consumer" -B "$consumer" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$toolchain.cmake" -DCMAKE_PREFIX_PATH="$inst" \
      >"$wine_root/configure.log" 2>&1 ||
    { cat "$wine_root/configure.log" >&2; die "configuring the consumer"; }
# A program of the other architecture could not load this DLL: an installed
# tree's version file must turn it away (the archive holds both halves).
if $installing; then
    if cmake -S "$here/consumer" -B "$wine_root/other" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$other_toolchain.cmake" -DCMAKE_PREFIX_PATH="$inst" \
        >"$wine_root/other.log" 2>&1; then
        die "a consumer built with $other_toolchain found the $wine_bits-bit package"
    fi
    grep -q "(${wine_bits}bit)" "$wine_root/other.log" ||
        { cat "$wine_root/other.log" >&2; die "the other architecture failed for another reason"; }
fi
cmake --build "$consumer" >"$wine_root/build.log" 2>&1 ||
    { cat "$wine_root/build.log" >&2; die "building the consumer"; }
# A decorated name the import library lacks would be bound to a near name
# with only a warning.
if grep -Ei 'stdcall|resolving' "$wine_root/build.log" >&2; then
    die "the consumer's references were fixed up instead of found in the import library"
fi

echo "run_install_test: linking the C program against VornUSBComm.lib"
"$cc" -I"$inst/include" "$here/consumer/consumer.c" "$libdir/VornUSBComm.lib" \
      -Wl,--disable-stdcall-fixup -o "$consumer/consumer_c_lib.exe" ||
    die "linking against VornUSBComm.lib"

# The names a program imports from VornUSBComm.dll, sorted.
imported_names() {
    "$objdump" -p "$1" | awk '
        /DLL Name:/ { inside = ($3 == "VornUSBComm.dll"); next }
        inside && /^[ \t]*$/ { inside = 0 }
        inside && $1 ~ /^[0-9a-f]+$/ && NF == 3 { print $3 }' | sort
}
expected_names=$(printf '%s\n' PMClosePort PMEnumeratePorts PMGetPortProperties PMOpenPort PMReadPort \
                 PMSetPortProperties PMSetPortTimeOuts PMSetReadPortTimeOuts PMSetWritePortTimeOuts PMWritePort)
for exe in consumer_c.exe consumer_cpp.exe consumer_c_lib.exe; do
    [ -f "$consumer/$exe" ] || die "not built: $exe"
    names=$(imported_names "$consumer/$exe")
    [ "$names" = "$expected_names" ] ||
        die "$exe imports from VornUSBComm.dll:"$'\n'"$names"$'\n'"expected:"$'\n'"$expected_names"
done

# The far end of COM5 starts at 19200 baud so that the programs see their
# settings take effect.
wine_start_peer "$peer_dir" com5=19200,8,N,1,none || die "the pty peer did not start"
wine_link_ports "$peer_dir" com5 || die "cannot link com5"

# The installed bin/ and the MinGW runtime DLLs the C++ program needs.
path=$(winpath "$bindir")
for dll in libstdc++-6.dll "$gcc_runtime" libwinpthread-1.dll; do
    found=$("$cxx" -print-file-name="$dll")
    [ -f "$found" ] || die "MinGW runtime $dll not found"
    path="$path;$(winpath "$(cd "$(dirname "$found")" && pwd)")"
done
export WINEPATH=$path

status=0
for exe in consumer_c.exe consumer_c_lib.exe consumer_cpp.exe; do
    echo "--- $exe ---"
    # The program checks that the peer has recorded its line before it
    # closes the port: the far end's view of the write.
    recorded=$(stat -c %s "$peer_dir/port-com5.rx" 2>/dev/null || echo 0)
    code=0
    (cd "$run_dir" && timeout 60 "$wine_run" "$(winpath "$consumer/$exe")" COM5 \
        "$(winpath "$peer_dir/port-com5.rx")" "$recorded") >"$wine_root/$exe.out" 2>&1 || code=$?
    cat "$wine_root/$exe.out"
    if [ $code -ne 0 ]; then
        echo "run_install_test: $exe exited with status $code" >&2
        status=1
    elif ! tail -n 1 "$wine_root/$exe.out" | tr -d '\r' | grep -Eq '^consumer_c(pp)?: [0-9]+ checks, 0 failed$'; then
        echo "run_install_test: $exe did not run to its end" >&2
        status=1
    fi
done
[ $status -eq 0 ] || die "a consumer program failed"

received=$(cat "$peer_dir/port-com5.rx")
[ "$received" = $'consumer_c\nconsumer_c\nconsumer_cpp' ] ||
    die "the far end of COM5 received: $(printf '%q' "$received")"
echo "run_install_test: passed"
