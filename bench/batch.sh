#!/usr/bin/env bash
# bandfocus-batch over ssh against the same batch on this machine alone:
# N photo-like pictures of 12 MP at -j J, on this machine, then through
# an sshd of the bench's own on 127.0.0.1 (the tests' server, at the stock
# settings) as one other machine, which here shares this machine's cores.
# Reports the medians of R rounds: both walls and their ratio, and the
# coordinator's own CPU a picture (the batch and everything it starts: ssh
# and rsync clients, parallel, the masters; not the other side, which runs
# under the server).
#
#   bench/batch.sh [--rounds R] [--pictures N] [--jobs J]   (default 3, 40, 5)
#
# bash on the other side reads ~/.bashrc for every ssh session; the server
# sets SHLVL so that it does not, as a heavy one (pyenv's, 170 ms) would
# otherwise be timed, not the batch. The time one session takes there is
# printed. Needs openssh-server's sshd binary (77 without).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
pictures=40
jobs=5
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds="$2"; shift 2 ;;
        --pictures) pictures="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        *) echo "usage: bench/batch.sh [--rounds R] [--pictures N] [--jobs J]" >&2; exit 2 ;;
    esac
done
source tests/own-sshd.sh
[ -x "$(command -v sshd || echo /usr/sbin/sshd)" ] || { echo "bench: no sshd (openssh-server)"; exit 77; }
bash scripts/deps.sh time parallel rsync openssh-client >/dev/null
bash bench/build.sh bandfocus make_sample
work=$(mktemp -d /tmp/bandfocus-bench.XXXXXX)
trap 'stop_own_sshd; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home" "$work/pics"
ln -s "$PWD/build-bench/bandfocus" "$work/bin/bandfocus"
export PATH="$work/bin:$PATH"
batch=$PWD/tool/bandfocus-batch

# Four different pictures, each copied under several names.
for seed in 1 2 3 4; do
    build-bench/make_sample "$work/seed$seed.jpg" 4243 2828 "$seed"
done
for ((p = 0; p < pictures; p++)); do
    cp "$work/seed$((p % 4 + 1)).jpg" "$work/pics/IMG_$(printf %04d "$p").jpg"
done
start_own_sshd "$work" "$work/home" "$work/bin" "SetEnv SHLVL=1" >/dev/null
echo alpha >"$work/machines"
ssh -F "$work/ssh/config" alpha true  # the host key, once
session=$( { /usr/bin/time -f %e ssh -F "$work/ssh/config" alpha true; } 2>&1)

# one MODE: wall and CPU seconds of one batch from nothing.
one() {
    find "$work/pics" -name '*.tiltshift.jpg' -delete
    local args=(-j "$jobs")
    [ "$1" = local ] || args+=(-S "$work/machines")
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$batch" "${args[@]}" "$work/pics" >"$work/out" 2>&1 ||
        { cat "$work/out"; exit 1; }
    [ "$(find "$work/pics" -name '*.tiltshift.jpg' | wc -l)" -eq "$pictures" ] ||
        { echo "bench: not every result made: $(cat "$work/out")"; exit 1; }
    awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time"
}
: >"$work/samples"
for round in $(seq 0 "$rounds"); do
    read -r local_wall local_cpu < <(one local)
    read -r ssh_wall ssh_cpu < <(one ssh)
    [ "$round" -eq 0 ] || echo "$local_wall $local_cpu $ssh_wall $ssh_cpu" >>"$work/samples"
done
source bench/stats.sh
local_wall=$(column_median "$work/samples" 1)
ssh_wall=$(column_median "$work/samples" 3)
ssh_cpu=$(column_median "$work/samples" 4)
ratios=$(awk '{ print $3 / $1 }' "$work/samples" | median)
echo "$pictures pictures of 12 MP, -j $jobs, $(nproc) processors, median of $rounds rounds"
echo "  one ssh session there: $session s"
printf '  this machine alone:  %6.2f s\n' "$local_wall"
printf '  over ssh (loopback): %6.2f s   ssh/local %.2f (target <= 1.5)\n' "$ssh_wall" "$ratios"
awk -v c="$ssh_cpu" -v n="$pictures" 'BEGIN { printf "  coordinator CPU:     %6.3f s a picture (target <= 0.1)\n", c / n }'
