#!/usr/bin/env bash
# Installs what is missing, then configures and builds bandfocus.
#
#   scripts/build.sh [--system-opencv] [--arch ARCH] [BUILD_DIR]
#
# By default the tool links the lean static OpenCV that
# scripts/lean-opencv.sh builds once into .cache/; --system-opencv links the
# distribution's shared OpenCV (libopencv-dev) instead. Where the lean
# OpenCV's pinned source cannot be had, the default build says so and goes
# on as --system-opencv. BUILD_DIR defaults to build/.
#
# --arch cross-builds for another Debian architecture (arm64, s390x, …)
# through scripts/toolchain.sh, with that architecture's libraries; ctest
# then runs the tests under qemu's user emulation (scripts/check-arch.sh
# does it all in a fresh Debian), without the video library (deps.sh says
# why): the tool there tells a video and names the package it lacks.
set -euo pipefail
cd "$(dirname "$0")/.."
system=false
arch=()
toolchain=()
while [ $# -gt 0 ]; do
    case $1 in
    --system-opencv) system=true ;;
    --arch)
        arch=(--arch "${2:?build.sh: --arch needs an architecture}")
        shift
        ;;
    *) break ;;
    esac
    shift
done
build=${1:-build}
bash scripts/deps.sh "${arch[@]}"
if [ ${#arch[@]} -gt 0 ] && [ "${arch[1]}" != "$(dpkg --print-architecture)" ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$(bash scripts/toolchain.sh "${arch[1]}")"
        -DBANDFOCUS_VIDEO_LIBRARY=OFF)
fi
if ! $system; then
    status=0
    prefix=$(bash scripts/lean-opencv.sh "${arch[@]}") || status=$?
    if [ "$status" -eq 2 ]; then
        echo "build.sh: building against the system OpenCV instead, which gives the same output bytes" >&2
        system=true
    elif [ "$status" -ne 0 ]; then
        exit "$status"
    fi
fi
if $system; then
    bash scripts/deps.sh "${arch[@]}" libopencv-dev
    opencv=(-DBANDFOCUS_SYSTEM_OPENCV=ON)
else
    opencv=(-DBANDFOCUS_SYSTEM_OPENCV=OFF -DBANDFOCUS_LEAN_OPENCV="$prefix")
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}" "${opencv[@]}"
cmake --build "$build" -j"$(nproc)"
