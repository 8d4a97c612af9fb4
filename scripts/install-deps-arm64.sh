#!/usr/bin/env bash
# Installs, when missing, what the arm64 cross build and its emulated test
# run need on top of the host build's packages: the cross compiler with its
# sysroot and binutils, the user-mode emulator, GoogleTest's sources (the
# host's prebuilt test libraries are x86-64 only) and the Blueprint
# formatter that parses Android.bp.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

packages=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user googletest blueprint-tools)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
