#!/usr/bin/env bash
# Redraws the README's figures from the sample picture and the tool's own
# result for it: doc/before-after.jpg and doc/band-map.jpg.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp sample/town.jpg "$work/town.jpg"
build/bandfocus "$work/town.jpg" >/dev/null
build/figures "$work/town.jpg" "$work/town.jpg.tiltshift.jpg" doc/before-after.jpg doc/band-map.jpg
