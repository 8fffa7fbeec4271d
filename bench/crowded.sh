#!/usr/bin/env bash
# How many processors a 24 MP JPEG run confined to a few (taskset) keeps
# busy, CPU / wall (user + system seconds over wall seconds), in three
# cases: the machine idle, busy loops on other processors, and those loops
# with 1000 sleeping processes of 5 threads each besides. Each TOOL (the
# benchmark's build of bandfocus by default) runs in turn in every round;
# medians of N rounds after a warm-up one.
#
#   bench/crowded.sh [--rounds N] [--mine CPUS] [--others "CPU..."] [--build DIR] [TOOL...]
#
# Defaults: 3 rounds, the run on 10-13, loops on 5 6 7 8 9 14 (a machine of
# fifteen processors or more). --build takes the programs from a build
# folder of the project's that has them (make_sample, bench/sleepers and,
# with no TOOL, bandfocus) instead of building them into build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
mine=10-13
others="5 6 7 8 9 14"
built=""
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds="$2"; shift 2 ;;
        --mine) mine="$2"; shift 2 ;;
        --others) others="$2"; shift 2 ;;
        --build) built="$2"; shift 2 ;;
        -*) echo "usage: bench/crowded.sh [--rounds N] [--mine CPUS] [--others \"CPU...\"] [--build DIR] [TOOL...]" >&2; exit 2 ;;
        *) break ;;
    esac
done
bash scripts/deps.sh util-linux >/dev/null
if [ -z "$built" ]; then
    bash bench/build.sh bandfocus make_sample sleepers
    built=build-bench
fi
tools=("$@")
[ ${#tools[@]} -gt 0 ] || tools=("$built/bandfocus")
work=$(mktemp -d /tmp/bandfocus-bench.XXXXXX)
background=()
stop_background() {
    [ ${#background[@]} -eq 0 ] || kill "${background[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    background=()
}
trap 'stop_background; rm -rf "$work"' EXIT
"$built/make_sample" "$work/p.jpg" 6000 4000 7

loops() {
    local cpu
    for cpu in $others; do
        taskset -c "$cpu" sh -c 'while :; do :; done' &
        background+=($!)
    done
}
sleepers() {
    "$built/bench/sleepers" 1000 5 >"$work/ready" &
    background+=($!)
    until grep -q ready "$work/ready"; do sleep 0.1; done
}
# run CASE TOOL_INDEX: one timed run, its wall and CPU / wall appended to
# the case's samples.
run() {
    local TIMEFORMAT='%3R %3U %3S'
    { time taskset -c "$mine" "${tools[$2]}" "$work/p.jpg" >/dev/null; } 2>"$work/t"
    awk -v c="$1" -v t="$2" '{ printf "%s %d %.3f %.3f\n", c, t, $1, ($2 + $3) / $1 }' "$work/t" \
        >>"$work/samples"
}
: >"$work/samples"
for round in $(seq 0 "$rounds"); do
    for case in idle busy crowded; do
        case $case in
            busy) loops ;;
            crowded) loops; sleepers ;;
        esac
        sleep 0.3
        for t in "${!tools[@]}"; do run "$case" "$t"; done
        stop_background
    done
    [ "$round" -gt 0 ] || : >"$work/samples"
done
source bench/stats.sh
echo "24 MP JPEG, taskset -c $mine, loops on $others, median of $rounds rounds:"
printf '  %-9s %-40s %8s %9s\n' case tool 'wall s' 'CPU/wall'
for case in idle busy crowded; do
    for t in "${!tools[@]}"; do
        awk -v c="$case" -v t="$t" '$1 == c && $2 == t' "$work/samples" >"$work/one"
        printf '  %-9s %-40s %8s %9s\n' "$case" "${tools[$t]}" \
            "$(column_median "$work/one" 3)" "$(column_median "$work/one" 4)"
    done
done
