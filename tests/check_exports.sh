#!/usr/bin/env bash
# The shared library exports exactly the names of the list, nothing more.
set -euo pipefail
lib=$1 expected=$2
# The build's own binutils, so that a cross build reads its library right.
nm=${3:-nm} objdump=${4:-objdump}
actual=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
if ! diff <(sort -u "$expected") <(printf '%s\n' "$actual"); then
  echo "exported symbols differ from $expected (< missing, > unexpected)"
  exit 1
fi
soname=$("$objdump" -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libzub_file_agent_sys.so ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports: $(printf '%s\n' "$actual" | wc -l) symbols as listed, SONAME $soname"
