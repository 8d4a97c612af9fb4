#!/usr/bin/env bash
# The closing lines of make check: one line a suite, then "N passed, M
# failed" (suites).  Exits 1 when a suite failed.
#   scripts/check-summary.sh RESULTS_DIR
set -euo pipefail
results=$1
passed=0 failed=0
echo
echo "make check summary:"
for file in "$results"/*.result; do
  [ -e "$file" ] || continue
  IFS=$'\t' read -r name status tests_failed tests_total unit <"$file"
  tests=""
  [ "$tests_total" -gt 0 ] && tests="$((tests_total - tests_failed)) of $tests_total ${unit:-tests} passed"
  if [ "$status" -eq 0 ]; then
    verdict=passed
    passed=$((passed + 1))
  else
    verdict="FAILED (exit $status)"
    failed=$((failed + 1))
  fi
  printf "  %-16s %-16s %s\n" "$name" "$verdict" "$tests" | sed "s/ *$//"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
