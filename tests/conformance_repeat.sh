#!/usr/bin/env bash
# The correct reference app passes zubfa conformance in every run: RUNS runs
# each online, offline, and with periodic downloads delivered right after
# their 705, in both variants.
#   tests/conformance_repeat.sh BUILD_DIR SERVE_DIR [RUNS]
set -uo pipefail
build=$1 serve=$2 runs=${3:-10}
here=$(dirname "$0")
failed=0 passed=0
for mode in none offline at-once; do
  for run in $(seq "$runs"); do
    log=$(mktemp /tmp/zrep.XXXXXX)
    if "$here/conformance_check.sh" "$build" "$serve" "$mode" both >"$log" 2>&1; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "conformance ($mode), run $run of $runs failed:"
      grep -E '"result":"fail"|expected' "$log"
    fi
    rm -f "$log"
  done
  echo "conformance ($mode): $runs runs done"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
