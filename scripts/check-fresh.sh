#!/usr/bin/env bash
# README's two commands, from nothing, on a brand-new Debian: a minbase
# chroot made by debootstrap from this machine's Debian archive, a clone of
# the current commit in a folder only root can enter, then the command that
# builds the tool and runs it on the sample, and the one that builds and
# runs every test. Prints the sample result's SHA-256, how many packages the
# commands installed, the tests' summary and the minutes taken. Then the
# package those commands built, installed the default way (with what it
# recommends) into a second, untouched copy of the minbase system: how many
# packages that brings, that none of them is a service manager, a bus, a
# scheduler or an X library, and that the installed tool gives the same
# sample result.
#
#   bash scripts/check-fresh.sh SUITE     SUITE: bookworm (Debian 12) or
#                                         trixie (Debian 13)
#   bash scripts/check-fresh.sh --ci [SUITE]
#                                         CI's own run instead, `CI=true
#                                         bash .ci/run` from nothing in a
#                                         new SUITE (bookworm by default),
#                                         with each stage's minutes: what a
#                                         CI machine that has nothing
#                                         installed does
#
# Exits 77, with one line saying why, where it cannot run: not root, no
# debootstrap, no Debian archive among the machine's apt sources, or the
# archive out of reach. Needs git on this machine; the chroot (about 1.5 GB
# when done) is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=false
if [ "${1:-}" = --ci ]; then
    ci=true
    shift
fi
suite=${1:-}
$ci && suite=${suite:-bookworm}
case $suite in
bookworm | trixie) ;;
*)
    echo "usage: scripts/check-fresh.sh [--ci] bookworm|trixie" >&2
    exit 2
    ;;
esac
me=check-fresh
keep_pristine=true
$ci && keep_pristine=false
# shellcheck source=scripts/chroot.sh
. scripts/chroot.sh
new_debian "$suite"
pristine=$root.pristine

if $ci; then
    echo "== $suite: $(in_chroot 'cat /etc/debian_version'), CI's run from nothing on $(nproc) cores"
    started=$(date +%s)
    status=0
    in_chroot 'cd /root/check/bandfocus && CI=true bash .ci/run </dev/null' || status=$?
    echo "check-fresh: .ci/run ended with status $status in $((($(date +%s) - started + 30) / 60)) minutes"
    exit "$status"
fi

count_packages() { in_chroot "dpkg-query -W -f '\${Status}\n' | grep -c 'install ok installed'"; }
before=$(count_packages)
echo "== $suite: $(in_chroot 'cat /etc/debian_version'), $before packages; README's first command"
first=$(date +%s)
in_chroot 'cd /root/check/bandfocus && bash scripts/build.sh && build/bandfocus sample/town.jpg'
first_minutes=$((($(date +%s) - first + 30) / 60))
after_first=$(count_packages)
sum=$(sha256sum "$root/root/check/bandfocus/sample/town.jpg.tiltshift.jpg" | cut -d' ' -f1)
opencv=lean
if grep -q '^BANDFOCUS_SYSTEM_OPENCV:BOOL=ON' "$root/root/check/bandfocus/build/CMakeCache.txt"; then
    opencv=system
fi

echo "== $suite: README's second command"
second=$(date +%s)
status=0
in_chroot 'cd /root/check/bandfocus && bash scripts/build.sh &&
    ctest --test-dir build --output-on-failure -j"$(nproc)" && bash scripts/test-web.sh' |
    tee "$root/ctest.log" || status=$?
second_minutes=$((($(date +%s) - second + 30) / 60))
after=$(count_packages)

echo "== $suite: the package, installed the default way into a minbase system"
in_chroot 'cd /root/check/bandfocus && rm -rf build/package &&
    cpack -G DEB --config build/CPackConfig.cmake -B build/package >/dev/null'
cp "$root"/root/check/bandfocus/build/package/bandfocus_*.deb "$pristine/tmp/"
cp "$root/root/check/bandfocus/sample/town.jpg" "$pristine/tmp/"
mount_proc "$pristine"
packages_before=$(in_chroot "dpkg-query -W -f '\${Package}\n' | sort" "$pristine")
in_chroot 'apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/bandfocus_*.deb >/dev/null' "$pristine"
brought=$(comm -13 <(echo "$packages_before") <(in_chroot "dpkg-query -W -f '\${Package}\n' | sort" "$pristine"))
in_chroot 'cd /tmp && bandfocus town.jpg >/dev/null' "$pristine"
installed_sum=$(sha256sum "$pristine/tmp/town.jpg.tiltshift.jpg" | cut -d' ' -f1)
echo "the package brings $(echo "$brought" | wc -l) packages: $(echo $brought)"
# No service manager, bus, scheduler, accounting or X library for a tool
# that runs once per picture.
unwanted=$(echo "$brought" | grep -E '^(systemd.*|libsystemd-shared|dbus.*|cron.*|anacron|sysstat|xauth|libx11-.*|libxext.*|libxmuu.*|libxau.*)$' || true)
# libheif1 brings HEIF encoders of its own (Debian 13 recommends its x265
# and aom plugins; Debian 12 links both): counted apart, as the tool only
# decodes and cannot keep them out.
encoders=$(echo "$brought" | grep -E '^(libheif-plugin-(aomenc|x265|rav1e|svtenc|kvazaar)|libaom3|libx265-[0-9]+|libnuma1)$' || true)
ours=$(echo "$brought" | grep -cvxF -f <(echo "${encoders:-none}") || true)
echo "of them, $ours besides libheif's encoders ($(echo $encoders))"
if [ "$ours" -gt 20 ] || [ -n "$unwanted" ]; then
    echo "check-fresh: the package brings too much${unwanted:+, among it: $(echo $unwanted)}"
    status=1
fi
if [ "$installed_sum" != "$sum" ]; then
    echo "check-fresh: the installed tool gives $installed_sum on the sample, not $sum"
    status=1
fi

echo "== $suite: summary, on $(nproc) cores"
echo "OpenCV: the $opencv build"
echo "sample result: $sum"
echo "packages installed: $((after_first - before)) by the first command, $((after - after_first)) by the second ($before in the minbase system)"
echo "packages the .deb brings into a minbase system: $(echo "$brought" | wc -l), itself included; $ours besides libheif's encoders"
echo "minutes: $first_minutes for the first command, $second_minutes for the second"
echo "tests: $(grep -E 'tests passed' "$root/ctest.log" || echo 'no summary')"
echo "the web page's tests: $(grep -E '^# (pass|fail) ' "$root/ctest.log" | tr '\n' ' ' || echo 'no summary')"
# The lean OpenCV is the default on every supported release: falling back
# to the system one here means that its source could not be had.
if [ "$opencv" != lean ]; then
    echo "check-fresh: the first command built against the system OpenCV, not the lean one"
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
