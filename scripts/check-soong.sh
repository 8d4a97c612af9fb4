#!/usr/bin/env bash
# Analyses Android.bp with Soong's own cc test harness (Debian's packaged
# Soong and Blueprint): any error in a module type, property, dependency or
# source path fails.  scripts/soong_check holds the test.
#   scripts/check-soong.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(realpath -m "${1:-build-soong}")

scripts/install-deps.sh golang-go golang-android-soong-dev golang-github-google-blueprint-dev \
  golang-github-golang-protobuf-1-3-dev

# Debian installs Soong as GOPATH sources, without a module proxy to reach.
mkdir -p "$build"
(cd scripts/soong_check &&
  GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$build/go-cache" GOFLAGS= \
    go test -count=1 . -args -source "$src")
echo "Android.bp: analysed by Soong without errors"
