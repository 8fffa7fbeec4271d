#!/usr/bin/env bash
# Installs what is missing, then configures and builds bandfocus.
#
#   scripts/build.sh [--system-opencv] [BUILD_DIR]
#
# By default the tool links the lean static OpenCV that
# scripts/lean-opencv.sh builds once into .cache/; --system-opencv links the
# distribution's shared OpenCV (libopencv-dev) instead. BUILD_DIR defaults
# to build/.
set -euo pipefail
cd "$(dirname "$0")/.."
opencv=()
if [ "${1:-}" = --system-opencv ]; then
    shift
    bash scripts/deps.sh libopencv-dev
    opencv=(-DBANDFOCUS_SYSTEM_OPENCV=ON)
else
    bash scripts/deps.sh
    prefix=$(bash scripts/lean-opencv.sh)
    opencv=(-DBANDFOCUS_SYSTEM_OPENCV=OFF -DBANDFOCUS_LEAN_OPENCV="$prefix")
fi
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "${opencv[@]}"
cmake --build "$build" -j"$(nproc)"
