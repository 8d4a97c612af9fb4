#!/usr/bin/env bash
# Installs, when missing, what the arm64 cross build and its emulated test
# run need on top of the host build's packages: the cross compiler with its
# sysroot and binutils, the user-mode emulator, GoogleTest's sources (the
# host's prebuilt test libraries are x86-64 only), the Blueprint
# formatter that parses Android.bp and the headers of the Android log and
# libcutils that the device side of the platform layer includes.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tools' digest links OpenSSL's libcrypto, which comes for arm64 as a
# package of that architecture.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi
exec scripts/install-deps.sh g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user \
  googletest blueprint-tools android-liblog-dev android-libcutils-dev libssl-dev:arm64
