#!/usr/bin/env bash
# zubfa conformance against the reference app in one mode.
#   tests/conformance_check.sh BUILD_DIR SERVE_DIR FAULT VARIANT [RULE [CAUSE]]
# FAULT none: every rule passes and the command exits 0; so does FAULT
# at-once (a periodic download delivered right after its 705).  FAULT offline: the
# app has no network; no rule fails, and the rules that need data are
# skipped for that reason.  Any other fault: RULE fails, its evidence
# matches the extended regular expression CAUSE (when given), and the
# command exits non-zero.  FAULT quick: RULE, whose watch lasts intervals
# against an app at real speed, is a skip that names --quick.
set -uo pipefail
build=$1 serve=$2 fault=$3 variant=$4 rule=${5:-} cause=${6:-}
. "$(dirname "$0")/support/sim_device.sh"

# One app second lasts 1 ms: the 300-second periodic interval takes 0.3 s.
scale=0.001
case "$fault" in
quick) sim_args=() ;;
offline) sim_args=(--offline) ;;
at-once) sim_args=(--periodic-at-once) ;;
*) sim_args=(--fault "$fault") ;;
esac
sim_device_start "$build" --serve "$serve" --time-scale "$scale" "${sim_args[@]}" || exit 1
# The app's network is taken down and brought back by signals (network-wait);
# offline it stays down.
network=(--network-off "kill -USR1 $sim_pid" --network-on "kill -USR2 $sim_pid")
[ "$fault" = offline ] && network=()
# A fault is held against its own rule only: the scenarios of the others
# would each wait out their time limit for answers that never come.
only=()
[ -n "$rule" ] && only=(--rule "$rule")
checker_scale=$scale
# FAULT quick: the checker takes the app for one at real speed and is told
# to leave out the long watches; RULE must be a skip that says so.
quick=()
if [ "$fault" = quick ]; then
  checker_scale=1 quick=(--quick)
fi
out=$("$build/zubfa" conformance --json --throttle --variant "$variant" --key orva_assist.bin \
  --expect-file "$serve/orva_assist.bin" --app-time-scale "$checker_scale" "${network[@]}" \
  "${only[@]}" "${quick[@]}")
status=$?
echo "$out"

rule_lines=$(grep '"event":"rule"' <<<"$out")
rules=$(grep -c . <<<"$rule_lines")
failed=$(grep -c '"result":"fail"' <<<"$rule_lines")
case "$fault" in
none | offline | at-once)
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$rules" -eq 0 ]; then
    echo "conformance ($fault): expected no rule to fail, $failed of $rules failed (exit $status)" >&2
    exit 1
  fi
  if [ "$fault" = offline ]; then
    for data_rule in download-data key-name-legacy long-request periodic-interval throttle; do
      if ! grep "\"rule\":\"$data_rule\"" <<<"$rule_lines" | grep -q '"result":"skip".*no network'; then
        echo "conformance (offline): expected $data_rule to be skipped for want of network" >&2
        exit 1
      fi
    done
  fi
  exit 0
  ;;
esac
if [ "$fault" = quick ]; then
  if [ "$status" -eq 0 ] &&
    grep "\"rule\":\"$rule\"" <<<"$rule_lines" | grep -q '"result":"skip".*(--quick)'; then
    exit 0
  fi
  echo "conformance --quick: expected $rule to be skipped for --quick (exit $status)" >&2
  exit 1
fi
line=$(grep "\"rule\":\"$rule\"" <<<"$rule_lines" | grep '"result":"fail"' | head -1)
if [ "$status" -ne 0 ] && [ -n "$line" ]; then
  if [ -z "$cause" ] || grep -Eq "\"evidence\":\"[^\"]*($cause)" <<<"$line"; then exit 0; fi
  echo "conformance --fault $fault: $rule failed without naming the cause /$cause/" >&2
  exit 1
fi
echo "conformance --fault $fault: expected $rule to fail and a non-zero exit (exit $status)" >&2
exit 1
