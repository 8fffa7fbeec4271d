#!/usr/bin/env bash
# Times bandfocus (A) against the long-way twin (B) and two codec floors:
# reading the picture and saving it exactly as bandfocus does, with no
# effect, on the lean OpenCV (C, the same library as A) and on the system's
# stock OpenCV (D). Runs are interleaved A B C D A B C D … after a warm-up
# round, and the medians of wall time, CPU time (user + system) and peak
# resident memory are reported, with A's ratios to the others, on all cores
# and pinned to two (taskset -c 0,1). A start-up row times A and D with no
# argument (loading their libraries and no more).
#
#   bench/run.sh [--rounds N] [--sizes "2 24 100"] [--batch N] [--huge] [--keep DIR]
#
# --batch N (default 24; 0 leaves it out) runs the man page's recipe for a
# folder, find | xargs -P"$(nproc)", over N photo-like pictures of 12 MP,
# for A, C and D in turn, and reports the whole batch's wall and CPU time.
#
# --huge adds a 30000 x 30000 picture (900 MP): A and C only, one round,
# all cores; it needs about 8 GiB of memory and several minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
sizes="2 24 100"
huge=0
batch=24
work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds="$2"; shift 2 ;;
        --sizes) sizes="$2"; shift 2 ;;
        --huge) huge=1; shift ;;
        --batch) batch="$2"; shift 2 ;;
        --keep) work="$2"; shift 2 ;;
        *) echo "usage: bench/run.sh [--rounds N] [--sizes \"2 24 100\"] [--batch N] [--huge] [--keep DIR]" >&2; exit 2 ;;
    esac
done

bash scripts/deps.sh time util-linux libopencv-dev >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBANDFOCUS_TESTS=OFF \
    -DBANDFOCUS_LEAN_OPENCV="$(bash scripts/lean-opencv.sh)" >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
cmake -S . -B build-bench-system -DCMAKE_BUILD_TYPE=Release -DBANDFOCUS_TESTS=OFF \
    -DBANDFOCUS_SYSTEM_OPENCV=ON >/dev/null
cmake --build build-bench-system -j"$(nproc)" --target codec_twin >/dev/null
bin=$PWD/build-bench
stock=$PWD/build-bench-system
if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/bandfocus-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
samples="$work/samples.txt"
: >"$samples"

# Width and height of a 3:2 picture of about N megapixels.
dimensions() {
    awk -v mp="$1" 'BEGIN { h = int(sqrt(mp * 1e6 / 1.5)); printf "%d %d\n", int(h * 1.5), h }'
}

# run LABEL PROGRAM PICTURE PREFIX...: one timed run, appended to $samples
# as "MP MODE PROGRAM ROUND wall user system rss".
run() {
    local label=$1 program=$2 picture=$3
    shift 3
    local out="$work/time.txt"
    if ! /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" "$program" "$picture" >/dev/null 2>&1; then
        echo "bench: $label failed on $picture" >&2
        exit 1
    fi
    echo "$label $(cat "$out")" >>"$samples"
}

measure() {
    local mp=$1 mode=$2 n=$3 programs=$4
    local picture="$work/p$mp.jpg"
    local prefix=()
    [ "$mode" = two ] && prefix=(taskset -c 0,1)
    for round in $(seq 0 "$n"); do
        for p in $programs; do
            local program
            case $p in
                A) program=$bin/bandfocus ;;
                B) program=$bin/bench/literal_twin ;;
                C) program=$bin/bench/codec_twin ;;
                D) program=$stock/bench/codec_twin ;;
            esac
            # Round 0 warms the page cache and is not counted.
            if [ "$round" -eq 0 ]; then
                "${prefix[@]}" "$program" "$picture" >/dev/null 2>&1
            else
                run "$mp $mode $p $round" "$program" "$picture" "${prefix[@]}"
            fi
        done
    done
}

# Start-up alone: A prints its usage line, D refuses to run without a file;
# both have loaded their libraries by then. The mean of 20 runs, as one run
# is shorter than /usr/bin/time resolves.
startup() {
    local start end
    start=$EPOCHREALTIME
    for _ in $(seq 20); do "$@" >/dev/null 2>&1 || true; done
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", (e - s) / 20 }'
}
for mode in all two; do
    prefix=()
    [ "$mode" = two ] && prefix=(taskset -c 0,1)
    for round in $(seq 0 "$rounds"); do
        a=$(startup "${prefix[@]}" "$bin/bandfocus")
        d=$(startup "${prefix[@]}" "$stock/bench/codec_twin")
        [ "$round" -eq 0 ] && continue
        echo "0 $mode S $round $a 0 0 0" >>"$samples"
        echo "0 $mode T $round $d 0 0 0" >>"$samples"
    done
done

for mp in $sizes; do
    read -r w h < <(dimensions "$mp")
    [ -f "$work/p$mp.jpg" ] || "$bin/make_sample" "$work/p$mp.jpg" "$w" "$h"
    measure "$mp" all "$rounds" "A B C D"
    measure "$mp" two "$rounds" "A B C D"
