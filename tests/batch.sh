#!/usr/bin/env bash
# bandfocus-batch on a folder like a camera's and a user's: names with
# spaces, quotes, $, a backslash, non-ASCII, a leading dash, a newline,
# subfolders, extensions in any case, a broken picture and an earlier
# result. On this machine (local), or over real ssh (ssh): an sshd of the
# test's own on 127.0.0.1 at the stock settings (ten sessions a
# connection, ten connections being set up at once), keys only, as the
# user running the test, with a folder of its own as the other machine's
# home, reached under two machine names at 12 pictures at once each, and a
# third name that does not answer. Every result must equal a single run's
# bytes; every failure must be named with its reason and make the status
# 1; a second run does only what is missing or older; nothing is left on
# the other side, no master connection either. On a terminal there is a
# progress line; into a file no control character. A missing tool is
# named with its Debian package.
#
#   batch.sh BANDFOCUS BANDFOCUS_BATCH MAKE_SAMPLE local|ssh [MAKE_CLIP]
#
# With MAKE_CLIP (tests/make_clip), a camera's video is among them.
# The ssh case is skipped (77) where no ssh server binary is at hand.
set -euo pipefail

tool=$1
batch=$2
make_sample=$3
mode=$4
make_clip=${5:-}
fail() {
    echo "FAILED: $*"
    exit 1
}

command -v parallel >/dev/null || { echo "SKIPPED: GNU parallel is not installed"; exit 77; }
source "$(dirname "$0")/own-sshd.sh"
if [ "$mode" = ssh ]; then
    sshd=$(command -v sshd || echo /usr/sbin/sshd)
    [ -x "$sshd" ] || { echo "SKIPPED: no ssh server binary (openssh-server)"; exit 77; }
    for program in ssh ssh-keygen rsync; do
        command -v "$program" >/dev/null || fail "$program is not installed"
    done
fi

work=$(mktemp -d)
cleanup() {
    stop_own_sshd
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/pics" "$work/expected"
ln -s "$tool" "$work/bin/bandfocus"
export PATH="$work/bin:$PATH"

# The pictures: name, then the size and seed make_sample draws it from.
names=(
    a.jpg
    "holiday 2026/beach day.jpg"
    DSC_0042.JPG
    "it's \"quoted\".jpeg"
    'cost $HOME.png'
    'back\slash.tif'
    "été/çà ü.webp"
    -dash.bmp
    $'new\nline.jpg'
    "deep/er/x.TIFF"
    "phone/IMG_0001.HEIC"
    "sticker.avif"
    "export.JXL"
    "lose me.jpg"
)
if [ -n "$make_clip" ]; then
    names=("${names[@]:0:${#names[@]}-1}" "clips/MVI_0007.MOV" "${names[-1]}")
fi
# The name of a file's result: a video's or a picture's.
result_of() {
    case ${1,,} in
    *.mov | *.mp4) echo "$1.tiltshift.mp4" ;;
    *) echo "$1.tiltshift.jpg" ;;
    esac
}
cd "$work/pics"
for i in "${!names[@]}"; do
    mkdir -p -- "$(dirname -- "${names[$i]}")"
    extension=${names[$i]##*.}
    case ${extension,,} in
    heic | heif | avif)
        # A phone's picture, by libheif's own encoder.
        "$make_sample" "$work/expected/$i.jpg" 96 64 "$((i + 1))"
        heif-enc -q 60 -o "$work/expected/$i.$extension" "$work/expected/$i.jpg" >/dev/null
        rm "$work/expected/$i.jpg"
        ;;
    jxl)
        # A photo editor's export, by libjxl's own encoder.
        "$make_sample" "$work/expected/$i.png" 96 64 "$((i + 1))"
        cjxl -q 90 "$work/expected/$i.png" "$work/expected/$i.$extension" 2>/dev/null
        rm "$work/expected/$i.png"
        ;;
    mov) "$make_clip" "$work/expected/$i.$extension" 96 64 "$((i + 3))" ;;
    *) "$make_sample" "$work/expected/$i.$extension" 96 64 "$((i + 1))" ;;
    esac
    cp -- "$work/expected/$i.${names[$i]##*.}" "${names[$i]}"
    # The expected bytes: a single run on a copy with a plain name.
    (cd "$work/expected" && bandfocus "$i.${names[$i]##*.}" >/dev/null)
done
printf 'not a picture\n' >broken.jpg
printf 'notes\n' >notes.txt
# An earlier result lying about: never taken as input.
cp "$work/expected/0.jpg.tiltshift.jpg" old.jpg.tiltshift.jpg

