#!/usr/bin/env bash
# bandfocus for another Debian architecture, checked on this machine: in a
# brand-new Debian 12 (a minbase chroot, as check-fresh.sh makes it), the
# current commit cross-built by scripts/build.sh --arch ARCH, its whole test
# suite run by ctest under qemu's user emulation, and the sample through
# the built tool, whose result must have the SHA-256 recorded in
# sample/town.sha256, this machine's own. Each emulated program is started
# through the emulator by name: nothing is registered with the kernel
# (binfmt_misc is never mounted or written).
#
#   bash scripts/check-arch.sh ARCH [BUILD...]
#
# ARCH is Debian's name (arm64, s390x, …); BUILD is lean (the default
# build, whose lean OpenCV takes some 4 more minutes on two cores) or system
# (against Debian's OpenCV for ARCH), both by default.
# Prints, for each build, the tests' summary, the sample's SHA-256 and the
# minutes taken. Exits 77, with one line saying why, where it cannot run:
# not root, no debootstrap, no Debian archive among the machine's apt
# sources, the archive out of reach, or ARCH this machine's own.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
[ -n "$arch" ] || {
    echo "usage: scripts/check-arch.sh ARCH [lean|system]..." >&2
    exit 2
}
shift
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(lean system)
for build in "${builds[@]}"; do
    case $build in
    lean | system) ;;
    *)
        echo "check-arch: no build $build (lean or system)" >&2
        exit 2
        ;;
    esac
done
dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH >/dev/null 2>&1 || {
    echo "check-arch: $arch is not an architecture dpkg knows" >&2
    exit 2
}
me=check-arch
# shellcheck source=scripts/chroot.sh
. scripts/chroot.sh
[ "$arch" != "$(dpkg --print-architecture)" ] || cannot "$arch is this machine's own (scripts/check-fresh.sh checks it)"
expected=$(cut -d' ' -f1 sample/town.sha256)
new_debian bookworm

status=0
summary=()
for build in "${builds[@]}"; do
    folder=build-$arch-$build
    options=(--arch "$arch")
    [ "$build" = lean ] || options+=(--system-opencv)
    echo "== $arch, the $build build: scripts/build.sh ${options[*]} $folder"
    started=$(date +%s)
    if ! in_chroot "cd /root/check/bandfocus && bash scripts/build.sh ${options[*]} $folder"; then
        summary+=("$build: the build failed")
        status=1
        continue
    fi
    built=$(date +%s)
    echo "== $arch, the $build build: ctest under emulation"
    tests=0
    in_chroot "cd /root/check/bandfocus && ctest --test-dir $folder --output-on-failure -j\$(nproc)" |
        tee "$root/ctest.log" || tests=$?
    [ "$tests" -eq 0 ] || status=1
    # The sample, through the same emulator as the tests.
    in_chroot "cd /root/check/bandfocus && rm -f sample/town.jpg.tiltshift.jpg &&
        $folder/emulated/bandfocus sample/town.jpg" || status=1
    sum=$(sha256sum "$root/root/check/bandfocus/sample/town.jpg.tiltshift.jpg" 2>/dev/null | cut -d' ' -f1)
    if [ "$sum" != "$expected" ]; then
        echo "check-arch: the sample's result on $arch is ${sum:-missing}, not $expected"
        status=1
    fi
    done_at=$(date +%s)
    summary+=("$build: $(grep -E 'tests passed' "$root/ctest.log" || echo 'no test summary'); sample result ${sum:-missing}; minutes: $(((built - started + 30) / 60)) to build, $(((done_at - built + 30) / 60)) to test")
done

echo "== $arch: summary, on $(nproc) cores"
echo "amd64's sample result: $expected"
printf '%s\n' "${summary[@]}"
exit "$status"
