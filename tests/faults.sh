#!/usr/bin/env bash
# Faults a user's disk, shell and system can throw at bandfocus: a full
# disk, a file-size limit, a kill or a signal at any moment, several runs on
# one picture at once, too few threads or too little memory. In every case
# the output name must hold either the old file or the whole new one,
# nothing may be left behind, and a failed run must say why.
#
#   faults.sh BANDFOCUS MAKE_SAMPLE CASE [HEIF_TWIN]
#
# CASE: full-disk, file-size-limit, killed, signals, prompt-signals,
# concurrent, thread-limits, heif-thread-limits (a phone picture, made by
# HEIF_TWIN), memory-limits. Exits 77 (skipped) where the case needs
# root or namespaces it cannot have.
set -euo pipefail

tool=$1
make_sample=$2
case_name=$3
heif_twin=${4:-}  # makes a phone picture (bench/heif_twin)
skip() { echo "SKIPPED: $*"; exit 77; }
# Under a user-mode emulator (BANDFOCUS_EMULATOR, where the tool is built
# for another machine) a ulimit bounds the emulator, whose own threads and
# address space are not the tool's.
not_emulated() {
    [ -z "${BANDFOCUS_EMULATOR:-}" ] ||
        skip "ulimit $1 would limit the emulator ($BANDFOCUS_EMULATOR), not the tool"
}
# A failure stops the runs still going, before the folder goes.
fail() {
    echo "FAILED: $*"
    kill $(jobs -p) 2>/dev/null || true
    exit 1
}

regressions=$(cd "$(dirname "$0")/fuzz/regressions" && pwd)
work=$(mktemp -d)
# Only this shell cleans up: a background job that a signal hits before it
# has started its program is still a copy of this shell and runs the trap
# too, which would remove the folder under the test's feet. The process
# asks the kernel who it is, as $BASHPID may not yet be updated then.
top=$$
trap 'read -r self _ </proc/self/stat; [ "$self" != "$top" ] || { umount "$work/disk" 2>/dev/null || true; rm -rf "$work"; }' EXIT
cd "$work"

# limited OPTION VALUE: the tool on $picture (pic.jpg) as the user under
# that ulimit, stopped after a minute; sets out and status, the library's
# messages go to err.txt.
picture=pic.jpg
confine=()  # a command the limited run goes through, such as taskset
limited() {
    set +e
    out=$(timeout 60 "${confine[@]}" setpriv --reuid="$user" --regid="$user" --clear-groups \
          bash -c 'ulimit "$1" "$2" && exec "$3" "$4"' sh "$1" "$2" "$tool" "$picture" 2>err.txt)
    status=$?
    set -e
    [ "$status" -ne 124 ] || fail "ulimit $1 $2: no end within a minute"
}
# The limits apply to a user of its own, one no other process runs as, so
# that a process limit counts this run's threads alone; it gets a copy of
# the tool in a folder it can reach, wherever the checkout lives.
prepare_user() {
    [ "$(id -u)" -eq 0 ] || skip "running as another user needs root"
    command -v setpriv >/dev/null || skip "no setpriv"
    user=$((2000000000 + $$ % 100000))
    chmod 755 "$work"
    cp "$tool" "$work/bandfocus"
    tool=$work/bandfocus
    chown "$user:$user" "$work"
    # A 12 MP photo for the user, and its result without limits.
    "$make_sample" pic.jpg 4240 2832
    "$tool" pic.jpg >/dev/null
    mv pic.jpg.tiltshift.jpg expected.jpg
    chown "$user" pic.jpg
}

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
    unshare -m true 2>/dev/null || skip "no private mount namespace here"
    set +e
    unshare -m bash -euc '
        # Inside a chroot, say, / is no mount point and cannot be made private.
        mount --make-rprivate / 2>/dev/null || exit 77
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
    ' "$tool" "$write_error"
    status=$?
    set -e
    [ "$status" -ne 77 ] || skip "/ cannot be made a private mount here"
    [ "$status" -eq 0 ] || fail "full disk"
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
signals)
    # SIGINT, SIGTERM and SIGHUP at many moments: the run ends by the signal
    # or with the result saved, and never leaves a temporary file.
    "$make_sample" big.jpg 4000 3000
    "$tool" big.jpg >/dev/null
    mv big.jpg.tiltshift.jpg new.jpg
    printf old > old.jpg
    for signal in INT TERM HUP; do
        for delay in 0.00 0.03 0.06 0.09 0.12 0.15 0.18 0.21 0.24 0.27 0.30 0.35 0.40 0.50 0.70; do
            cp old.jpg big.jpg.tiltshift.jpg
            # Background jobs of a script ignore SIGINT; the tool must not.
            env --default-signal="$signal" "$tool" big.jpg >/dev/null &
            pid=$!
            sleep "$delay"
            kill -"$signal" "$pid" 2>/dev/null || true
            set +e
            wait "$pid"
            status=$?
            set -e
            if cmp -s big.jpg.tiltshift.jpg new.jpg; then
                [ "$status" -eq 0 ] || [ "$status" -eq $((128 + $(kill -l "$signal"))) ] ||
                    fail "$signal at $delay s: saved but status $status"
            elif cmp -s big.jpg.tiltshift.jpg old.jpg; then
                [ "$status" -eq $((128 + $(kill -l "$signal"))) ] ||
                    fail "$signal at $delay s: not saved, status $status"
            else
                fail "$signal at $delay s: torn output (status $status, $(wc -c <big.jpg.tiltshift.jpg) bytes, new $(wc -c <new.jpg))"
            fi
            [ "$(leftovers .)" -eq 0 ] || fail "$signal at $delay s: temporary file left"
        done
    done
    ;;
