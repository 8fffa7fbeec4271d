#!/usr/bin/env bash
# Builds the web page: the tool's own sources compiled to WebAssembly with
# Debian's emscripten (one build option, BANDFOCUS_WEB), against the
# libraries scripts/web-libraries.sh builds from Debian's sources, and the
# page's files around them.
#
#   scripts/build-web.sh [BUILD_DIR]
#
# BUILD_DIR (build-web/ by default) then holds site/, the page to serve
# from any static server (python3 -m http.server -d BUILD_DIR/site), and
# bandfocus-web.tar.gz, the same files as one archive. Needs root the first
# time (apt-get).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(mkdir -p "${1:-build-web}" && cd "${1:-build-web}" && pwd)
bash scripts/deps.sh emscripten nodejs cmake make
# Debian's npm, unless the machine's node brings its own.
command -v npm >/dev/null || bash scripts/deps.sh npm
# One set of libraries for the modules with threads and without.
prefix=$(bash scripts/web-libraries.sh)
export NODE_PATH=/usr/share/nodejs

# The modules twice: as they are (wasm/), and with pthreads for a page that
# is cross-origin isolated (wasm-threads/, every object built for shared
# memory).
configure() {
    # A folder configured against another prefix keeps what CMake found
    # there (the threaded modules had a set of their own): it starts afresh.
    grep -qxF "BANDFOCUS_WEB_LIBRARIES:PATH=$2" "$build/$1/CMakeCache.txt" 2>/dev/null ||
        rm -rf "${build:?}/$1"
    emcmake cmake -S . -B "$build/$1" -DCMAKE_BUILD_TYPE=Release -DBANDFOCUS_WEB=ON \
        -DBANDFOCUS_WEB_LIBRARIES="$2" -DBANDFOCUS_TESTS=OFF "${@:3}" \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v node);--no-experimental-fetch" >"$build/$1.log" ||
        { cat "$build/$1.log" >&2; exit 1; }
}
configure wasm "$prefix"
configure wasm-threads "$prefix" -DBANDFOCUS_WEB_THREADS=ON
cmake --build "$build/wasm" -j"$(nproc)"
cmake --build "$build/wasm-threads" -j"$(nproc)"

# The page's JavaScript library, from the lock file, and the tests' driver.
mkdir -p "$build/npm"
cp web/package.json web/package-lock.json web/.npmrc "$build/npm/"
(cd "$build/npm" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts \
    --no-audit --no-fund --loglevel=error)

site=$build/site
rm -rf "$site"
mkdir -p "$site"
cp web/site/index.html web/site/app.js web/site/worker.js web/site/style.css web/site/manifest.webmanifest \
    "$site/"
# The icons are drawn here, the same bytes on every machine.
node web/icons.mjs "$site"
# Emscripten before 3.1.58 (Debian 12's 3.1.6) writes a script of its
# own for the threads' workers beside each threaded module; later ones
# (Debian 13's 3.1.69) start them from the module's script.
for module in core heif jxl; do
    cp "$build/wasm/web/bandfocus-$module".{js,wasm} "$build/wasm-threads/web/bandfocus-$module-threads".{js,wasm} \
        "$site/"
    threads_script=$build/wasm-threads/web/bandfocus-$module-threads.worker.js
    [ ! -f "$threads_script" ] || cp "$threads_script" "$site/"
done
cp "$build/npm/node_modules/fflate/umd/index.js" "$site/fflate.js"
bash web/notices.sh "$prefix" "$build/npm/node_modules" >"$site/notices.html"
# The service worker keeps every file of the page when it installs, the
# HEIF and JPEG XL modules and the threaded ones included, so that
# offline works whichever pictures the first visit had; the notices are
# kept once asked for. The cache is named by the files' digest, so that a
# new build replaces the old one.
shell=(./ index.html app.js worker.js style.css fflate.js manifest.webmanifest icon-192.png icon-512.png
    icon-maskable-512.png)
# The threaded modules too, which the page takes once it is isolated (the
# next load on).
for module in core heif jxl; do
    shell+=("bandfocus-$module".{js,wasm} "bandfocus-$module-threads".{js,wasm})
    [ ! -f "$site/bandfocus-$module-threads.worker.js" ] || shell+=("bandfocus-$module-threads.worker.js")
done
digest=$(cd "$site" && find . -type f | LC_ALL=C sort | xargs cat | sha256sum | cut -c1-16)
quoted=$(printf "'%s', " "${shell[@]}")
sed -e "s|@BUILD@|$digest|" -e "s|@SHELL@|${quoted%, }|" web/site/sw.js >"$site/sw.js"

# One archive, the same bytes for the same files.
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 0)
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner -C "$build" -cf - site |
    gzip -9n >"$build/bandfocus-web.tar.gz"
echo "build-web: the page is in $site; serve it with: python3 -m http.server -d $site"
