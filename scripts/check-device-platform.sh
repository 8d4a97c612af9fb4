#!/usr/bin/env bash
# Builds the library, its tools and the whole suite with the device side of
# the platform layer on the host builds of Android's liblog and libbase
# (and libcutils's headers), then runs every test on the real device paths,
# each test process in a private mount namespace whose root is a fresh tmpfs
# (scripts/device-namespace.sh).  The tests of the host emulation itself
# (label platform_test) have nothing to test there and are left out, and so
# is the example client's run (label example), whose runner lays out an
# emulated device below a temporary root: it runs on the host build and
# from the installed tree.
#   scripts/check-device-platform.sh [build dir] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-device}")
jobs=${2:-8}

# The suite needs private mount namespaces (root, or unprivileged user
# namespaces) over a root that is a mount point; a plain chroot or an
# unprivileged container has neither.  There the suite says why and counts
# as skipped (scripts/check-suite.sh reads the "suite skipped:" line).
if ! why=$(scripts/device-namespace.sh /bin/true 2>&1); then
  echo "suite skipped: private mount namespaces cannot be made here (${why%%$'\n'*});" \
    "the device-platform suite needs root or unprivileged user namespaces and a / that is a mount point"
  exit 0
fi

scripts/install-deps.sh android-liblog-dev android-libbase-dev android-libcutils-dev \
  android-platform-system-core-headers util-linux

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUB_DEVICE_PLATFORM_ON_HOST=ON \
  -DZUB_RC_PARAMS="${ZUB_RC_PARAMS:-max_success=200}" >/dev/null
cmake --build "$build" -j "$jobs"

lib=$build/libzub_file_agent_sys.so
# Read whole before they are searched: grep -q leaves at its first match,
# and under pipefail the writer's broken pipe would count as a failure.
imports=$(nm -D --undefined-only "$lib")
needed=$(readelf -d "$lib")
grep -q ' __android_log_vprint$' <<<"$imports" ||
  { echo "$lib does not import __android_log_vprint"; exit 1; }
grep -q 'NEEDED.*\[liblog\.so' <<<"$needed" || { echo "$lib is not linked with liblog"; exit 1; }
if grep -q ZUB_FILE_AGENT_ROOT "$lib"; then
  echo "$lib still knows the host emulation's ZUB_FILE_AGENT_ROOT"
  exit 1
fi
echo "device-platform library: imports $(nm -D --undefined-only "$lib" |
  awk '/__android_log_vprint|property_get/ {printf "%s ", $2}')from $(readelf -d "$lib" |
  sed -n 's/.*NEEDED.*\[\(liblog[^]]*\|libzub_host_cutils[^]]*\)\].*/\1/p' | tr '\n' ' ')"

# Evidence that the tests leave the host's device paths alone.
host_paths=(/dev/socket/zub_app /data/misc/zub /system/system_ext/app/ZUB /vendor/build.prop)
before=$(ls -d "${host_paths[@]}" 2>/dev/null || true)
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE '^(platform_test|example)$'
after=$(ls -d "${host_paths[@]}" 2>/dev/null || true)
[ "$before" = "$after" ] || { echo "the tests created device paths on the host: $after"; exit 1; }
echo "device-platform suite: passed on the real device paths in private mount namespaces"
