#!/usr/bin/env bash
# Builds the library in Release (build-bench/), then the benchmark against
# it (build-bench/bench/), and runs every figure.  Usage: bench/run.sh [jobs]
set -euo pipefail

jobs=${1:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-bench

# Instructions per call are counted with callgrind.
if ! command -v valgrind >/dev/null; then
  echo "installing: valgrind"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq valgrind
fi

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j "$jobs" --target zub_file_agent_sys
# The device flavour of the platform layer (the Android log through liblog,
# properties from memory as bionic keeps them, the device's own paths), for
# the entry-point counts; left out where Android's host libraries or private
# mount namespaces are missing.
device_args=()
if why=$("$root/scripts/device-namespace.sh" /bin/true 2>&1) &&
  "$root/scripts/install-deps.sh" android-liblog-dev android-libbase-dev android-libcutils-dev \
    android-platform-system-core-headers util-linux &&
  cmake -S "$root" -B "$out-device" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZUB_DEVICE_PLATFORM_ON_HOST=ON -DZUB_DEVICE_PROPERTIES_IN_MEMORY=ON >/dev/null &&
  cmake --build "$out-device" -j "$jobs" --target zub_file_agent_sys; then
  device_args=(-DZUB_DEVICE_BUILD="$out-device")
else
  echo "note: the device flavour is not built here: ${why%%$'\n'*}"
fi
cmake -S "$root/bench" -B "$out/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZUB_ROOT_BUILD="$out" "${device_args[@]}" >/dev/null
cmake --build "$out/bench" -j "$jobs"
"$out/bench/zub_bench"
