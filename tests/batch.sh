#!/usr/bin/env bash
# bandfocus-batch on a folder like a camera's and a user's: names with
# spaces, quotes, $, a backslash, non-ASCII, a leading dash, a newline,
# subfolders, extensions in any case, a broken picture and an earlier
# result. On this machine (local), or over real ssh (ssh): an sshd of the
# test's own on 127.0.0.1, keys only, as the user running the test, with a
# folder of its own as the other machine's home, reached under two machine
# names, and a third name that does not answer. Every result must equal a
# single run's bytes; every failure must be listed and make the status 1;
# a second run does only what is missing or older; nothing is left on the
# other side.
#
#   batch.sh BANDFOCUS BANDFOCUS_BATCH MAKE_SAMPLE local|ssh
#
# The ssh case is skipped (77) where no ssh server binary is at hand.
set -euo pipefail

tool=$1
batch=$2
make_sample=$3
mode=$4
fail() {
    echo "FAILED: $*"
    exit 1
}

command -v parallel >/dev/null || { echo "SKIPPED: GNU parallel is not installed"; exit 77; }
if [ "$mode" = ssh ]; then
    sshd=$(command -v sshd || echo /usr/sbin/sshd)
    [ -x "$sshd" ] || { echo "SKIPPED: no ssh server binary (openssh-server)"; exit 77; }
    for program in ssh ssh-keygen rsync; do
        command -v "$program" >/dev/null || fail "$program is not installed"
    done
fi

work=$(mktemp -d)
sshd_pid=
made_privsep=false
cleanup() {
    [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
    ! $made_privsep || rmdir /run/sshd 2>/dev/null || true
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
    "lose me.jpg"
)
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
        stat -c %i -- "${names[$i]}.tiltshift.jpg" 2>/dev/null || echo -
    done
}
check_results() {
    local i last=$1
    for i in "${!names[@]}"; do
        [ "$i" -le "$last" ] || continue
        cmp -s -- "${names[$i]}.tiltshift.jpg" "$work/expected/$i.${names[$i]##*.}.tiltshift.jpg" ||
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

if [ "$mode" = local ]; then
    rm "lose me.jpg"
    unset 'names[lost]'
    run_batch -j 3 .
    [ "$status" -eq 1 ] || fail "status $status with a broken picture"
    expect_line "Error: ./broken.jpg: bandfocus failed (status 1)."
    expect_line "bandfocus-batch: $lost done, 0 up to date, 1 failed."
    check_results "$lost"
    # Again: only what is missing or older than its picture.
    before=$(inodes)
    run_batch -j 3
    expect_line "bandfocus-batch: 0 done, $lost up to date, 1 failed."
    [ "$(inodes)" = "$before" ] || fail "a second run redid results that were done"
    touch -d '1 hour ago' -- "${names[1]}.tiltshift.jpg"
    rm broken.jpg
    run_batch "$work/pics"
    [ "$status" -eq 0 ] || fail "status $status with everything done: $out"
    expect_line "bandfocus-batch: 1 done, $((lost - 1)) up to date, 0 failed."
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
# loses the result of "lose me.jpg" after making it.
remote=$work/remote
mkdir -p "$remote" "$work/remote-bin" "$work/ssh"
cat >"$work/remote-bin/bandfocus" <<EOF
#!/bin/sh
"$tool" "\$@" || exit
case "\$1" in *"lose me"*) rm -f -- "\$1.tiltshift.jpg" ;; esac
EOF
chmod +x "$work/remote-bin/bandfocus"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
# The key may only run commands in that home, with that bandfocus.
printf 'command="HOME=%s; PATH=%s:$PATH; export HOME PATH; cd; exec \\"$SHELL\\" -c \\"$SSH_ORIGINAL_COMMAND\\"",no-port-forwarding,no-agent-forwarding,no-X11-forwarding %s\n' \
    "$remote" "$work/remote-bin" "$(cat "$work/ssh/client_key.pub")" >"$work/ssh/authorized_keys"
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p /run/sshd  # sshd's privilege separation folder, when run as root
    made_privsep=true
fi
# A free port: the first that the server can listen on.
for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    cat >"$work/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
MaxStartups 64
EOF
    "$sshd" -D -e -f "$work/ssh/sshd_config" 2>"$work/ssh/log" &
    sshd_pid=$!
    for _ in $(seq 50); do
        grep -q 'Server listening' "$work/ssh/log" && break 2
        kill -0 "$sshd_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=
done
[ -n "$sshd_pid" ] || fail "sshd does not start: $(cat "$work/ssh/log")"
# A port that nothing listens on, for the machine that does not answer.
dead_port=$((port == 65000 ? 64999 : 65000))
cat >"$work/ssh/config" <<EOF
Host alpha beta
    HostName 127.0.0.1
    Port $port
Host dead
    HostName 127.0.0.1
    Port $dead_port
Host *
    IdentityFile $work/ssh/client_key
    IdentitiesOnly yes
    UserKnownHostsFile $work/ssh/known_hosts
    StrictHostKeyChecking accept-new
    BatchMode yes
    ConnectTimeout 10
EOF
export PARALLEL_SSH="ssh -F $work/ssh/config"
printf 'alpha\nbeta\ndead\n' >"$work/machines"
left_on_the_other_side() { find "$remote" -mindepth 1 ! -type d; }

run_batch -S "$work/machines" -j 2
[ "$status" -eq 1 ] || fail "status $status with failures"
expect_line "Error: machine dead does not answer."
expect_line "Error: ./broken.jpg: bandfocus failed (status 1)."
expect_line "Error: ./lose me.jpg: the result did not come back."
expect_line "bandfocus-batch: $lost done, 0 up to date, 2 failed."
check_results $((lost - 1))
[ ! -e "lose me.jpg.tiltshift.jpg" ] || fail "a lost result is here"
[ -z "$(left_on_the_other_side)" ] || fail "left on the other machine: $(left_on_the_other_side)"

# Again, with the machines that answer: only the picture newer than its
# result is redone.
printf 'alpha\nbeta\n' >"$work/machines"
before=$(inodes)
touch -d '1 hour ago' -- "${names[1]}.tiltshift.jpg"
run_batch -S "$work/machines" -j 2 "$work/pics"
[ "$status" -eq 1 ] || fail "status $status with failures left"
expect_line "bandfocus-batch: 1 done, $((lost - 1)) up to date, 2 failed."
[ "$(inodes | sed -n 2p)" != "$(sed -n 2p <<<"$before")" ] || fail "a newer picture was not redone"
[ "$(inodes | sed 2d)" = "$(sed 2d <<<"$before")" ] || fail "more than the newer picture was redone"
check_results $((lost - 1))
[ -z "$(left_on_the_other_side)" ] || fail "left on the other machine: $(left_on_the_other_side)"

# With the failures gone, the status is 0.
rm broken.jpg "lose me.jpg"
run_batch -S "$work/machines"
[ "$status" -eq 0 ] || fail "status $status with everything done: $out"
expect_line "bandfocus-batch: 0 done, $lost up to date, 0 failed."

# No machine answers: nothing can be done.
printf 'dead\n' >"$work/machines"
touch -d '1 hour ago' a.jpg.tiltshift.jpg
run_batch -S "$work/machines"
[ "$status" -eq 1 ] && expect_line "Error: no machine answers."
echo "passed: ssh"
