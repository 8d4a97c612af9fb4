#!/usr/bin/env bash
# zubfa conformance against the reference app in one mode.
#   tests/conformance_check.sh BUILD_DIR SERVE_DIR FAULT VARIANT [RULE]
# FAULT none: every rule passes and the command exits 0.  Any other fault:
# RULE fails and the command exits non-zero.
set -uo pipefail
build=$1 serve=$2 fault=$3 variant=$4 rule=${5:-}
. "$(dirname "$0")/support/sim_device.sh"

# One app second lasts 1 ms: the 300-second periodic interval takes 0.3 s.
scale=0.001
sim_device_start "$build" --serve "$serve" --time-scale "$scale" --fault "$fault" || exit 1
out=$("$build/zubfa" conformance --json --throttle --variant "$variant" --key orva_assist.bin \
  --app-time-scale "$scale")
status=$?
echo "$out"

rules=$(grep -c '"event":"rule"' <<<"$out")
failed=$(grep '"event":"rule"' <<<"$out" | grep -c '"result":"fail"')
if [ "$fault" = none ]; then
  [ "$status" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$rules" -gt 0 ] && exit 0
  echo "conformance: expected every rule to pass, $failed of $rules failed (exit $status)" >&2
  exit 1
fi
if [ "$status" -ne 0 ] &&
  grep "\"rule\":\"$rule\"" <<<"$out" | grep -q '"result":"fail"'; then
  exit 0
fi
echo "conformance --fault $fault: expected $rule to fail and a non-zero exit (exit $status)" >&2
exit 1
