#!/usr/bin/env bash
# bandfocus-batch-remote by itself, run as the batch runs it on another
# machine (its text given to sh -c): hello says what the machine has and
# waits for its input to end; run turns each numbered picture into its
# result, removes the picture and says how each went, the tool's own
# message for a failure; wrong usage is status 2.
#
#   batch_remote.sh BANDFOCUS BANDFOCUS_BATCH_REMOTE MAKE_SAMPLE
set -euo pipefail

tool=$1
script=$(<"$2")
make_sample=$3
fail() {
    echo "FAILED: $*"
    exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/none" "$work/home/.batch"
ln -s "$tool" "$work/bin/bandfocus"
remote() { sh -c "$script" sh "$@"; }

# hello, with and without the tool, until the input ends.
out=$(PATH=$work/bin:$PATH remote hello </dev/null)
[[ $out =~ ^bandfocus-batch\ [1-9][0-9]*\ yes\ (yes|no)$ ]] || fail "hello: $out"
out=$(PATH=$work/none:/usr/bin:/bin remote hello </dev/null)
[[ $out =~ ^bandfocus-batch\ [1-9][0-9]*\ no\ (yes|no)$ ]] || fail "hello without bandfocus: $out"
# Still there after its line, until its input ends.
coproc HELLO { PATH=$work/bin:$PATH remote hello; }
hello=$HELLO_PID
read -r -u "${HELLO[0]}" line
[[ $line == "bandfocus-batch "* ]] || fail "hello said: $line"
sleep 0.2
kill -0 "$hello" 2>/dev/null || fail "hello did not wait for its input"
input=${HELLO[1]}
exec {input}>&-
wait "$hello" || fail "hello ended with status $?"

# run: two pictures and a broken one, under numbers, as the batch sends
# them.
cd "$work/home/.batch"
"$make_sample" "$work/one.jpg" 96 64 1
"$make_sample" "$work/two.jpg" 96 64 2
cp "$work/one.jpg" 3
cp "$work/two.jpg" 12
printf 'not a picture\n' >./7
(cd "$work" && "$tool" one.jpg >/dev/null)
out=$(PATH=$work/bin:$PATH remote run . ../lock 3 7 12)
expected="3 0 
7 1 cannot load image file.
12 0 "
[ "$out" = "$expected" ] || fail "run said: $(cat -A <<<"$out")"
for number in 3 7 12; do
    [ ! -e "$number" ] || fail "picture $number is still there"
done
cmp -s 3.tiltshift.jpg "$work/one.jpg.tiltshift.jpg" || fail "result 3 differs from a single run's"
if [ ! -f 12.tiltshift.jpg ] || [ -e 7.tiltshift.jpg ]; then
    fail "results: $(ls)"
fi

for args in "" "run" "run ." "other x y"; do
    set +e
    # shellcheck disable=SC2086 # the words are the arguments
    remote $args </dev/null >/dev/null 2>&1
    status=$?
    set -e
    [ "$status" -eq 2 ] || fail "status $status for \"$args\""
done
echo "passed"