lost=$((${#names[@]} - 1))  # "lose me.jpg": its result does not come back (ssh)
# The results and their inodes, to see what a run redid.
inodes() {
    local i
    for i in "${!names[@]}"; do
        stat -c %i -- "$(result_of "${names[$i]}")" 2>/dev/null || echo -
    done
}
check_results() {
    local i last=$1
    for i in "${!names[@]}"; do
        [ "$i" -le "$last" ] || continue
        cmp -s -- "$(result_of "${names[$i]}")" "$(result_of "$work/expected/$i.${names[$i]##*.}")" ||
            fail "${names[$i]}: result missing or different"
    done
    [ ! -e broken.jpg.tiltshift.jpg ] || fail "a result for the broken picture"
    [ ! -e old.jpg.tiltshift.jpg.tiltshift.jpg ] || fail "an earlier result was taken as input"
    [ ! -e notes.txt.tiltshift.jpg ] || fail "a file that is no picture was taken"
    # No half-copied result beside the inputs.
    [ -z "$(find . -name '.*' ! -name . -print -quit)" ] || fail "hidden files left: $(find . -name '.*')"
}
# run_batch ARGS...: sets out and status.
run_batch() {
    set +e
    out=$("$batch" "$@" 2>"$work/stderr")
    status=$?
    set -e
}
expect_line() {
    grep -qxF -- "$1" <<<"$out" || fail "no line \"$1\" in: $out"
}
# expect_summary "N done, N up to date, N failed"
expect_summary() {
    grep -qxE -- "bandfocus-batch: $1, in [0-9]+ s\." <<<"$out" || fail "no summary \"$1\" in: $out"
}
# No control character but the line ends, in what the batch wrote.
expect_plain() {
    ! LC_ALL=C grep -q '[[:cntrl:]]' <<<"$out" || fail "control characters in: $(cat -A <<<"$out")"
    [ ! -s "$work/stderr" ] || fail "on standard error, not a terminal: $(cat -A "$work/stderr")"
}

if [ "$mode" = local ]; then
    rm "lose me.jpg"
    unset 'names[lost]'
    # Missing tools, by name and package.
    mkdir "$work/no-parallel"
    set +e
    out=$(PATH=$work/no-parallel "$BASH" "$batch" . 2>&1)
    status=$?
    set -e
    [ "$status" -eq 1 ] || fail "status $status without parallel"
    [ "$out" = "Error: parallel is not installed; the Debian package parallel has it." ] ||
        fail "without parallel: $out"
    # On a terminal: a progress line, rewritten in place on standard error,
    # the failure as a line of its own, the summary; nothing per picture.
    if command -v script >/dev/null; then
        set +e
        out=$(script -qec "$(printf '%q ' "$batch" -j 3 .)" /dev/null </dev/null)
        status=$?
        set -e
        [ "$status" -eq 1 ] || fail "status $status with a broken picture, on a terminal"
        grep -q $'\rbandfocus-batch: [0-9]* of '"$((lost + 1))"', [01] failed' <<<"$out" ||
            fail "no progress line on the terminal: $(cat -A <<<"$out")"
        grep -q $'\r\e\\[KError: ./broken.jpg: cannot load image file.\r$' <<<"$out" ||
            fail "the failure is not a line of its own: $(cat -A <<<"$out")"
        grep -qE $'\r\e\\[Kbandfocus-batch: '"$lost"$' done, 0 up to date, 1 failed, in [0-9]+ s\\.\r$' <<<"$out" ||
            fail "no summary on the terminal: $(cat -A <<<"$out")"
        ! grep -q generated <<<"$out" || fail "a line for a good picture: $(cat -A <<<"$out")"
        check_results "$lost"
        find . \( -name '*.tiltshift.jpg' -o -name '*.tiltshift.mp4' \) ! -name old.jpg.tiltshift.jpg \
            -delete
    fi
    run_batch -j 3 .
    [ "$status" -eq 1 ] || fail "status $status with a broken picture"
    expect_line "Error: ./broken.jpg: cannot load image file."
    expect_summary "$lost done, 0 up to date, 1 failed"
    [ "$(wc -l <<<"$out")" -eq 2 ] || fail "more than the failure and the summary: $out"
    expect_plain
    check_results "$lost"
    # Again: only what is missing or older than its picture.
    before=$(inodes)
    run_batch -j 3
    expect_summary "0 done, $lost up to date, 1 failed"
    [ "$(inodes)" = "$before" ] || fail "a second run redid results that were done"
    touch -d '1 hour ago' -- "${names[1]}.tiltshift.jpg"
    rm broken.jpg
    run_batch "$work/pics"
    [ "$status" -eq 0 ] || fail "status $status with everything done: $out"
    expect_summary "1 done, $((lost - 1)) up to date, 0 failed"
    [ "$(inodes | sed -n 2p)" != "$(sed -n 2p <<<"$before")" ] || fail "a newer picture was not redone"
    [ "$(inodes | sed 2d)" = "$(sed 2d <<<"$before")" ] || fail "more than the newer picture was redone"
    check_results "$lost"
    run_batch -j 0
    [ "$status" -eq 2 ] || fail "status $status for -j 0"
    run_batch "$work/none"
    [ "$status" -eq 1 ] && expect_line "Error: cannot enter the folder."
    echo "passed: local"
    exit 0
fi

# The other machine: a folder of its own as its home, where bandfocus
# loses the result of "lose me.jpg" (known there by its bytes alone) after
# making it.
remote=$work/remote
mkdir -p "$remote" "$work/remote-bin"
cp -- "lose me.jpg" "$work/lose-me"
cat >"$work/remote-bin/bandfocus" <<EOF
#!/bin/sh
"$tool" "\$@" || exit
! cmp -s -- "\$1" "$work/lose-me" || rm -f -- "\$1.tiltshift.jpg"
EOF
chmod +x "$work/remote-bin/bandfocus"
start_own_sshd "$work" "$remote" "$work/remote-bin"
printf 'alpha\nbeta\ndead\n' >"$work/machines"
left_on_the_other_side() { find "$remote" -mindepth 1; }
# No connection of the run's is left: every ssh of the test's has its
# configuration on the command line.
connections_left() {
    local command
    for command in /proc/[0-9]*/cmdline; do
        tr '\0' ' ' <"$command" 2>/dev/null | grep -F -- "-F $work/ssh/config" || true
    done
}

# Missing rsync, by name and package.
mkdir "$work/no-rsync"
ln -s "$(command -v parallel)" "$work/no-rsync/parallel"
set +e
out=$(PATH=$work/no-rsync "$BASH" "$batch" -S "$work/machines" . 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] && [ "$out" = "Error: rsync is not installed; the Debian package rsync has it." ] ||
    fail "without rsync: status $status, $out"

# Twelve at once on each machine, 24 jobs taking turns there, more than
# the server's ten sessions a connection: every copy and run through three
# connections to each.
logins() { grep -c 'Accepted publickey' "$work/ssh/log" || true; }
logins_before=$(logins)
run_batch -S "$work/machines" -j 12
[ $(($(logins) - logins_before)) -eq 6 ] || fail "$(($(logins) - logins_before)) logins, not 6"
[ "$status" -eq 1 ] || fail "status $status with failures"
grep -q "^Error: machine dead does not answer (.*refused)\.$" <<<"$out" || fail "dead machine not named: $out"
expect_line "Error: ./broken.jpg: cannot load image file."
expect_line "Error: ./lose me.jpg: the result did not come back."
expect_summary "$lost done, 0 up to date, 2 failed"
[ "$(wc -l <<<"$out")" -eq 4 ] || fail "more than the failures and the summary: $out"
expect_plain
check_results $((lost - 1))
[ ! -e "lose me.jpg.tiltshift.jpg" ] || fail "a lost result is here"
[ -z "$(left_on_the_other_side)" ] || fail "left on the other machine: $(left_on_the_other_side)"
[ -z "$(connections_left)" ] || fail "connections left: $(connections_left)"

# Again, with the machines that answer: only the picture newer than its
# result is redone.
printf 'alpha\nbeta\n' >"$work/machines"
before=$(inodes)
touch -d '1 hour ago' -- "${names[1]}.tiltshift.jpg"
run_batch -S "$work/machines" -j 2 "$work/pics"
[ "$status" -eq 1 ] || fail "status $status with failures left"
expect_summary "1 done, $((lost - 1)) up to date, 2 failed"
[ "$(inodes | sed -n 2p)" != "$(sed -n 2p <<<"$before")" ] || fail "a newer picture was not redone"
[ "$(inodes | sed 2d)" = "$(sed 2d <<<"$before")" ] || fail "more than the newer picture was redone"
check_results $((lost - 1))
[ -z "$(left_on_the_other_side)" ] || fail "left on the other machine: $(left_on_the_other_side)"
[ -z "$(connections_left)" ] || fail "connections left: $(connections_left)"

# With the failures gone, the status is 0.
rm broken.jpg "lose me.jpg"
run_batch -S "$work/machines"
[ "$status" -eq 0 ] || fail "status $status with everything done: $out"
expect_summary "0 done, $lost up to date, 0 failed"

# No machine answers: nothing can be done.
printf 'dead\n' >"$work/machines"
touch -d '1 hour ago' a.jpg.tiltshift.jpg
run_batch -S "$work/machines"
[ "$status" -eq 1 ] && expect_line "Error: no machine answers."
echo "passed: ssh"
