#!/usr/bin/env bash
# Cross-builds the library, its tools and the whole test suite for arm64 and
# runs every test under the user-mode emulator.
#   scripts/check-arm64.sh [build dir] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-build-arm64}")
jobs=${2:-8}
toolchain=$src/cmake/aarch64-linux-gnu.cmake
emulator=(qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)

scripts/install-deps-arm64.sh

# The Android side of the platform layer as an arm64 Android build sees it,
# against the real headers of the Android log and of libcutils (bionic's
# property sizes from cmake/device_platform, as a host has no bionic).
# Compiled for syntax only: the host build of the device side, linked and
# tested, is scripts/check-device-platform.sh.
for file in src/platform/*.cpp; do
  aarch64-linux-gnu-g++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -D__ANDROID__ \
    -Iinclude -Isrc -Icmake/device_platform/include -isystem /usr/include/android "$file"
done
echo "device side of the platform layer for arm64: syntax checked against the Android headers"
unformatted=$(bpfmt -l Android.bp)
[ -z "$unformatted" ] || { echo "Android.bp is not in bpfmt's format"; exit 1; }
echo "Android.bp: parsed (not built)"

# GoogleTest for arm64, from Debian's source package, built once per build
# directory and installed into it.
gtest_prefix=$build/googletest-install
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
  cmake --build "$build/googletest" -j "$jobs" >/dev/null
  cmake --install "$build/googletest" >/dev/null
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >/dev/null
cmake --build "$build" -j "$jobs"

# Evidence that what runs below is arm64 code under the emulator.
probe=$build/arch_probe
aarch64-linux-gnu-gcc -O2 -o "$probe" "$src/cmake/arch_probe.c"
echo "library: $(aarch64-linux-gnu-readelf -h "$build/libzub_file_agent_sys.so" | awk -F: '/Class|Machine/ {gsub(/^ +/, "", $2); printf "%s ", $2}')"
echo "emulator: $("${emulator[@]}" --version | head -1)"
echo "machine seen by the tests: $("${emulator[@]}" "$probe")"
echo "first test: $(ctest --test-dir "$build" -N -V | sed -n 's/^.*Test command: //p' | head -1)"

# Under the emulator a test that fails is run once more, and fails the
# suite only when it fails again: the emulator's timing under a loaded
# machine has made an allocation-failure test count one allocation of
# another thread (SocketAllocFailure.Uploads, once in three full runs); the
# host, sanitizer and device-platform runs take no second try.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2