done
# A folder of N pictures, each drawn from its own seed (make_sample's
# third size argument), processed as the man page shows.
batch_run() {
    local program=$1 folder=$2 round=$3 p=$4
    rm -f "$folder"/*.tiltshift.jpg
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" bash -c '
        find "$1" -name "*.jpg" ! -name "*.tiltshift.jpg" -print0 |
            xargs -0 -n1 -P"$(nproc)" "$2" >/dev/null' sh "$folder" "$program"
    [ "$round" -eq 0 ] || echo "batch all $p $round $(cat "$work/time.txt")" >>"$samples"
}
if [ "$batch" -gt 0 ]; then
    folder=$work/batch
    mkdir -p "$folder"
    read -r w h < <(dimensions 12)
    for i in $(seq "$batch"); do
        [ -f "$folder/b$i.jpg" ] || "$bin/make_sample" "$folder/b$i.jpg" "$w" "$h" "$i"
    done
    for round in $(seq 0 "$rounds"); do
        batch_run "$bin/bandfocus" "$folder" "$round" A
        batch_run "$bin/bench/codec_twin" "$folder" "$round" C
        batch_run "$stock/bench/codec_twin" "$folder" "$round" D
    done
    sizes="$sizes batch"
fi
if [ "$huge" -eq 1 ]; then
    [ -f "$work/p900.jpg" ] || "$bin/make_sample" "$work/p900.jpg" 30000 30000
    measure 900 all 1 "A C D"
    sizes="$sizes 900"
fi

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "medians of $rounds rounds; wall and CPU (user + system) in seconds, peak RSS in MiB;"
echo "A bandfocus, B the long way, C codec floor (lean OpenCV), D codec floor (system OpenCV);"
echo "net: A's MP/s leaving out its start-up"
awk -v sizes="$sizes" '
    function sortedMedian(list,   n, i, j, t, v) {
        n = split(list, v, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function median(key, what) { return sortedMedian(vals[key what]) }
    function fmt(key, what, f) { return (key in seen) ? sprintf(f, median(key, what)) : "-" }
    # The median of the per-round ratios a/b.
    function ratio(a, b, what,   r, list) {
        if (!(a in seen && b in seen)) return "-"
        list = ""
        for (r = 1; r <= rounds; r++) if ((a " " r what) in one && (b " " r what) in one && one[b " " r what] > 0)
            list = list " " one[a " " r what] / one[b " " r what]
        return list == "" ? "-" : sprintf("%.2f", sortedMedian(list))
    }
    {
        key = $1 " " $2 " " $3
        cpu = $6 + $7; rss = $8 / 1024
        vals[key "wall"] = vals[key "wall"] " " $5; one[key " " $4 "wall"] = $5
        vals[key "cpu"] = vals[key "cpu"] " " cpu; one[key " " $4 "cpu"] = cpu
        vals[key "rss"] = vals[key "rss"] " " rss; one[key " " $4 "rss"] = rss
        seen[key] = 1
        if ($4 > rounds) rounds = $4
    }
    END {
        for (m = 1; m <= 2; m++) {
            mode = m == 1 ? "all" : "two"
            printf "start-up, %s cores: A %.4f s, D %.4f s, A/D %s\n", mode, median("0 " mode " S", "wall"), median("0 " mode " T", "wall"), ratio("0 " mode " S", "0 " mode " T", "wall")
        }
        printf "%5s %4s | %6s %6s %6s %6s | %6s %6s %6s %6s | %6s %6s %6s %6s | %5s %5s %5s | %5s %5s | %5s %5s | %6s\n", "MP", "cores", "A s", "B s", "C s", "D s", "A cpu", "B cpu", "C cpu", "D cpu", "A MiB", "B MiB", "C MiB", "D MiB", "A/C", "A/D", "A/B", "cpuAC", "cpuAD", "memAC", "memAD", "net"
        ns = split(sizes, list, " ")
        for (s = 1; s <= ns; s++) for (m = 1; m <= 2; m++) {
            mode = m == 1 ? "all" : "two"
            k = list[s] " " mode " "
            if (!((k "A") in seen)) continue
            net = list[s] == "batch" ? "-" : sprintf("%.1f", list[s] / (median(k "A", "wall") - median("0 " mode " S", "wall")))
            printf "%5s %4s | %6s %6s %6s %6s | %6s %6s %6s %6s | %6s %6s %6s %6s | %5s %5s %5s | %5s %5s | %5s %5s | %6s\n", list[s], mode, fmt(k "A", "wall", "%.2f"), fmt(k "B", "wall", "%.2f"), fmt(k "C", "wall", "%.2f"), fmt(k "D", "wall", "%.2f"), fmt(k "A", "cpu", "%.2f"), fmt(k "B", "cpu", "%.2f"), fmt(k "C", "cpu", "%.2f"), fmt(k "D", "cpu", "%.2f"), fmt(k "A", "rss", "%.0f"), fmt(k "B", "rss", "%.0f"), fmt(k "C", "rss", "%.0f"), fmt(k "D", "rss", "%.0f"), ratio(k "A", k "C", "wall"), ratio(k "A", k "D", "wall"), ratio(k "A", k "B", "wall"), ratio(k "A", k "C", "cpu"), ratio(k "A", k "D", "cpu"), ratio(k "A", k "C", "rss"), ratio(k "A", k "D", "rss"), net
        }
        print "batch: the whole folder (wall, CPU of all runs; MiB is the largest single run)"
    }' "$samples"
