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
cmake -S "$root/bench" -B "$out/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZUB_ROOT_BUILD="$out" >/dev/null
cmake --build "$out/bench" -j "$jobs"
"$out/bench/zub_bench"
