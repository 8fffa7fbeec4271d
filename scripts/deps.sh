#!/usr/bin/env bash
# Installs what building and testing bandfocus needs on Debian 12 or 13, as
# root. Does nothing when everything is already there.
#
#   scripts/deps.sh [--arch ARCH] [PACKAGE...]
#
# PACKAGE may be clang-runtime: clang and the sanitizer and fuzzer runtime
# of the clang it installs (libclang-rt-N-dev, N its major version: 14 on
# Debian 12, 19 on Debian 13), with that LLVM's symbolizer (llvm-N).
#
# With --arch, for building on this machine for Debian's ARCH (arm64,
# s390x, …): the libraries' development files (lib…-dev) and libheif's
# plugins are ARCH's (libfoo-dev:ARCH, ARCH added to dpkg's architectures),
# with ARCH's cross compilers (crossbuild-essential-ARCH) and qemu's user
# emulators to run what is built; the tools stay this machine's. The
# emulators are qemu-user's, without what it recommends, and not
# qemu-user-static's, whose binfmt.d files would have systemd register them
# with the kernel at the next boot: here they run only when named.
set -euo pipefail

arch=
if [ "${1:-}" = --arch ]; then
    arch=${2:?deps.sh: --arch needs an architecture}
    shift 2
    [ "$arch" != "$(dpkg --print-architecture)" ] || arch=
fi

packages=(g++ make cmake pkg-config libjpeg62-turbo-dev libpng-dev libtiff-dev libheif-dev libjxl-dev
    liblcms2-dev libgtest-dev libgmock-dev file parallel rsync openssh-client
    # The tests' HEIF and AVIF pictures: libheif's converter makes their
    # references, its encoders the pictures, built in on Debian 12 and
    # plugins of their own from Debian 13 on.
    libheif-examples
    # The tests' JPEG XL references: djxl, of the same libjxl; libjxl's
    # highway, told its target by the web page's tests.
    libjxl-tools libhwy-dev)
# bandfocus-video.so's FFmpeg libraries (with libx264), and the tests' clips
# made by them. Not for another architecture: there they would bring some
# 150 packages more, and the cross-built tool is checked without them.
[ -n "$arch" ] || packages+=(libavformat-dev libavcodec-dev libswscale-dev)
. /etc/os-release
if [ "${VERSION_CODENAME:-}" != bookworm ]; then
    packages+=(libheif-plugin-x265 libheif-plugin-aomenc)
fi
for package in "$@"; do
    if [ "$package" = clang-runtime ]; then
        bash "$0" clang
        major=$(clang -dumpversion | cut -d. -f1)
        packages+=("libclang-rt-$major-dev" "llvm-$major")
    else
        packages+=("$package")
    fi
done
if [ -n "$arch" ]; then
    host=()
    for package in "${packages[@]}"; do
        case $package in
        lib*-dev) host+=("$package:$arch") ;;
        # What the tests' libheif loads there, and the tools' here.
        libheif-plugin-*) host+=("$package" "$package:$arch") ;;
        *) host+=("$package") ;;
        esac
    done
    packages=("${host[@]}" "crossbuild-essential-$arch" qemu-user)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: missing ${missing[*]}; run as root to install them" >&2
    exit 1
fi
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ -n "$arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
