#!/usr/bin/env bash
# Times bandfocus (A) on a video against F, FFmpeg's own transcode of the
# same file at the tool's encoder settings (libx264, CRF 18, preset medium,
# 4:2:0, the sound copied, faststart, no metadata), on the same processors.
# The clips are FFmpeg's moving test picture with a little noise, as a
# camera's grain, and a tone, made once by the ffmpeg program (installed by
# scripts/deps.sh ffmpeg): 1080p and 4K at 30 frames a second.
# Runs alternate A F A F … after a warm-up round; the medians of wall time,
# CPU time (user + system), frames a second and peak resident memory (of a
# run's processes added up: bench/peak_memory) are reported, with A/F, on
# all cores and pinned to two (taskset -c 0,1).
#
#   bench/video.sh [--rounds N] [--seconds S] [--keep DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
seconds=10
work=""
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds="$2"; shift 2 ;;
        --seconds) seconds="$2"; shift 2 ;;
        --keep) work="$2"; shift 2 ;;
        *) echo "usage: bench/video.sh [--rounds N] [--seconds S] [--keep DIR]" >&2; exit 2 ;;
    esac
done
# shellcheck source=stats.sh
. bench/stats.sh
bash scripts/deps.sh ffmpeg
build=build
cmake --build "$build" -j"$(nproc)" --target bandfocus bandfocus_video peak_memory >/dev/null
tool=$PWD/$build/bandfocus
peak=$PWD/$build/bench/peak_memory
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

transcode() {
    ffmpeg -v error -y -i "$1" -map 0:v:0 -map '0:a?' -c:v libx264 -preset medium -crf 18 \
        -pix_fmt yuv420p -x264-params log=-1 -c:a copy -movflags +faststart -map_metadata -1 \
        "$1.ffmpeg.mp4"
}

echo "| clip | cores | A s | F s | A fps | F fps | A cpu | F cpu | A MiB | F MiB | A/F wall | A/F mem |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for size in 1920x1080 3840x2160; do
    clip=$work/clip-$size.mp4
    if [ ! -f "$clip" ]; then
        ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=30" \
            -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
            -vf "noise=alls=3:allf=t" -c:v libx264 -preset fast -crf 20 -pix_fmt yuv420p \
            -c:a aac -shortest "$clip"
    fi
    frames=$((seconds * 30))
    for cores in all two; do
        pin=()
        [ "$cores" = all ] || pin=(taskset -c 0,1)
        : >"$work/a" && : >"$work/f"
        for round in $(seq 0 "$rounds"); do
            "${pin[@]}" "$peak" "$work/one" "$tool" "$clip" >/dev/null
            [ "$round" -eq 0 ] || cat "$work/one" >>"$work/a"
            "${pin[@]}" "$peak" "$work/one" bash -c "$(declare -f transcode); transcode \"\$1\"" \
                sh "$clip"
            [ "$round" -eq 0 ] || cat "$work/one" >>"$work/f"
        done
        row() {
            local wall cpu mem
            wall=$(column_median "$1" 1)
            cpu=$(awk '{ print $2 + $3 }' "$1" | median)
            mem=$(column_median "$1" 4)
            echo "$wall $cpu $mem"
        }
        read -r aw ac am <<<"$(row "$work/a")"
        read -r fw fc fm <<<"$(row "$work/f")"
        awk -v s="${size#*x}p" -v c="$cores" -v n="$frames" -v aw="$aw" -v ac="$ac" -v am="$am" \
            -v fw="$fw" -v fc="$fc" -v fm="$fm" 'BEGIN {
            printf "| %s | %s | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f | %d | %d | %.2f | %.2f |\n",
                s, c, aw, fw, n / aw, n / fw, ac, fc, am / 1024, fm / 1024, aw / fw, am / fm }'
    done
done
