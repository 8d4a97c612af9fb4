#!/bin/bash
# Runs every model-based test case of a build with RC_PARAMS set for a long
# run, straight from the test binaries: ctest holds each case to the
# 15-minute timeout of the bounded runs, which a long run outlasts.
#   scripts/model-long.sh <build dir> <sequences> [jobs]
set -euo pipefail
build=${1:?build dir}
sequences=${2:?sequences}
jobs=${3:-2}

cases=()
for binary in "$build"/tests/*_model_test; do
    [ -x "$binary" ] || continue
    suite=
    while IFS= read -r line; do
        case "$line" in
            [A-Za-z]*.) suite=${line%.} ;;
            "  "*) cases+=("$binary ${suite}.${line#  }") ;;
        esac
    done < <("$binary" --gtest_list_tests)
done
[ ${#cases[@]} -gt 0 ] || { echo "model-long: no model-based tests in $build"; exit 1; }

export MODEL_LONG_LOGS="$build/model-long-logs"
mkdir -p "$MODEL_LONG_LOGS"
echo "model-long: ${#cases[@]} cases, RC_PARAMS=max_success=$sequences, $jobs at a time"
export RC_PARAMS="max_success=$sequences"
printf '%s\n' "${cases[@]}" | xargs -P "$jobs" -L 1 bash -c '
    log=$(mktemp)
    start=$SECONDS
    if "$0" --gtest_filter="$1" >"$log" 2>&1; then
        echo "model-long: $1 passed in $((SECONDS - start)) s"
    else
        grep -v "^[EIWDV]/zub_file_agent" "$log" | tail -60
        kept="$MODEL_LONG_LOGS/$1.log"
        mv "$log" "$kept"
        echo "model-long: $1 FAILED after $((SECONDS - start)) s (whole output: $kept)"
        exit 1
    fi
    rm -f "$log"'
