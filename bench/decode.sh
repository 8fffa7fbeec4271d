#!/usr/bin/env bash
# Times bandfocus (A) on a picture that a library of its own decodes,
# against
#   D  that library's bare whole decode of the same file to 8-bit RGB, with
#      its own defaults and threads, and nothing else;
#   P  the way round through a PNG: the library's own converter to PNG,
#      then bandfocus on that PNG (the two times added, the larger memory).
# --format heif (the default): a phone's HEIC, in a grid of 512 x 512 tiles
# as phones write them, made from make_sample's photo-like JPEG by libheif's
# HEVC encoder (bench/heif_twin make; one picture, no grid, where the
# libheif cannot write grids); D is bench/heif_twin decode, P heif-convert.
# --format jxl: a photo editor's JPEG XL export, made from make_sample's
# picture by cjxl's defaults (lossy, distance 1); D is bench/jxl_twin
# decode, P djxl.
# Runs are interleaved A D P A D P … after a warm-up round; the medians of
# wall time, CPU time (user + system) and peak resident memory (of all of a
# run's processes added up: bench/peak_memory) are reported, with A's
# ratios (the median of the per-round ratios), on all cores and pinned to
# two (taskset -c 0,1).
#
#   bench/decode.sh [--format heif|jxl] [--rounds N] [--sizes "48 200"] [--keep DIR]
#
# Sizes are megapixels of a phone's sensor: 48 is 8064 x 6048 (a 16 x 12
# grid), 200 is 16320 x 12240. Making the 200 MP picture takes a few
# minutes of every core.
set -euo pipefail
cd "$(dirname "$0")/.."

format=heif
rounds=5
sizes="48 200"
work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --format) format="$2"; shift 2 ;;
        --rounds) rounds="$2"; shift 2 ;;
        --sizes) sizes="$2"; shift 2 ;;
        --keep) work="$2"; shift 2 ;;
        *) echo "usage: bench/decode.sh [--format heif|jxl] [--rounds N] [--sizes \"48 200\"] [--keep DIR]" >&2; exit 2 ;;
    esac
done
case $format in
    heif) converter=heif-convert ;;
    jxl) converter=djxl ;;
    *) echo "bench: no format $format" >&2; exit 2 ;;
esac

bash scripts/deps.sh util-linux >/dev/null
bash bench/build.sh bandfocus make_sample "${format}_twin" peak_memory
bin=$PWD/build-bench
if [ -z "$work" ]; then
    work=$(mktemp -d "/tmp/bandfocus-$format-bench.XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
samples="$work/samples.txt"
: >"$samples"

dimensions() {
    case $1 in
        48) echo "8064 6048" ;;
        200) echo "16320 12240" ;;
        *) awk -v mp="$1" 'BEGIN { h = int(sqrt(mp * 1e6 / (4 / 3))); printf "%d %d\n", int(h * 4 / 3), h }' ;;
    esac
}

# timed PREFIX... -- COMMAND...: prints "wall user system rss" of one run.
timed() {
    local prefix=()
    while [ "$1" != -- ]; do
        prefix+=("$1")
        shift
    done
    shift
    "$bin/bench/peak_memory" "$work/time.txt" "${prefix[@]}" "$@" >/dev/null 2>&1 ||
        { echo "bench: $* failed" >&2; exit 1; }
    cat "$work/time.txt"
}

# one PROGRAM PICTURE PREFIX...: one run of A, D or P.
one() {
    local program=$1 picture=$2
    shift 2
    case $program in
        A) timed "$@" -- "$bin/bandfocus" "$picture" ;;
        D) timed "$@" -- "$bin/bench/${format}_twin" decode "$picture" ;;
        P)
            local convert tool
            rm -f "$work/via.png"
            convert=$(timed "$@" -- "$converter" "$picture" "$work/via.png")
            tool=$(timed "$@" -- "$bin/bandfocus" "$work/via.png")
            echo "$convert $tool" | awk '{ printf "%.2f %.2f %.2f %d\n", $1 + $5, $2 + $6, $3 + $7, ($4 > $8 ? $4 : $8) }'
            ;;
    esac
}

for size in $sizes; do
    picture="$work/p$size.$format"
    read -r width height < <(dimensions "$size")
    echo "== $size MP: $width x $height" >&2
    if [ "$format" = heif ]; then
        "$bin/make_sample" "$work/p$size.jpg" "$width" "$height"
        "$bin/bench/heif_twin" make "$work/p$size.jpg" "$picture"
        rm -f "$work/p$size.jpg"
    else
        "$bin/make_sample" "$work/p$size.png" "$width" "$height"
        cjxl "$work/p$size.png" "$picture" 2>/dev/null
        rm -f "$work/p$size.png"
    fi
    for mode in all two; do
        prefix=()
        [ "$mode" = two ] && prefix=(taskset -c 0,1)
        for round in $(seq 0 "$rounds"); do
            for program in A D P; do
                result=$(one "$program" "$picture" "${prefix[@]}")
                # Round 0 warms the page cache and is not counted.
                [ "$round" -eq 0 ] || echo "$size $mode $program $round $result" >>"$samples"
            done
        done
    done
    rm -f "$picture" "$picture.tiltshift.jpg" "$work/via.png" "$work/via.png.tiltshift.jpg"
done

echo "| MP | cores | A s | D s | P s | A cpu | D cpu | A MiB | D MiB | A/D wall | A/P wall | A/D mem |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
awk '
    function median(list,   n, values, i, j, t) {
        n = split(list, values, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
        return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    }
    {
        key = $1 " " $2
        if (!(key in seen)) { order[++keys] = key; seen[key] = 1 }
        wall[key, $3] = wall[key, $3] " " $5
        cpu[key, $3] = cpu[key, $3] " " ($6 + $7)
        mem[key, $3] = mem[key, $3] " " ($8 / 1024)
        round[key, $3, $4] = $5 " " $8
    }
    END {
        for (k = 1; k <= keys; k++) {
            key = order[k]
            ad = ""; ap = ""; am = ""
            for (r = 1; r < 1000; r++) {
                if (!((key, "A", r) in round)) continue
                split(round[key, "A", r], a, " "); split(round[key, "D", r], d, " "); split(round[key, "P", r], p, " ")
                ad = ad " " a[1] / d[1]; ap = ap " " a[1] / p[1]; am = am " " a[2] / d[2]
            }
            split(key, parts, " ")
            printf "| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.0f | %.2f | %.2f | %.2f |\n",
                parts[1], parts[2], median(wall[key, "A"]), median(wall[key, "D"]), median(wall[key, "P"]),
                median(cpu[key, "A"]), median(cpu[key, "D"]), median(mem[key, "A"]), median(mem[key, "D"]),
                median(ad), median(ap), median(am)
        }
    }' "$samples"
