#!/usr/bin/env bash
# zubfa against the reference app playing tools/demo/answers.script: each
# request's callbacks give exactly the codes listed, and together every
# result code that an app's answer can make the library report appears.
#   tests/every_code_check.sh BUILD_DIR SCRIPT
set -uo pipefail
build=$1 script=$2
. "$(dirname "$0")/support/sim_device.sh"

# A script second lasts 250 ms: progress statuses spread out that far reach
# the client one by one in the dropbox too, where statuses written back to
# back are merged.
sim_device_start "$build" --script "$script" --time-scale 0.25 || exit 1
mkdir -p "$root/out" "$root/up"
for name in code-16.log code-17.log code-6.log; do echo "upload bytes" >"$root/up/$name"; done

failures=0
seen=""
# expect "CODES" zubfa ARGS...: the codes of the results, in order.
expect() {
  local want=$1
  shift
  local got
  got=$("$build/zubfa" "$@" --json | grep '"event":"result"' | grep -o '"code":[0-9]*' |
    cut -d: -f2 | tr '\n' ' ')
  got=${got% }
  seen="$seen $got"
  if [ "$got" = "$want" ]; then
    echo "ok    $* -> $got"
  else
    echo "FAIL  $* -> '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

# Progress alone: the request stays pending, zubfa gives up after a second.
for v in socket dropbox; do
  expect "0" download code-0.bin --variant $v
  expect "2" download code-2.bin --variant $v
  expect "4" download code-4.bin --variant $v
  expect "10" download code-10.bin --variant $v
  expect "18" download code-18.bin --variant $v
  expect "101 102 20" download code-20.bin --variant $v
  expect "101" download code-101.bin --variant $v --timeout 1
  expect "102" download code-102.bin --variant $v --timeout 1
  expect "103" download code-103.bin --variant $v --timeout 1
  expect "105 0 14" download code-105.bin --variant $v --periodic 300
  expect "14" cancel code-14.bin --variant $v
done
expect "15" download code-15.bin
expect "15" download code-15-dropbox.bin --variant dropbox
expect "1" download code-1.bin
expect "1" download code-1-cut-record.bin
# A restart: the next request finds the app back (the library tries to
# connect for longer than it is away), in the dropbox once it is back.
expect "1" download code-1-restart.bin
expect "0" download code-0.bin
expect "" download code-1-restart.bin --variant dropbox --timeout 0.1
expect "0" download code-0.bin --variant dropbox
expect "3" download code-3.bin
expect "4" download code-4-no-file.bin
expect "5" download code-5.bin --out /out
expect "7" download code-7.bin
expect "0" download body-404.bin
# A body that stalls halfway gives no result; socket steps give none in the dropbox.
expect "" download stall-body.bin --timeout 1
expect "" download stall-body.bin --variant dropbox --timeout 1
expect "" download code-3.bin --variant dropbox --timeout 1
expect "" download code-1-cut-record.bin --variant dropbox --timeout 1
expect "4" download body-404.bin --variant dropbox
# The app removes the dropbox during a request (7) and makes it again.
expect "7" download code-7-dropbox.bin --variant dropbox
for _ in $(seq 200); do
  [ -d "$root/data/misc/zub/down/51" ] && break
  sleep 0.05
done
expect "0" download code-0.bin --variant dropbox
# zubfa opens the connection for an upload with a cancellation (14).
expect "14 16" upload --file /up/code-16.log
expect "14 17" upload --file /up/code-17.log
expect "14 6" upload --file /up/code-6.log

for code in 0 1 2 3 4 5 6 7 10 14 15 16 17 18 20 101 102 103 105; do
  if ! grep -qw -- "$code" <<<"$seen"; then
    echo "FAIL  no request gave code $code"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
