#!/usr/bin/env bash
# Installs what is missing, then configures and builds bandfocus.
#
#   scripts/build.sh [--system-opencv] [BUILD_DIR]
#
# By default the tool links the lean static OpenCV that
# scripts/lean-opencv.sh builds once into .cache/; --system-opencv links the
# distribution's shared OpenCV (libopencv-dev) instead. Where the lean
# OpenCV's pinned source cannot be had, the default build says so and goes
# on as --system-opencv. BUILD_DIR defaults to build/.
set -euo pipefail
cd "$(dirname "$0")/.."
system=false
if [ "${1:-}" = --system-opencv ]; then
    shift
    system=true
fi
build=${1:-build}
bash scripts/deps.sh
if ! $system; then
    status=0
    prefix=$(bash scripts/lean-opencv.sh) || status=$?
    if [ "$status" -eq 2 ]; then
        echo "build.sh: building against the system OpenCV instead, which gives the same output bytes" >&2
        system=true
    elif [ "$status" -ne 0 ]; then
        exit "$status"
    fi
fi
if $system; then
    bash scripts/deps.sh libopencv-dev
    opencv=(-DBANDFOCUS_SYSTEM_OPENCV=ON)
else
    opencv=(-DBANDFOCUS_SYSTEM_OPENCV=OFF -DBANDFOCUS_LEAN_OPENCV="$prefix")
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "${opencv[@]}"
cmake --build "$build" -j"$(nproc)"
