#!/usr/bin/env bash
# The README's and man page's recipes for many pictures at once, run as
# written on a few pictures: xargs on this machine, and GNU parallel in its
# form for several machines with this machine as the only one (":"). Every
# result must exist and equal a single run's bytes, and earlier results
# must not be processed again.
#
#   recipes.sh BANDFOCUS MAKE_SAMPLE xargs|parallel
set -euo pipefail

tool=$1
make_sample=$2
recipe=$3
fail() { echo "FAILED: $*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/pics/sub dir"
ln -s "$tool" "$work/bin/bandfocus"
export PATH="$work/bin:$PATH"
cd "$work/pics"
names=(a.jpg b.jpg "sub dir/c d.jpg" "sub dir/e.jpg")
for i in "${!names[@]}"; do
    "$make_sample" "${names[$i]}" 320 240 "$((i + 1))"
done
# The expected bytes, one run at a time, kept apart.
mkdir ../expected
for i in "${!names[@]}"; do
    bandfocus "${names[$i]}" >/dev/null
    mv "${names[$i]}.tiltshift.jpg" "../expected/$i.jpg"
done
# An earlier result lying about must be left out, not processed again.
cp ../expected/0.jpg old.jpg.tiltshift.jpg

case "$recipe" in
xargs)
    find . -name '*.jpg' ! -name '*.tiltshift.jpg' -print0 |
        xargs -0 -n1 -P"$(nproc)" bandfocus >/dev/null
    ;;
parallel)
    command -v parallel >/dev/null || { echo "SKIPPED: GNU parallel is not installed"; exit 77; }
    echo ":" >../machines
    find . -name '*.jpg' ! -name '*.tiltshift.jpg' -print0 |
        parallel -0 --will-cite --sshloginfile ../machines --transferfile {} \
            --return {}.tiltshift.jpg --cleanup bandfocus {} >/dev/null
    ;;
*)
    fail "unknown recipe $recipe"
    ;;
esac

for i in "${!names[@]}"; do
    cmp -s "${names[$i]}.tiltshift.jpg" "../expected/$i.jpg" || fail "${names[$i]}: result missing or different"
done
[ ! -e old.jpg.tiltshift.jpg.tiltshift.jpg ] || fail "an earlier result was processed again"
[ "$(find . -name '*.tiltshift.jpg' | wc -l)" -eq $((${#names[@]} + 1)) ] || fail "unexpected files"
echo "passed: $recipe"
