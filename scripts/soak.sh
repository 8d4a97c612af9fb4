#!/usr/bin/env bash
# Runs the soak of both variants side by side, each in its own process, for
# SECONDS against the fake app playing faults; prints each summary and exits
# non-zero when a variant failed.
#   scripts/soak.sh BUILD_DIR SECONDS [SEED]
set -uo pipefail
build=$1 seconds=$2 seed=${3:-$(date +%s)}
exe=$build/zub_soak
logs=$build/soak
mkdir -p "$logs"
echo "soak: both variants for ${seconds}s, seed $seed (repeat with SOAK_SEED=$seed)"
pids=()
for variant in socket dropbox; do
  "$exe" --variant "$variant" --seconds "$seconds" --seed "$seed" >"$logs/$variant.log" 2>&1 &
  pids+=($!)
done
status=0
variants=(socket dropbox)
codes=()
for i in 0 1; do
  wait "${pids[$i]}"
  codes+=($?)
  [ "${codes[$i]}" -eq 0 ] || status=1
done
for i in 0 1; do
  echo
  cat "$logs/${variants[$i]}.log"
  # A process that died prints no summary of its own.
  [ "${codes[$i]}" -gt 128 ] && echo "soak ${variants[$i]}: died of signal $((codes[$i] - 128))"
done
exit $status
