#!/usr/bin/env bash
# Runs one suite of make check, its output shown as it comes and kept, and
# records how it went for scripts/check-summary.sh.  Exits 0 whatever the
# suite gave, so that the next suite runs; the summary carries the failure.
#   scripts/check-suite.sh RESULTS_DIR NAME COMMAND...
set -uo pipefail
results=$1 name=$2
shift 2
mkdir -p "$results"
n=$(find "$results" -name '*.result' | wc -l)
log=$(printf '%s/%02d.log' "$results" "$n")

"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# Each CTest run ends with "NN% tests passed, F tests failed out of T",
# followed by the tests that did not run, a skipped one as "N - NAME
# (Skipped)".
read -r failed total < <(sed -n 's/^.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*$/\1 \2/p' "$log" |
  awk '{f += $1; t += $2} END {print f + 0, t + 0}')
skipped=$(grep -c '^[[:space:]]*[0-9][0-9]* - .* (Skipped)$' "$log" || true)
unit=tests
# A soak prints no CTest line but one line per invariant, "NAME  N passed,
# M failed" (indented, the name before the counts): an invariant fails
# when M is not 0, and the suite fails with it.
if [ "$total" -eq 0 ]; then
  read -r failed total < <(sed -n 's/^  [^ ].*[^ ]  *[0-9][0-9]* passed, \([0-9][0-9]*\) failed$/\1/p' "$log" |
    awk '{t++; if ($1 > 0) f++} END {print f + 0, t + 0}')
  if [ "$total" -gt 0 ]; then
    unit=invariants
    [ "$failed" -gt 0 ] && [ "$status" -eq 0 ] && status=1
  fi
fi
# A suite that cannot run on this machine says so on a line of its own.
verdict=ran
if [ "$status" -eq 0 ] && grep -q '^suite skipped: ' "$log"; then
  verdict="skipped: $(sed -n 's/^suite skipped: //p' "$log" | head -1)"
fi
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$status" "$failed" "$total" "$unit" "$skipped" \
  "$verdict" >"${log%.log}.result"
exit 0
