#!/usr/bin/env bash
# Checks that the Debian package is reproducible: the same commit, cloned
# into two different folders and built at two different times, gives the
# same .deb, byte for byte. Prints both sums, and where they differ the
# first difference (through diffoscope where it is installed).
#
#   scripts/check-reproducible.sh            two clones, each building
#                                            everything from nothing, its
#                                            lean OpenCV included, as
#                                            README says (long)
#   scripts/check-reproducible.sh --quick    the two clones share this
#                                            checkout's lean OpenCV and
#                                            build only the tool
#
# Either way the package's binary is also searched for the usual leaks:
# the build folders, the host's name and its kernel's version.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh git
quick=false
[ "${1:-}" != --quick ] || quick=true
commit=$(git rev-parse HEAD)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

build_package() {
    local clone=$1
    git clone -q --no-hardlinks "$PWD" "$clone"
    git -C "$clone" checkout -q "$commit"
    if $quick; then
        mkdir -p "$clone/.cache"
        cp -a "$(dirname "$(bash scripts/lean-opencv.sh)")" "$clone/.cache/"
        (cd "$clone" && cmake -S . -B build -DBANDFOCUS_TESTS=OFF \
            -DBANDFOCUS_LEAN_OPENCV="$(bash scripts/lean-opencv.sh)" >/dev/null &&
            cmake --build build -j"$(nproc)" --target bandfocus bandfocus_video package_docs >/dev/null)
    else
        (cd "$clone" && bash scripts/build.sh >/dev/null)
    fi
    (cd "$clone/build" && cpack -G DEB >/dev/null)
}

one=$work/one/bandfocus
two=$work/second/place/elsewhere
echo "building $commit in $one"
build_package "$one"
sleep 2  # a later time, as seen by anything that would record it
echo "building $commit in $two"
build_package "$two"

deb_one=$(echo "$one"/build/bandfocus_*.deb)
deb_two=$(echo "$two"/build/bandfocus_*.deb)
sha256sum "$deb_one" "$deb_two"

# The usual leaks, in the binary as packaged.
mkdir "$work/unpacked"
dpkg-deb -x "$deb_one" "$work/unpacked"
leaks=0
needles=("$work" "$PWD" "$(uname -r)")
host=$(hostname)
[ ${#host} -lt 6 ] || needles+=("$host")  # a shorter name may match by chance
for needle in "${needles[@]}"; do
    if grep -aqF "$needle" "$work/unpacked/usr/bin/bandfocus"; then
        echo "the packaged binary holds \"$needle\""
        leaks=1
    fi
done

# The video library's package, where it is built, alike.
video_one=$(echo "$one"/build/bandfocus-video_*.deb)
video_two=$(echo "$two"/build/bandfocus-video_*.deb)
if [ -f "$video_one" ] && ! cmp "$video_one" "$video_two"; then
    echo "not reproducible: the two bandfocus-video packages differ"
    exit 1
fi

if cmp -s "$deb_one" "$deb_two"; then
    [ "$leaks" -eq 0 ] || exit 1
    echo "reproducible: the two packages are the same"
    exit 0
fi
echo "not reproducible: the two packages differ"
if command -v diffoscope >/dev/null; then
    diffoscope "$deb_one" "$deb_two" | head -n 60 || true
    exit 1
fi
mkdir "$work/raw"
dpkg-deb -R "$deb_one" "$work/raw/a"
dpkg-deb -R "$deb_two" "$work/raw/b"
diff <(dpkg-deb -c "$deb_one") <(dpkg-deb -c "$deb_two") | head -n 20 || true
(cd "$work/raw/a" && find . -type f | sort) | while read -r file; do
    if ! cmp -s "$work/raw/a/$file" "$work/raw/b/$file"; then
        echo "first file that differs: $file"
        cmp "$work/raw/a/$file" "$work/raw/b/$file" | head -n 1 || true
        diff <(strings -n 8 "$work/raw/a/$file") <(strings -n 8 "$work/raw/b/$file") | head -n 20 || true
        break
    fi
done
exit 1
