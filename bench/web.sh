#!/usr/bin/env bash
# Times the web page against the native tool: a 24 MP and a 200 MP JPEG
# (make_sample's), the native tool pinned to one core (the first it may
# use: taskset -c 0 on a machine of its own), the page in one of Debian's
# engines (headless chromium by default, firefox-esr or WebKitGTK's
# MiniBrowser: tests/web/engines.mjs) from choosing the file to its link
# (one worker, one thread). Three times a round: a fresh profile's first
# picture, chosen a second after the page is ready (cold: its module
# compiled and warmed up), the same again in that page a second after the
# first is done (warm) and the first after a reload (again, where the
# browser keeps compiled code). The median of N rounds each, with the
# WebAssembly memory the page's module grew to, the same bytes checked,
# and the bytes a first visit downloads, gzip-compressed as a server
# would send them. With --isolated the server sends the two headers
# that make the page cross-origin isolated, so that it runs the threaded
# modules, each picture on every core the engine tells it of (pin the
# whole run, e.g. taskset -c 0-3, for four).
#
#   bench/web.sh [--engine chromium|firefox|webkit] [--rounds N] [--isolated]   (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
engine=chromium
rounds=3
isolated=plain
while [ $# -gt 0 ]; do
    case $1 in
    --engine) engine=${2:?web.sh: --engine needs chromium, firefox or webkit} && shift ;;
    --rounds) rounds=${2:?web.sh: --rounds needs a number} && shift ;;
    --isolated) isolated=isolated ;;
    *)
        echo "usage: bench/web.sh [--engine chromium|firefox|webkit] [--rounds N] [--isolated]" >&2
        exit 1
        ;;
    esac
    shift
done
case $engine in
chromium) packages=(chromium) ;;
firefox) packages=(firefox-esr) ;;
webkit) packages=(webkit2gtk-driver xvfb) ;;
*)
    echo "web.sh: no engine $engine (chromium, firefox or webkit)" >&2
    exit 1
    ;;
esac
bash scripts/build.sh >/dev/null
bash scripts/build-web.sh >/dev/null
bash scripts/deps.sh "${packages[@]}" util-linux >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/make_sample "$work/p24.jpg" 6000 4000
build/make_sample "$work/p200.jpg" 16330 12250
BANDFOCUS_SITE=$PWD/build-web/site BANDFOCUS_NATIVE=$PWD/build \
    BANDFOCUS_NODE_MODULES=$PWD/build-web/npm/node_modules \
    node bench/web_bench.mjs "$engine" "$rounds" "$isolated" "$work/p24.jpg" "$work/p200.jpg"
