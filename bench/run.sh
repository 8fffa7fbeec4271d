#!/usr/bin/env bash
# Times bandfocus (A) against the long-way twin (B) and the codec floors,
# which read the picture and save it exactly as bandfocus does, with no
# effect:
#   L  the whole-picture floor on the lean OpenCV (A's library): imread,
#      imencode and the same safe write;
#   C  the same on the system's stock OpenCV;
#   S  the streaming floor: the same libjpeg-turbo decoder and encoder set-up
#      as A's, rows through a ring, decoder and encoder on two threads;
#   S1 the streaming floor on one thread, decoding and encoding in turn.
# Runs are interleaved A B L C S S1 A B … after a warm-up round, and the
# medians of wall time, CPU time (user + system) and peak resident memory
# are reported, with A's ratios (the median of the per-round ratios), on
# all cores, pinned to two (taskset -c 0,1) and to one (taskset -c 0). A
# start-up row times A and C with no argument (loading their libraries).
#
#   bench/run.sh [--rounds N] [--sizes "2 24 100"] [--batch N] [--huge] [--formats] [--keep DIR]
#
# --batch N (default 24; 0 leaves it out) runs the man page's recipe for a
# folder, find | xargs -P"$(nproc)", over N photo-like pictures of 12 MP,
# for A, L, C and S in turn, and reports the whole batch's wall and CPU time.
#
# --huge adds, on all cores and one round each: 30000 x 30000 (900 MP) for
# A, L, C and S; 40000 x 30000 (1.2 GP, beyond what the whole-picture
# reader takes) for A and S; and 30000 x 3000 for A, to show that A's
# memory follows the width, not the height. Drawing them needs about
# 8 GiB of memory, and the whole run several minutes.
#
# --formats adds, on all cores, A against L for the other formats that
# stream: PNG (p), TIFF in Deflate strips of 16 rows (s) and TIFF in Deflate
# tiles of 256 x 256 (t), of 300 MP (20000 x 15000, N rounds) and 900 MP
# (30000 x 30000, one round); and a 40000 x 30000 TIFF in tiles for A (t1200),
# which the whole-picture reader refuses. The files are recoded from
# make_sample's JPEG a few rows at a time (bench/recode); they take up to
# 4 GiB of disk each, one at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
sizes="2 24 100"
huge=0
formats=0
batch=24
work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds="$2"; shift 2 ;;
        --sizes) sizes="$2"; shift 2 ;;
        --huge) huge=1; shift ;;
        --formats) formats=1; shift ;;
        --batch) batch="$2"; shift 2 ;;
        --keep) work="$2"; shift 2 ;;
        *) echo "usage: bench/run.sh [--rounds N] [--sizes \"2 24 100\"] [--batch N] [--huge] [--formats] [--keep DIR]" >&2; exit 2 ;;
    esac
done

bash scripts/deps.sh time util-linux libopencv-dev >/dev/null
bash bench/build.sh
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
# The one-thread streaming floor as a program of its own, for xargs.
printf '#!/bin/sh\nexec "%s" --one-thread "$@"\n' "$bin/bench/stream_twin" >"$work/stream_one"
chmod +x "$work/stream_one"

program_of() {
    case $1 in
        A) echo "$bin/bandfocus" ;;
        B) echo "$bin/bench/literal_twin" ;;
        L) echo "$bin/bench/codec_twin" ;;
        C) echo "$stock/bench/codec_twin" ;;
        S) echo "$bin/bench/stream_twin" ;;
        S1) echo "$work/stream_one" ;;
    esac
}

# Width and height of a 3:2 picture of about N megapixels.
dimensions() {
    awk -v mp="$1" 'BEGIN { h = int(sqrt(mp * 1e6 / 1.5)); printf "%d %d\n", int(h * 1.5), h }'
}

# run LABEL PROGRAM PICTURE PREFIX...: one timed run, appended to $samples
# as "SIZE MODE PROGRAM ROUND wall user system rss".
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

# measure SIZE MODE ROUNDS "PROGRAMS" [PICTURE]
measure() {
    local size=$1 mode=$2 n=$3 programs=$4 picture=${5:-$work/p$1.jpg}
    local prefix=()
    [ "$mode" = two ] && prefix=(taskset -c 0,1)
    [ "$mode" = one ] && prefix=(taskset -c 0)
    for round in $(seq 0 "$n"); do
        for p in $programs; do
            local program
            program=$(program_of "$p")
            # Round 0 warms the page cache and is not counted.
            if [ "$round" -eq 0 ]; then
                "${prefix[@]}" "$program" "$picture" >/dev/null 2>&1
            else
                run "$size $mode $p $round" "$program" "$picture" "${prefix[@]}"
            fi
        done
    done
}

# Start-up alone: A prints its usage line, C refuses to run without a file;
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
        c=$(startup "${prefix[@]}" "$stock/bench/codec_twin")
        [ "$round" -eq 0 ] && continue
        echo "0 $mode A $round $a 0 0 0" >>"$samples"
        echo "0 $mode C $round $c 0 0 0" >>"$samples"
    done
done

for mp in $sizes; do
    read -r w h < <(dimensions "$mp")
    [ -f "$work/p$mp.jpg" ] || "$bin/make_sample" "$work/p$mp.jpg" "$w" "$h"
    for mode in all two one; do
        measure "$mp" "$mode" "$rounds" "A B L C S S1"
    done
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
        for p in A L C S; do
            batch_run "$(program_of "$p")" "$folder" "$round" "$p"
        done
    done
    sizes="$sizes batch"
