#!/bin/bash
# Runs the end-to-end echo test COUNT times in the build folder BUILD and prints the echo removed
# (ERLE, dB) of each run and how many passed; extra arguments go before ctest (e.g. taskset -c 2,3).
#   erle-runs.sh BUILD COUNT [PREFIX...]
set -uo pipefail
build=${1:?build folder}
count=${2:?run count}
shift 2
passed=0
figures=()
for ((i = 1; i <= count; ++i)); do
    out=$("$@" ctest --test-dir "$build" -R '^jphone_e2e_audio_erle$' -V 2>&1)
    rc=$?
    dB=$(grep -o 'with the echo canceller: .*ERLE [-0-9.]* dB' <<<"$out" | grep -o 'ERLE [-0-9.]*' | cut -d' ' -f2)
    [ $rc -eq 0 ] && passed=$((passed + 1))
    figures+=("${dB:-?}")
    echo "run $i: rc $rc ERLE ${dB:-?} dB (load $(cut -d' ' -f1 /proc/loadavg))"
done
echo "passed $passed of $count; ERLE: ${figures[*]} dB"
