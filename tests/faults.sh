#!/usr/bin/env bash
# Faults a user's disk and shell can throw at bandfocus: a full disk, a
# file-size limit, a kill at any moment, several runs on one picture at once.
# In every case the output name must hold either the old file or the whole
# new one, and a failed save must say so.
#
#   faults.sh BANDFOCUS MAKE_SAMPLE CASE
#
# CASE: full-disk, file-size-limit, killed, concurrent. Exits 77 (skipped)
# where the case needs root or namespaces it cannot have.
set -euo pipefail

tool=$1
make_sample=$2
case_name=$3
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

work=$(mktemp -d)
trap 'umount "$work/disk" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

write_error="Error: cannot write image file."

# Leftover temporary files in a folder.
leftovers() { find "$1" -maxdepth 1 -name '.bandfocus-*' | wc -l; }

case "$case_name" in
full-disk)
    [ "$(id -u)" -eq 0 ] || skip "mounting a small tmpfs needs root"
    command -v unshare >/dev/null || skip "no unshare"
    "$make_sample" pic.png 400 300
    "$tool" pic.png >/dev/null
    # A private mount namespace with a tmpfs just big enough for the input,
    # an old output and a filler, so the new output cannot fit.
    unshare -m bash -euc '
        mount --make-rprivate /
        mkdir disk
        mount -t tmpfs -o size=2m tmpfs disk
        cp pic.png disk/
        printf old > disk/pic.png.tiltshift.jpg
        head -c $((2 * 1024 * 1024 - $(stat -c %s pic.png) - 12288)) /dev/zero > disk/filler 2>/dev/null || true
        set +e
        out=$("$0" disk/pic.png)
        status=$?
        set -e
        echo "$out" | grep -qx "$1" || { echo "FAILED: message: $out"; exit 1; }
        [ "$status" -eq 1 ] || { echo "FAILED: status $status"; exit 1; }
        [ "$(cat disk/pic.png.tiltshift.jpg)" = old ] || { echo "FAILED: old output changed"; exit 1; }
        [ -z "$(find disk -name ".bandfocus-*")" ] || { echo "FAILED: temporary file left"; exit 1; }
        # With the space freed, the same run succeeds.
        rm disk/filler
        "$0" disk/pic.png > /dev/null
        cmp -s disk/pic.png.tiltshift.jpg pic.png.tiltshift.jpg || { echo "FAILED: result differs"; exit 1; }
    ' "$tool" "$write_error" || fail "full disk"
    ;;
file-size-limit)
    "$make_sample" pic.png 400 300
    printf old > pic.png.tiltshift.jpg
    # A limit of 8 KiB, far below the result. With SIGXFSZ at its default
    # the tool ignores it itself; with it ignored by the shell likewise.
    for disposition in default ignored; do
        set +e
        out=$(bash -c 'ulimit -f 8; [ "$1" = ignored ] && trap "" XFSZ; exec "$0" pic.png' "$tool" "$disposition")
        status=$?
        set -e
        echo "$out" | grep -qx "$write_error" || fail "$disposition: message: $out"
        [ "$status" -eq 1 ] || fail "$disposition: status $status"
        [ "$(cat pic.png.tiltshift.jpg)" = old ] || fail "$disposition: old output changed"
        [ "$(leftovers .)" -eq 0 ] || fail "$disposition: temporary file left"
    done
    ;;
killed)
    "$make_sample" big.jpg 4000 3000
    "$tool" big.jpg >/dev/null
    mv big.jpg.tiltshift.jpg new.jpg
    printf old > old.jpg
    torn=0
    for delay in 0.00 0.02 0.05 0.08 0.11 0.14 0.17 0.20 0.23 0.26 0.29 0.32 0.35 0.38 0.41 \
                 0.44 0.47 0.50 0.55 0.60 0.70 0.80 1.00; do
        cp old.jpg big.jpg.tiltshift.jpg
        "$tool" big.jpg >/dev/null &
        pid=$!
        sleep "$delay"
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        if ! cmp -s big.jpg.tiltshift.jpg old.jpg && ! cmp -s big.jpg.tiltshift.jpg new.jpg; then
            echo "torn output after a kill at ${delay} s"
            torn=$((torn + 1))
        fi
    done
    echo "temporary files left by kills: $(leftovers .)"
    [ "$torn" -eq 0 ] || fail "$torn torn outputs"
    ;;
concurrent)
    "$make_sample" pic.jpg 2000 1500
    "$tool" pic.jpg >/dev/null
    mv pic.jpg.tiltshift.jpg expected.jpg
    pids=()
    for i in 1 2 3 4 5 6; do
        "$tool" pic.jpg >"out$i.txt" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || fail "a concurrent run failed"
    done
    cmp -s pic.jpg.tiltshift.jpg expected.jpg || fail "concurrent runs left a different result"
    [ "$(leftovers .)" -eq 0 ] || fail "temporary file left"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "passed: $case_name"
