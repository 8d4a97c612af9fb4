#!/usr/bin/env bash
# Runs the example client against zub_app_sim on a temporary device, once
# through each variant.
#   scripts/run-example.sh CLIENT ZUB_APP_SIM
set -euo pipefail
client=$1 sim=$2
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
export ZUB_FILE_AGENT_ROOT=$root ZUB_FILE_AGENT_SLEEP_SCALE=0.01
"$sim" --serve "$here/tools/demo" --time-scale 0.01 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do
  [ -S "$root/dev/socket/zub_app/vemo_file_s" ] && break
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
