#!/usr/bin/env bash
# Times bandfocus (A) against the long-way twin (B) and the codec floor (C):
# reading the picture and saving it exactly as bandfocus does, with no
# effect. Runs are interleaved A B C A B C … after a warm-up round, and the
# medians of wall time, CPU time and peak resident memory are reported, with
# A/C and A/B, on all cores and pinned to two (taskset -c 0,1).
#
#   bench/run.sh [--rounds N] [--sizes "2 24 100"] [--huge] [--keep DIR]
#
# --huge adds a 30000 x 30000 picture (900 MP): A and C only, one round,
# all cores; it needs about 8 GiB of memory and several minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
sizes="2 24 100"
huge=0
work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds="$2"; shift 2 ;;
        --sizes) sizes="$2"; shift 2 ;;
        --huge) huge=1; shift ;;
        --keep) work="$2"; shift 2 ;;
        *) echo "usage: bench/run.sh [--rounds N] [--sizes \"2 24 100\"] [--huge] [--keep DIR]" >&2; exit 2 ;;
    esac
done

bash scripts/deps.sh time util-linux >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBANDFOCUS_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
bin=$PWD/build-bench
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

# run LABEL PROGRAM PICTURE PREFIX...: one timed run, appended to $samples.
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
            esac
            # Round 0 warms the page cache and is not counted.
            if [ "$round" -eq 0 ]; then
                "${prefix[@]}" "$program" "$picture" >/dev/null 2>&1
            else
                run "$mp $mode $p" "$program" "$picture" "${prefix[@]}"
            fi
        done
    done
}

# The tool's start-up alone (loading its libraries, printing the usage line),
# to tell the per-pixel cost apart from the fixed one.
for mode in all two; do
    prefix=()
    [ "$mode" = two ] && prefix=(taskset -c 0,1)
    for round in $(seq "$rounds"); do
        /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "${prefix[@]}" "$bin/bandfocus" >/dev/null
        echo "0 $mode S $(cat "$work/time.txt")" >>"$samples"
    done
done

for mp in $sizes; do
    read -r w h < <(dimensions "$mp")
    [ -f "$work/p$mp.jpg" ] || "$bin/make_sample" "$work/p$mp.jpg" "$w" "$h"
    measure "$mp" all "$rounds" "A B C"
    measure "$mp" two "$rounds" "A B C"
done
if [ "$huge" -eq 1 ]; then
    [ -f "$work/p900.jpg" ] || "$bin/make_sample" "$work/p900.jpg" 30000 30000
    measure 900 all 1 "A C"
    sizes="$sizes 900"
fi

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "medians of $rounds rounds; wall and CPU in seconds, peak RSS in MiB;"
echo "net MP/s leaves out the tool's start-up (bandfocus with no argument)"
awk -v sizes="$sizes" '
    function median(key,   n, i, j, t, v) {
        n = split(vals[key], v, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    {
        key = $1 " " $2 " " $3
        vals[key "wall"] = vals[key "wall"] " " $4
        vals[key "cpu"] = vals[key "cpu"] " " ($5 + $6)
        vals[key "rss"] = vals[key "rss"] " " ($7 / 1024)
        seen[key] = 1
    }
    END {
        printf "start-up: %.2f s on all cores, %.2f s on two\n", median("0 all Swall"), median("0 two Swall")
        printf "%5s %4s | %6s %6s %6s | %6s %6s %6s | %7s %7s %7s | %5s %5s %5s | %5s | %6s %6s\n", "MP", "cores", "A s", "B s", "C s", "A cpu", "B cpu", "C cpu", "A MiB", "B MiB", "C MiB", "A/C", "A/B", "memAC", "cpuAC", "MP/s", "net"
        ns = split(sizes, list, " ")
        for (s = 1; s <= ns; s++) for (m = 1; m <= 2; m++) {
            mode = m == 1 ? "all" : "two"
            a = list[s] " " mode " A"; b = list[s] " " mode " B"; c = list[s] " " mode " C"
            if (!(a in seen)) continue
            aw = median(a "wall"); cw = median(c "wall"); ac = median(a "cpu"); cc = median(c "cpu")
            am = median(a "rss"); cm = median(c "rss")
            if (b in seen) { bw = median(b "wall"); bc = median(b "cpu"); bm = median(b "rss"); ab = sprintf("%5.2f", aw / bw) }
            else { bw = bc = bm = "-"; ab = "    -" }
            if (bw != "-") { bw = sprintf("%6.2f", bw); bc = sprintf("%6.2f", bc); bm = sprintf("%7.0f", bm) }
            start = median("0 " mode " Swall")
            printf "%5s %4s | %6.2f %6s %6.2f | %6.2f %6s %6.2f | %7.0f %7s %7.0f | %5.2f %s %5.2f | %5.2f | %6.1f %6.1f\n", list[s], mode, aw, bw, cw, ac, bc, cc, am, bm, cm, aw / cw, ab, am / cm, ac / cc, list[s] / aw, list[s] / (aw - start)
        }
    }' "$samples"
