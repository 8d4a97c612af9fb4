# Sourced by the tool checks: an emulated device below a short temporary
# root, the reference app serving it, both removed when the shell exits.
#   sim_device_start BUILD_DIR [zub_app_sim options...]
# sets root (host path of the device root) and exports what the library
# reads; the app's output goes to $root.sim.log.

root=""
sim_pid=""

sim_device_stop() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=""
  fi
  if [ -n "$root" ]; then rm -rf "$root" "$root.sim.log"; fi
}

sim_device_start() {
  local build=$1
  shift
  root=$(mktemp -d /tmp/zchk.XXXXXX)
  trap sim_device_stop EXIT
  mkdir -p "$root/system" "$root/vendor"
  echo "ro.vendor.dwo.va_aosp.support=true" >"$root/vendor/build.prop"
  echo "ro.build.type=userdebug" >"$root/system/build.prop"
  export ZUB_FILE_AGENT_ROOT=$root ZUB_FILE_AGENT_SLEEP_SCALE=0.01 ZUB_FILE_AGENT_LOG_LEVEL=F
  "$build/zub_app_sim" "$@" >"$root.sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 500); do
    [ -S "$root/dev/socket/zub_app/vemo_file_s" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "zub_app_sim did not come up:" >&2
  cat "$root.sim.log" >&2
  return 1
}