prompt-signals)
    # The new file is written while the picture streams through, so a
    # signal may come at any time of a long run: it must end the run at
    # once, keep the old output and leave nothing behind, whether the new
    # file has no name while it is written or (where /proc is hidden, so
    # that an unnamed file could not be named at the end) a temporary one.
    "$make_sample" big.jpg 12000 8000
    printf old > old.jpg
    # One core, so that the run takes long enough to be interrupted.
    cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
    # Runs a command with /proc hidden. A sanitizer build's leak check needs
    # /proc at exit, and its runtime reads its options from
    # /proc/self/environ, so the hidden /proc holds just that file, with the
    # leak check off.
    without_proc=(unshare -m bash -c 'mount -t tmpfs none /proc && mkdir /proc/self &&
        printf "ASAN_OPTIONS=detect_leaks=0\\0" >/proc/self/environ && exec "$@"' sh)
    interrupt() {
        local signal=$1 delay=$2 variant=$3
        cp old.jpg big.jpg.tiltshift.jpg
        if [ "$variant" = named ]; then
            "${without_proc[@]}" env --default-signal="$signal" taskset -c "$cpu" "$tool" big.jpg >/dev/null &
        else
            env --default-signal="$signal" taskset -c "$cpu" "$tool" big.jpg >/dev/null &
        fi
        local pid=$!
        if [ "$variant" = named ]; then
            # The delay counts from the moment the run writes: on a busy
            # machine, starting it through unshare alone may take longer.
            local tries=0
            while [ "$(leftovers .)" -eq 0 ] && kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 400 ]; do
                sleep 0.05
                tries=$((tries + 1))
            done
            [ "$(leftovers .)" -eq 1 ] || fail "no temporary file while the run writes"
        fi
        sleep "$delay"
        local start=$EPOCHREALTIME
        kill -"$signal" "$pid"
        set +e
        wait "$pid"
        local status=$?
        set -e
        local took
        took=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.3f", e - s }')
        echo "$variant file, $signal at $delay s: status $status, ended after $took s"
        [ "$status" -eq $((128 + $(kill -l "$signal"))) ] || fail "$signal at $delay s: status $status"
        [ "$(cat big.jpg.tiltshift.jpg)" = old ] || fail "$signal at $delay s: old output changed"
        [ "$(leftovers .)" -eq 0 ] || fail "$signal at $delay s: temporary file left"
        awk -v t="$took" 'BEGIN { exit !(t < 0.3) }' || fail "$signal at $delay s: took $took s to end"
    }
    variants=unnamed
    if [ "$(id -u)" -eq 0 ] && unshare -m bash -c 'mount -t tmpfs none /proc' 2>/dev/null; then
        variants="unnamed named"
    fi
    if [ "$variants" != unnamed ]; then
        # Uninterrupted, the named file becomes the same output.
        "$tool" big.jpg >/dev/null
        mv big.jpg.tiltshift.jpg expected.jpg
        "${without_proc[@]}" "$tool" big.jpg >/dev/null
        cmp -s big.jpg.tiltshift.jpg expected.jpg || fail "the named file's result differs"
    fi
    for variant in $variants; do
        for signal in INT TERM HUP; do
            for delay in 0.15 0.4; do
                interrupt "$signal" "$delay" "$variant"
            done
        done
    done
    ;;
thread-limits)
    # However few threads may be started, down to the main thread alone,
    # the run succeeds with the same bytes.
    not_emulated -u
    prepare_user
    for limit in 1 2 3 5 8 16; do
        limited -u "$limit"
        echo "ulimit -u $limit: status $status, ${out##*$'\n'}"
        [ "$status" -eq 0 ] || { cat err.txt; fail "ulimit -u $limit: status $status"; }
        cmp -s pic.jpg.tiltshift.jpg expected.jpg || fail "ulimit -u $limit: different result"
        [ "$(leftovers .)" -eq 0 ] || fail "ulimit -u $limit: temporary file left"
        rm pic.jpg.tiltshift.jpg
    done
    ;;
