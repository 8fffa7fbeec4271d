#!/usr/bin/env bash
# Builds the web page and runs its tests in Debian's three engines:
# chromium, firefox-esr and WebKitGTK's MiniBrowser (webkit2gtk-driver,
# under an Xvfb the tests start), against the native tool of NATIVE_BUILD
# (build/ by default, which scripts/build.sh makes): the same bytes for
# every picture of the fuzzer's corpus, the damaged files' messages, no
# other origin, offline after a first visit, the zip; and, in chromium,
# the page at a phone's width and the workers' progress.
#
#   scripts/test-web.sh [NATIVE_BUILD [WEB_BUILD]]
#
# BANDFOCUS_ENGINES (some of "chromium firefox webkit") narrows the page's
# tests to those engines. The README's screenshot of the page is left in
# WEB_BUILD/page.png. Needs root the first time (apt-get).
set -euo pipefail
cd "$(dirname "$0")/.."
native=$(cd "${1:-build}" && pwd)
web=${2:-build-web}
bash scripts/build-web.sh "$web"
web=$(cd "$web" && pwd)
bash scripts/deps.sh chromium firefox-esr webkit2gtk-driver xvfb
# The page's libheif and libjxl are Debian 12's on every release; the
# native tool's are the machine's, whose decoding may differ (Debian 13's
# libheif 1.23 and libjxl 0.11).
libraries=$(bash scripts/web-libraries.sh)
export BANDFOCUS_PAGE_LIBHEIF BANDFOCUS_NATIVE_LIBHEIF BANDFOCUS_PAGE_LIBJXL BANDFOCUS_NATIVE_LIBJXL \
    BANDFOCUS_SITE=$web/site BANDFOCUS_NATIVE=$native BANDFOCUS_NODE_MODULES=$web/npm/node_modules \
    BANDFOCUS_SCREENSHOT=$web/page.png
BANDFOCUS_PAGE_LIBHEIF=$(PKG_CONFIG_LIBDIR="$libraries/lib/pkgconfig" pkg-config --modversion libheif)
BANDFOCUS_NATIVE_LIBHEIF=$(pkg-config --modversion libheif)
# The page's libjxl has no pkg-config file (only its decoder is built).
BANDFOCUS_PAGE_LIBJXL=$(sed -n 's/^#define JPEGXL_\(MAJOR\|MINOR\|PATCH\)_VERSION \([0-9]*\).*/\2/p' \
    "$libraries/include/jxl/version.h" | paste -sd.)
BANDFOCUS_NATIVE_LIBJXL=$(pkg-config --modversion libjxl)
# One file after another, each its own browser.
status=0
for file in tests/web/*.test.mjs; do
    node "$file" || status=1
done
exit "$status"
