#!/usr/bin/env bash
# make demo: the file agent library at work on an emulated device, against
# the reference ZUB app (zub_app_sim), driven by the zubfa client.
# Usage: tools/demo.sh BUILD_DIR.  Exits 0 only if every step gave the
# expected outcome.
set -uo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
zubfa=$build/zubfa
sim=$build/zub_app_sim
for tool in "$zubfa" "$sim"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool is missing; it is built once both variants of the library are in the tree" >&2
    exit 1
  fi
done

# A short root: the socket path below it must fit in 107 bytes.
work=$(mktemp -d /tmp/zdemo.XXXXXX)
root=$work/dev
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The emulated device: the variant property on, a userdebug build (waits
# and periodic intervals from 300 s), the library's sleeps 100 times shorter.
mkdir -p "$root/system" "$root/vendor" "$root/data/vendor/zub_demo"
echo "ro.vendor.dwo.va_aosp.support=true" >"$root/vendor/build.prop"
echo "ro.build.type=userdebug" >"$root/system/build.prop"
export ZUB_FILE_AGENT_ROOT=$root
export ZUB_FILE_AGENT_SLEEP_SCALE=0.01
export ZUB_FILE_AGENT_LOG=$work/agent.log
export ZUB_FILE_AGENT_LOG_LEVEL=E

sample=orva_assist.bin
sample_size=$(wc -c <"$here/demo/$sample")
# One app second lasts 2 ms: a 300-second periodic interval takes 0.6 s.
"$sim" --serve "$here/demo" --time-scale 0.002 --trace >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  [ -S "$root/dev/socket/zub_app/vemo_file_s" ] && break
  sleep 0.05
done

bold=$'\e[1m'
plain=$'\e[0m'
[ -t 1 ] || { bold=""; plain=""; }
names=()
outcomes=()
sim_seen=0
step_no=0

# Prints what the app saw and answered since the last step.
show_app_lines() {
  local total
  total=$(wc -l <"$work/sim.log")
  tail -n +"$((sim_seen + 1))" "$work/sim.log" | head -n "$((total - sim_seen))" |
    grep -v '^zub_app_sim:' | cut -c1-150 | sed 's/^/      app | /'
  sim_seen=$total
}

# step TITLE EXPECTED_STATUS PATTERN -- zubfa arguments...
step() {
  local title=$1 expected=$2 pattern=$3
  shift 4
  step_no=$((step_no + 1))
  echo
  echo "${bold}$step_no. $title${plain}"
  echo "   \$ zubfa $*"
  local out status log_mark
  log_mark=$(wc -l <"$ZUB_FILE_AGENT_LOG" 2>/dev/null || echo 0)
  out=$("$zubfa" "$@" 2>&1)
  status=$?
  echo "$out" | sed 's/^/      /'
  show_app_lines
  local verdict="ok"
  if [ "$status" -ne "$expected" ]; then
    verdict="FAILED (exit $status, expected $expected)"
  elif [ -n "$pattern" ] && ! grep -q -- "$pattern" <<<"$out"; then
    verdict="FAILED (no \"$pattern\" in the output)"
  fi
  echo "   => $verdict"
  if [ "$verdict" != ok ]; then
    echo "      library log of this step:"
    tail -n +"$((log_mark + 1))" "$ZUB_FILE_AGENT_LOG" 2>/dev/null | head -n 60 | cut -c1-150 |
      sed 's/^/      lib | /'
  fi
  names+=("$title")
  outcomes+=("$verdict")
}

# check TITLE CONDITION...: a step that only looks at the device.
check() {
  local title=$1
  shift
  local verdict="ok"
  "$@" || verdict="FAILED"
  echo "   => $title: $verdict"
  names+=("$title")
  outcomes+=("$verdict")
}

echo "${bold}ZUB file agent demo${plain}: device root $root, app serving $here/demo"

step "Socket variant: download into a directory" 0 "file=/data/vendor/zub_demo/" -- \
  download "$sample" --out /data/vendor/zub_demo --tid 1
check "the downloaded file holds the sample's $sample_size bytes" \
  bash -c "cmp -s '$here/demo/$sample' '$root'/data/vendor/zub_demo/*"

step "Socket variant: download into memory" 0 "memory=$sample_size bytes" -- \
  download "$sample" --tid 2

step "Socket variant: periodic download, two deliveries, then cancelled" 0 "2 deliveries, then cancelled" -- \
  download "$sample" --periodic 300 --deliveries 2 --tid 3

step "Dropbox variant: download" 0 "memory=$sample_size bytes" -- \
  download "$sample" --variant dropbox --tid 4

step "Dropbox variant: download deferred while the app is reported stopped" 0 "request waits for the app" -- \
  download "$sample" --variant dropbox --app-stopped-for 0.5 --tid 5

step "Throttle: first PIV download of the interval (limit 1)" 0 "" -- \
  download "$sample" --throttle-category PIV --throttle-limit 1 --throttle-interval 60 --tid 6
step "Throttle: second PIV download in the same interval is refused" 10 "Throttling Error" -- \
  download "$sample" --throttle-category PIV --throttle-limit 1 --throttle-interval 60 --tid 7

printf 'demo debug log line %d\n' $(seq 20) >"$work/debug.log"
step "Socket variant: debug-log upload" 0 "Upload Request Accepted" -- \
  upload --buffer "$work/debug.log" --data-type 0 --file-id 7 --seq 1 --meta-code 3
check "the app stored the log and decoded its meta header" \
  bash -c "grep -q 'seqno=1' '$root'/data/misc/zub/uploads/7.*.meta"

kill -TERM "$sim_pid"
wait "$sim_pid"
sim_status=$?
sim_pid=""
check "the app stopped cleanly" test "$sim_status" -eq 0

echo
echo "${bold}Summary${plain}"
failed=0
for i in "${!names[@]}"; do
  printf '  %-72s %s\n' "${names[$i]}" "${outcomes[$i]}"
  [ "${outcomes[$i]}" = ok ] || failed=$((failed + 1))
done
echo
if [ "$failed" -eq 0 ]; then
  echo "All ${#names[@]} steps gave the expected outcome."
  exit 0
fi
echo "$failed of ${#names[@]} steps failed; each failed step shows the library's log lines of that step above."
exit 1
