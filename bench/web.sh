#!/usr/bin/env bash
# Times the web page against the native tool: a 24 MP and a 200 MP JPEG
# (make_sample's), the native tool pinned to one core (taskset -c 0), the
# page in headless chromium from choosing the file to its link (one worker,
# one thread), the median of N rounds each; with the WebAssembly memory
# the page's module grew to, the same bytes checked, and the bytes a first
# visit downloads, gzip-compressed as a server would send them.
#
#   bench/web.sh [--rounds N]      (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
[ "${1:-}" = --rounds ] && rounds=$2
bash scripts/build.sh >/dev/null
bash scripts/build-web.sh >/dev/null
bash scripts/deps.sh chromium util-linux >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/make_sample "$work/p24.jpg" 6000 4000
build/make_sample "$work/p200.jpg" 16330 12250
BANDFOCUS_SITE=$PWD/build-web/site BANDFOCUS_NATIVE=$PWD/build \
    BANDFOCUS_NODE_MODULES=$PWD/build-web/npm/node_modules \
    node bench/web_bench.mjs "$rounds" "$work/p24.jpg" "$work/p200.jpg"
