#!/usr/bin/env bash
# Builds what the benchmarks run into build-bench/: Release, without the
# tests, against the lean OpenCV; the TARGETs given, or everything.
#
#   bench/build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBANDFOCUS_TESTS=OFF \
    -DBANDFOCUS_LEAN_OPENCV="$(bash scripts/lean-opencv.sh)" >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build build-bench -j"$(nproc)" "${targets[@]}" >/dev/null
