#!/usr/bin/env bash
# The closing lines of make check: one line a suite, then "N passed, M
# failed" (suites), with ", K skipped" when a suite could not run here.
# Exits 1 when a suite failed.
#   scripts/check-summary.sh RESULTS_DIR
set -euo pipefail
results=$1
passed=0 failed=0 skipped_suites=0
echo
echo "make check summary:"
for file in "$results"/*.result; do
  [ -e "$file" ] || continue
  IFS=$'\t' read -r name status tests_failed tests_total unit tests_skipped verdict <"$file"
  tests_skipped=${tests_skipped:-0}
  tests=""
  if [ "$tests_total" -gt 0 ]; then
    tests="$((tests_total - tests_failed - tests_skipped)) of $tests_total ${unit:-tests} passed"
    [ "$tests_skipped" -gt 0 ] && tests="$tests, $tests_skipped skipped"
  fi
  if [ "$status" -eq 0 ] && [ "${verdict:-ran}" != ran ]; then
    verdict_text=${verdict#skipped: }
    printf "  %-16s %-16s %s\n" "$name" "skipped" "$verdict_text"
    skipped_suites=$((skipped_suites + 1))
    continue
  fi
  if [ "$status" -eq 0 ]; then
    verdict=passed
    passed=$((passed + 1))
  else
    verdict="FAILED (exit $status)"
    failed=$((failed + 1))
  fi
  printf "  %-16s %-16s %s\n" "$name" "$verdict" "$tests" | sed "s/ *$//"
done
if [ "$skipped_suites" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped_suites skipped"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ]
