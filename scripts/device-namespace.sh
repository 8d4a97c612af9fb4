#!/usr/bin/env bash
# Runs a program on the device's real paths ("/system/...", "/vendor/...",
# "/data/misc/zub/...", "/dev/socket/zub_app/...") without touching the
# host's: in a private mount namespace whose root is a fresh tmpfs holding
# the host's /usr and /etc read-only, a /proc, a /dev with only the
# character devices a program needs, an empty /tmp, and the repository (with
# its build trees) read-only at its own path.  Everything the program
# creates goes away with the namespace.  The tests of the device-platform
# build run through it, one namespace per test process.
#   scripts/device-namespace.sh PROGRAM [ARGS...]
set -euo pipefail

# Marks the private root; the tests refuse to write device paths without it.
marker=.zub-private-device-root

if [ "${ZUB_DEVICE_NAMESPACE_INSIDE:-}" != 1 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--user --map-root-user)
  ZUB_DEVICE_NAMESPACE_INSIDE=1 exec unshare "${as_root[@]}" --mount --propagation private -- "$0" "$@"
fi
unset ZUB_DEVICE_NAMESPACE_INSIDE

repo=$(cd "$(dirname "$0")/.." && pwd -P)
# The new root is staged on /mnt, which the tmpfs covers in this namespace
# only.
new=/mnt
case "$repo/" in /mnt/*) echo "device-namespace: the repository must not lie below /mnt" >&2; exit 2 ;; esac

mount -t tmpfs -o mode=0755 zub-device-root "$new"

bind_ro() {  # host path, path below the new root
  mkdir -p "$new$2"
  mount --rbind "$1" "$new$2"
  mount -o remount,bind,ro "$new$2"
}

bind_ro /usr /usr
bind_ro /etc /etc
for dir in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$dir" ]; then
    ln -s "$(readlink "/$dir")" "$new/$dir"
  elif [ -d "/$dir" ]; then
    bind_ro "/$dir" "/$dir"
  fi
done

mkdir -p "$new/proc"
mount -t proc proc "$new/proc" 2>/dev/null || mount --rbind /proc "$new/proc"

mkdir -p "$new/dev"
mount -t tmpfs -o mode=0755 zub-device-dev "$new/dev"
for node in null zero full random urandom tty; do
  touch "$new/dev/$node"
  mount --bind "/dev/$node" "$new/dev/$node"
done
ln -s /proc/self/fd "$new/dev/fd"
ln -s /proc/self/fd/0 "$new/dev/stdin"
ln -s /proc/self/fd/1 "$new/dev/stdout"
ln -s /proc/self/fd/2 "$new/dev/stderr"
mkdir -p "$new/dev/shm" "$new/tmp"
mount -t tmpfs -o mode=1777 zub-device-shm "$new/dev/shm"
chmod 1777 "$new/tmp"

bind_ro "$repo" "$repo"
touch "$new/$marker"

# The repository is read-only here: the program starts in the private /tmp.
exec chroot "$new" /usr/bin/env -C /tmp -- "$@"
