#!/usr/bin/env bash
# make install into a temporary prefix, then the example client built from
# that tree alone, once with pkg-config and once with find_package, and run
# against the reference app: a broken install fails here.
#   scripts/check-install.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

make --no-print-directory install BUILD="$build" PREFIX="$prefix" >/dev/null
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"

# The two programs run from the tree (zubfa finds the installed library by
# its rpath), and their man pages name their options.
for tool in zubfa zub_app_sim; do
  "$prefix/bin/$tool" --version >/dev/null || { echo "installed $tool does not run"; exit 1; }
  page=$prefix/share/man/man1/$tool.1
  grep -q -e '-root' "$page" || { echo "$page does not name --root"; exit 1; }
done
grep -q -e '-variant' "$prefix/share/man/man1/zubfa.1" || { echo "zubfa.1 lacks --variant"; exit 1; }
grep -q -e 'ready.-file' "$prefix/share/man/man1/zub_app_sim.1" ||
  { echo "zub_app_sim.1 lacks --ready-file"; exit 1; }
echo "installed programs run; man pages: zubfa.1 zub_app_sim.1"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs zub_file_agent)
echo "pkg-config --cflags --libs zub_file_agent: $flags"
# shellcheck disable=SC2086  # the flags are words
mkdir -p "$work/pkgconfig"
for example in download_client socket_session dropbox_session; do
  cc -std=c11 -Wall -Wextra -Werror -pthread -o "$work/pkgconfig/$example" examples/$example.c $flags
done

cmake -S examples -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
echo "find_package(ZubFileAgent): example built"

# The installed library, not the build's, is the one the clients load.
export LD_LIBRARY_PATH=$prefix/lib
for dir in "$work/pkgconfig" "$work/cmake"; do
  for example in download_client socket_session dropbox_session; do
    lib=$(ldd "$dir/$example" | awk '/libzub_file_agent_sys/ {print $3}')
    [ "$lib" = "$prefix/lib/libzub_file_agent_sys.so" ] || { echo "$dir/$example loads '$lib'"; exit 1; }
  done
  scripts/run-example.sh "$dir" "$build/zub_app_sim"
done
echo "installed tree: ok"