heif-thread-limits)
    # A phone picture, decoded by libheif: however few threads may be
    # started, the run ends, never waiting for a thread that could not
    # start. From libheif 1.21 on, whose codecs can be kept from starting
    # threads of their own, it succeeds with the same bytes down to the
    # main thread alone; before, the codec needs threads of its own, and
    # without them the picture is refused with a message.
    [ -n "$heif_twin" ] || skip "no maker of phone pictures given"
    not_emulated -u
    prepare_user
    "$heif_twin" make pic.jpg pic.heic
    "$tool" pic.heic >/dev/null
    mv pic.heic.tiltshift.jpg expected-heif.jpg
    chown "$user" pic.heic
    picture=pic.heic
    version=$(pkg-config --modversion libheif)
    for limit in 1 2 3 5 8 16; do
        limited -u "$limit"
        last=${out##*$'\n'}
        echo "ulimit -u $limit: status $status, $last"
        case "$status:$last" in
            "0:generated image(pic.heic.tiltshift.jpg).")
                cmp -s pic.heic.tiltshift.jpg expected-heif.jpg || fail "ulimit -u $limit: different result"
                rm pic.heic.tiltshift.jpg ;;
            "1:Error: cannot load image file." | "1:Error: cannot process image file.")
                dpkg --compare-versions "$version" lt 1.21 ||
                    { cat err.txt; fail "ulimit -u $limit: refused with libheif $version"; }
                [ ! -e pic.heic.tiltshift.jpg ] || fail "ulimit -u $limit: output left" ;;
            *) fail "ulimit -u $limit: status $status, $last" ;;
        esac
        [ "$(leftovers .)" -eq 0 ] || fail "ulimit -u $limit: temporary file left"
    done
    ;;
memory-limits)
    # Under any address-space limit the run saves the same bytes or says
    # why it could not, with the old output kept. On one processor the run
    # has no helpers, so what it needs is fixed, and a limit that allowed
    # the save does so for every larger limit; on all of them its helpers
    # (each with rows and scratch of its own) come and go with the
    # machine's load, so only the first holds.
    not_emulated -v
    prepare_user
    one_processor=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
    for processors in one all; do
        confine=()
        [ "$processors" = all ] || confine=(taskset -c "$one_processor")
        saved_at=""
        for megabytes in 16 20 24 28 32 40 60 80 100 130 160 200 300 400 500 600 800 1000 1200; do
            printf old > pic.jpg.tiltshift.jpg
            chown "$user" pic.jpg.tiltshift.jpg
            limited -v $((megabytes * 1024))
            last=${out##*$'\n'}
            echo "on $processors processor$([ "$processors" = one ] || echo s), ulimit -v ${megabytes} MB: status $status, $last"
            case "$status:$last" in
                "0:generated image(pic.jpg.tiltshift.jpg).")
                    cmp -s pic.jpg.tiltshift.jpg expected.jpg || fail "$megabytes MB: different result"
                    saved_at=${saved_at:-$megabytes} ;;
                "1:Error: cannot load image file." | "1:Error: cannot process image file." | "1:$write_error")
                    [ "$processors" = all ] || [ -z "$saved_at" ] ||
                        fail "$megabytes MB failed where $saved_at MB succeeded"
                    [ "$(cat pic.jpg.tiltshift.jpg)" = old ] || fail "$megabytes MB: old output changed" ;;
                *)
                    fail "$megabytes MB: status $status, $last" ;;
            esac
            [ "$(echo "$out" | wc -l)" -eq 2 ] || fail "$megabytes MB: more than one line after the banner"
            [ "$(leftovers .)" -eq 0 ] || fail "$megabytes MB: temporary file left"
        done
        [ -n "$saved_at" ] || fail "no limit up to 1200 MB allowed the save"
        # The picture streams through a few rows at a time.
        [ "$saved_at" -le 40 ] || fail "a 12 MP JPEG needed $saved_at MB"
    done
    confine=()
    # A fax page of 18 rows whose strips say 65532 rows: its buffers follow
    # the picture, not the strips (the whole-picture reader once asked for
    # 3.57 GB).
    cp "$regressions/tiff-rows-per-strip-beyond-the-picture.tif" fax.tif
    "$tool" fax.tif >/dev/null
    mv fax.tif.tiltshift.jpg fax-expected.jpg
    chown "$user" fax.tif
    picture=fax.tif
    limited -v $((200 * 1024))
    [ "$status" -eq 0 ] && cmp -s fax.tif.tiltshift.jpg fax-expected.jpg ||
        fail "the fax page under 200 MB: status $status, ${out##*$'\n'}"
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
