#!/usr/bin/env bash
# Runs the example clients against zub_app_sim on a temporary device: the
# one-download client once through each variant, then each variant's
# session of several requests in a row.
#   scripts/run-example.sh DIR ZUB_APP_SIM   (DIR holds the example programs)
set -euo pipefail
dir=$1 sim=$2
client=$dir/download_client
here=$(cd "$(dirname "$0")/.." && pwd)

# A short root: the socket path below it must fit in 107 bytes.
work=$(mktemp -d /tmp/zex.XXXXXX)
root=$work/dev
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$root/system" "$root/vendor"
echo "ro.vendor.dwo.va_aosp.support=true" >"$root/vendor/build.prop"
echo "ro.build.type=userdebug" >"$root/system/build.prop" # periodic intervals from 300 s
export ZUB_FILE_AGENT_ROOT=$root ZUB_FILE_AGENT_SLEEP_SCALE=0.01
# One app second lasts 2 ms: a 300-second periodic interval takes 0.6 s.
"$sim" --serve "$here/tools/demo" --time-scale 0.002 --ready-file "$work/ready" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do
  [ -e "$work/ready" ] && break
  sleep 0.05
done

size=$(wc -c <"$here/tools/demo/orva_assist.bin")
for variant in socket dropbox; do
  out=$("$client" "$variant" orva_assist.bin) || {
    echo "example client, $variant variant: failed"
    echo "$out"
    cat "$work/sim.log"
    exit 1
  }
  echo "$out"
  grep -q "^result 0 OK key=[^ ]* tid=42 bytes=$size$" <<<"$out" || {
    echo "example client, $variant variant: no result line for the $size-byte sample"
    exit 1
  }
  echo "example client, $variant variant: ok"
done

for variant in socket dropbox; do
  session=$dir/${variant}_session
  out=$("$session" orva_assist.bin 2>&1) || {
    echo "$variant session example: failed"
    echo "$out"
    cat "$work/sim.log"
    exit 1
  }
  echo "$out"
  grep -q "^$variant session: done$" <<<"$out" || { echo "$variant session example: not done"; exit 1; }
  echo "$variant session example: ok"
done
