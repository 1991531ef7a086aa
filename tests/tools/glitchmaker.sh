#!/bin/bash
# Makes the CPU stalls that audio threads meet on virtual machines and throttled laptops, for runs
# of the audio tests beside them (root: real-time scheduling).
#
#   glitchmaker.sh stall CPUS [BURST_MS [EVERY_MS]]
#       a SCHED_FIFO 50 spinner on each CPU in CPUS (taskset list, e.g. 2,3) takes the CPU from
#       everything else for BURST_MS (60) every EVERY_MS (1500); run the test under test pinned to
#       the same CPUs: taskset -c 2,3 ctest --test-dir build -R erle
#   glitchmaker.sh busy [COUNT]
#       COUNT (2 x nproc) busy loops at niceness 0
#
# Runs until killed (its process group ends every spinner: kill -- -PGID, or Ctrl-C).
set -euo pipefail

mode=${1:-}
case "$mode" in
stall)
    cpus=${2:?CPU list}
    burst=${3:-60}
    every=${4:-1500}
    command -v chrt >/dev/null || { echo "glitchmaker: chrt missing" >&2; exit 1; }
    spinner='
import sys, time
burst = float(sys.argv[1]) / 1000.0
every = float(sys.argv[2]) / 1000.0
start = time.monotonic()
n = 0
while True:
    n += 1
    due = start + n * every
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    end = time.monotonic() + burst
    while time.monotonic() < end:
        pass
'
    IFS=, read -ra list <<<"$cpus"
    for cpu in "${list[@]}"; do
        taskset -c "$cpu" chrt -f 50 python3 -c "$spinner" "$burst" "$every" &
    done
    echo "glitchmaker: SCHED_FIFO 50 takes CPU(s) $cpus for $burst ms every $every ms" >&2
    trap 'kill $(jobs -p) 2>/dev/null' EXIT INT TERM
    wait
    ;;
busy)
    count=${2:-$((2 * $(nproc)))}
    for ((i = 0; i < count; ++i)); do
        nice -n 0 bash -c 'while :; do :; done' &
    done
    echo "glitchmaker: $count busy loops" >&2
    trap 'kill $(jobs -p) 2>/dev/null' EXIT INT TERM
    wait
    ;;
*)
    sed -n '2,13p' "$0" >&2
    exit 2
    ;;
esac
