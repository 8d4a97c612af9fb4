#!/usr/bin/env bash
# Runs one libFuzzer target for $FUZZ_SECONDS seconds (default 5): the
# starting corpus is read, new inputs and any crashing input go to the work
# directory.  Prints the run's figures; on a finding, the report's tail.
set -uo pipefail
exe=$1 start_corpus=$2 work=$3
seconds=${FUZZ_SECONDS:-5}
mkdir -p "$work/corpus" "$work/artifacts"
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

"$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$start_corpus" >"$work/log" 2>&1
rc=$?
name=$(basename "$exe")
runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/log")
cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1)
echo "$name: ${runs:-0} executions in ${seconds}s, ${cov:-cov: ?}, $(ls "$work/corpus" | wc -l) inputs kept" | tee "$work/summary"
if [ $rc -ne 0 ]; then
  echo "$name: finding (exit $rc); inputs in $work/artifacts"
  tail -n 80 "$work/log"
  exit 1
fi
