#!/bin/bash
# Runs every model-based test case of a build with RC_PARAMS set for a long
# run, straight from the test binaries: ctest holds each case to the
# 15-minute timeout of the bounded runs, which a long run outlasts.
#   scripts/model-long.sh <build dir> <sequences> [jobs] [copies]
# With copies above 1 each case runs in that many processes at once, each
# with a seed of its own (RapidCheck draws one when RC_PARAMS names none)
# and its part of the sequences: the same count in a fraction of the time,
# since the cases mostly wait for the library's threads.
set -euo pipefail
build=${1:?build dir}
sequences=${2:?sequences}
jobs=${3:-2}
copies=${4:-1}

cases=()
for binary in "$build"/tests/*_model_test; do
    [ -x "$binary" ] || continue
    suite=
    while IFS= read -r line; do
        case "$line" in
            [A-Za-z]*.) suite=${line%.} ;;
            "  "*) for ((copy = 0; copy < copies; copy++)); do
                       cases+=("$binary ${suite}.${line#  }")
                   done ;;
        esac
    done < <("$binary" --gtest_list_tests)
done
[ ${#cases[@]} -gt 0 ] || { echo "model-long: no model-based tests in $build"; exit 1; }

export MODEL_LONG_LOGS="$build/model-long-logs"
mkdir -p "$MODEL_LONG_LOGS"
per_copy=$(( (sequences + copies - 1) / copies ))
echo "model-long: ${#cases[@]} runs, RC_PARAMS=max_success=$per_copy, $jobs at a time"
export RC_PARAMS="max_success=$per_copy"
printf '%s\n' "${cases[@]}" | xargs -P "$jobs" -L 1 bash -c '
    log=$(mktemp)
    start=$SECONDS
    if "$0" --gtest_filter="$1" >"$log" 2>&1; then
        echo "model-long: $1 passed in $((SECONDS - start)) s"
    else
        grep -v "^[EIWDV]/zub_file_agent" "$log" | tail -60
        kept=$(mktemp --suffix=.log "$MODEL_LONG_LOGS/$1.XXXX")
        mv "$log" "$kept"
        echo "model-long: $1 FAILED after $((SECONDS - start)) s (whole output: $kept)"
        exit 1
    fi
    rm -f "$log"'
