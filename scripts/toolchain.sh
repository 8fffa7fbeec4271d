#!/usr/bin/env bash
# Writes the CMake toolchain file for building on this machine for another
# Debian architecture, and prints its path.
#
#   scripts/toolchain.sh ARCH      ARCH as Debian names it: arm64, s390x, …
#
# The file names Debian's cross compilers for ARCH (crossbuild-essential-ARCH)
# and that architecture's libraries, where multiarch installs them
# (libfoo-dev:ARCH); programs stay this machine's own. Where qemu-user has
# an emulator for ARCH, built programs are run through it by name: ctest
# runs the tests that way, and the tests hand it on to the tool they start.
# Nothing here registers the emulator with the kernel.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: scripts/toolchain.sh ARCH}
triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null) || {
    echo "toolchain: $arch is not an architecture dpkg knows" >&2
    exit 1
}
cpu=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_CPU 2>/dev/null)
gnu=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
# qemu's names, where they differ from GNU's.
case $cpu in
i?86) emulator=qemu-i386 ;;
powerpc64le) emulator=qemu-ppc64le ;;
powerpc64) emulator=qemu-ppc64 ;;
powerpc) emulator=qemu-ppc ;;
*) emulator=qemu-$cpu ;;
esac
file=$PWD/.cache/toolchain/$arch.cmake
mkdir -p "$(dirname "$file")"
{
    echo "# Debian $arch ($gnu), from scripts/toolchain.sh."
    echo "set(CMAKE_SYSTEM_NAME Linux)"
    echo "set(CMAKE_SYSTEM_PROCESSOR $cpu)"
    echo "set(CMAKE_C_COMPILER $gnu-gcc)"
    echo "set(CMAKE_CXX_COMPILER $gnu-g++)"
    echo "set(CMAKE_LIBRARY_ARCHITECTURE $triplet)"
    echo "# The architecture's own .pc files only."
    echo "set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig)"
    echo "# Its dynamic loader and libraries are where multiarch puts them, under /."
    echo "if(EXISTS /usr/bin/$emulator)"
    echo "  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/$emulator -L /)"
    echo "endif()"
} >"$file.new"
# Rewritten only when it changes, so that builds using it do not start over.
if cmp -s "$file.new" "$file"; then
    rm "$file.new"
else
    mv "$file.new" "$file"
fi
echo "$file"
