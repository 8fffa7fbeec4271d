#!/usr/bin/env bash
# A lone run confined to half the machine's processors (taskset), with the
# other half kept busy, against the same run with the machine idle and
# against one processor; and a run whose own processors are busy, as in a
# batch inside a cpuset. The first ratio should be near 1 (the run still
# works on its helpers), the last near the one-processor time (it works on
# one thread). Medians of N rounds, interleaved.
#
#   bench/confined.sh [--rounds N] [--size MP]      (default 5 rounds, 100 MP TIFF)
#
# Needs four processors or more; exits 77 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=5
size=100
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds="$2"; shift 2 ;;
        --size) size="$2"; shift 2 ;;
        *) echo "usage: bench/confined.sh [--rounds N] [--size MP]" >&2; exit 2 ;;
    esac
done
processors=$(nproc)
[ "$processors" -ge 4 ] || { echo "bench: needs four processors, this machine has $processors"; exit 77; }

bash scripts/deps.sh time util-linux >/dev/null
bash bench/build.sh bandfocus make_sample
work=$(mktemp -d /tmp/bandfocus-bench.XXXXXX)
spinners=()
stop_spinners() {
    [ ${#spinners[@]} -eq 0 ] || kill "${spinners[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    spinners=()
}
trap 'stop_spinners; rm -rf "$work"' EXIT

# The run's processors: the first half; the others: the rest.
half=$((processors / 2))
mine=0-$((half - 1))
width=$(awk -v mp="$size" 'BEGIN { printf "%d", sqrt(mp * 1e6 * 1.5) }')
height=$((size * 1000000 / width))
build-bench/make_sample "$work/p.tif" "$width" "$height" 7
# spin CPU...: one busy loop on each of those processors.
spin() {
    local cpu
    for cpu in "$@"; do
        taskset -c "$cpu" sh -c 'while :; do :; done' &
        spinners+=($!)
    done
    sleep 0.3
}
time_run() {
    /usr/bin/time -f %e -o "$work/t" taskset -c "$1" build-bench/bandfocus "$work/p.tif" >/dev/null
    cat "$work/t"
}
: >"$work/samples"
for round in $(seq 0 "$rounds"); do
    idle=$(time_run "$mine")
    one=$(time_run 0)
    spin $(seq "$half" $((processors - 1)))
    elsewhere=$(time_run "$mine")
    stop_spinners
    spin $(seq 1 $((half - 1)))
    own=$(time_run "$mine")
    stop_spinners
    [ "$round" -eq 0 ] || echo "$idle $one $elsewhere $own" >>"$work/samples"
done
source bench/stats.sh
idle=$(column_median "$work/samples" 1)
one=$(column_median "$work/samples" 2)
elsewhere=$(column_median "$work/samples" 3)
own=$(column_median "$work/samples" 4)
echo "${size} MP TIFF, taskset -c $mine of $processors processors, median of $rounds rounds (wall, s):"
printf '  idle machine          %6.2f\n' "$idle"
printf '  one processor         %6.2f\n' "$one"
printf '  others busy elsewhere %6.2f   %s x idle, %s x one processor\n' "$elsewhere" \
    "$(ratio "$elsewhere" "$idle")" "$(ratio "$elsewhere" "$one")"
printf '  its own busy          %6.2f   %s x one processor\n' "$own" "$(ratio "$own" "$one")"