fi
if [ "$huge" -eq 1 ]; then
    [ -f "$work/p900.jpg" ] || "$bin/make_sample" "$work/p900.jpg" 30000 30000
    measure 900 all 1 "A L C S"
    rm -f "$work"/p900.jpg*
    [ -f "$work/p1200.jpg" ] || "$bin/make_sample" "$work/p1200.jpg" 40000 30000
    measure 1200 all 1 "A S"
    rm -f "$work"/p1200.jpg*
    [ -f "$work/p90.jpg" ] || "$bin/make_sample" "$work/p90.jpg" 30000 3000
    measure 90 all 1 "A"
    sizes="$sizes 900 1200 90"
fi
if [ "$formats" -eq 1 ]; then
    # recode_to LABEL JPEG KIND: the picture LABEL, made from JPEG.
    recode_to() {
        local file=$work/$1.tif
        if [ "$3" = png ]; then file=$work/$1.png; fi
        [ -f "$file" ] || "$bin/bench/recode" "$2" "$file" "$3"
        echo "$file"
    }
    for mp in 300 900; do
        if [ "$mp" = 300 ]; then w=20000 h=15000 n=$rounds; else w=30000 h=30000 n=1; fi
        [ -f "$work/f$mp.jpg" ] || "$bin/make_sample" "$work/f$mp.jpg" "$w" "$h"
        for kind in png strips tiles; do
            label=${kind:0:1}$mp
            picture=$(recode_to "$label" "$work/f$mp.jpg" "$kind")
            measure "$label" all "$n" "A L" "$picture"
            rm -f "$picture" "$picture".tiltshift.jpg
            sizes="$sizes $label"
        done
        rm -f "$work/f$mp.jpg"
    done
    "$bin/make_sample" "$work/f1200.jpg" 40000 30000
    picture=$(recode_to t1200 "$work/f1200.jpg" tiles)
    rm -f "$work/f1200.jpg"
    measure t1200 all 1 "A" "$picture"
    rm -f "$picture" "$picture".tiltshift.jpg
    sizes="$sizes t1200"
fi

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "medians of $rounds rounds; wall and CPU (user + system) in seconds, peak RSS in MiB;"
echo "A bandfocus, B the long way, L lean whole-picture floor, C stock whole-picture floor,"
echo "S streaming floor (two threads), S1 streaming floor (one thread); ratios are A's."
echo "900: 30000 x 30000, 1200: 40000 x 30000, 90: 30000 x 3000 (one round each)"
[ "$formats" -eq 0 ] || echo "p PNG, s TIFF strips, t TIFF tiles; 300: 20000 x 15000, 900: 30000 x 30000 and t1200: 40000 x 30000 (one round each)"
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
            printf "start-up, %s cores: A %.4f s, C %.4f s, A/C %s\n", mode, median("0 " mode " A", "wall"), median("0 " mode " C", "wall"), ratio("0 " mode " A", "0 " mode " C", "wall")
        }
        printf "%5s %4s | %5s %5s %5s %5s %5s %5s | %5s %5s %5s %5s | %5s %5s %5s | %5s %5s %5s %5s | %5s %5s %5s | %5s\n", "size", "cores", "A s", "B s", "L s", "C s", "S s", "S1 s", "A cpu", "L cpu", "S cpu", "S1cpu", "A MiB", "L MiB", "S MiB", "A/L", "A/S", "A/C", "A/B", "cA/L", "cA/S1", "cA/C", "mA/L"
        ns = split(sizes, list, " ")
        for (s = 1; s <= ns; s++) for (m = 1; m <= 3; m++) {
            mode = m == 1 ? "all" : m == 2 ? "two" : "one"
            k = list[s] " " mode " "
            if (!((k "A") in seen)) continue
            printf "%5s %4s | %5s %5s %5s %5s %5s %5s | %5s %5s %5s %5s | %5s %5s %5s | %5s %5s %5s %5s | %5s %5s %5s | %5s\n", list[s], mode, fmt(k "A", "wall", "%.2f"), fmt(k "B", "wall", "%.2f"), fmt(k "L", "wall", "%.2f"), fmt(k "C", "wall", "%.2f"), fmt(k "S", "wall", "%.2f"), fmt(k "S1", "wall", "%.2f"), fmt(k "A", "cpu", "%.2f"), fmt(k "L", "cpu", "%.2f"), fmt(k "S", "cpu", "%.2f"), fmt(k "S1", "cpu", "%.2f"), fmt(k "A", "rss", "%.0f"), fmt(k "L", "rss", "%.0f"), fmt(k "S", "rss", "%.0f"), ratio(k "A", k "L", "wall"), ratio(k "A", k "S", "wall"), ratio(k "A", k "C", "wall"), ratio(k "A", k "B", "wall"), ratio(k "A", k "L", "cpu"), ratio(k "A", k "S1", "cpu"), ratio(k "A", k "C", "cpu"), ratio(k "A", k "L", "rss")
        }
        if (("900 all A") in seen && ("90 all A") in seen)
            printf "A memory, 30000 x 30000 against 30000 x 3000: %.2f x\n", median("900 all A", "rss") / median("90 all A", "rss")
        print "batch: the whole folder (wall, CPU of all runs; MiB is the largest single run)"
    }' "$samples"
