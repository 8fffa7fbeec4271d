#!/usr/bin/env bash
# Builds, for the web page, the libraries the tool links, in WebAssembly
# with Debian's emscripten: Debian 12's source packages of zlib,
# libjpeg-turbo, libpng, libtiff, libwebp, OpenJPEG and OpenCV (core,
# imgproc and imgcodecs, as scripts/lean-opencv.sh builds it natively),
# lcms2 for colour profiles, for HEIF and AVIF libheif with libde265 and
# dav1d, and for JPEG XL libjxl's decoder with highway and brotli's
# decoder. Each version is pinned below; the result goes into .cache/
# and is built once, as long as this recipe is unchanged.
#
#   scripts/web-libraries.sh            prints the install prefix on stdout
#
# One set serves the page's modules with threads and without: compiled
# with -pthread, as WebAssembly's shared memory needs every object built
# for it, it links into a module without shared memory too, where its
# atomic instructions act on the module's own memory.
#
# Progress goes to stderr. Needs root the first time (apt-get); apt's own
# state is left alone, as lean-opencv.sh leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
# Debian 12's sources. A "+deb12uN" release can be replaced by a later one
# in a point release: then the fetch says which is gone, and the pin moves.
sources=(zlib=1:1.2.13.dfsg-1 libjpeg-turbo=1:2.1.5-2 libpng1.6=1.6.39-2+deb12u5
    tiff=4.5.0-6+deb12u4 libwebp=1.2.4-0.2+deb12u1 openjpeg2=2.5.0-2+deb12u3 opencv=4.6.0+dfsg-12
    libheif=1.15.1-1+deb12u1 libde265=1.0.11-1+deb12u2 dav1d=1.0.0-2+deb12u1 lcms2=2.14-2+deb12u1
    jpeg-xl=0.7.0-10+deb12u1 highway=1.0.3-3+deb12u1 brotli=1.0.9-2)
# OpenCV's own fixes (the native build's too), then the page's: its
# WebAssembly intrinsics in WebAssembly's own instructions.
patches=(scripts/opencv-patches/*.patch scripts/opencv-patches/web/*.patch)
jpeg_simd=(scripts/libjpeg-turbo-wasm/*)
recipe_sum=$(cat "$0" scripts/debian-sources.sh "${patches[@]}" "${jpeg_simd[@]}" | sha256sum | cut -d' ' -f1)
cache=$here/.cache/web-libraries
prefix=$cache/install
# Where the sources are fetched and built.
work=$cache
# Every compile and link, configure checks included, through emcc with
# -pthread: EMCC_CFLAGS reaches meson's and the plain emcc calls too.
plain_cflags=${EMCC_CFLAGS:-}
export EMCC_CFLAGS="${EMCC_CFLAGS:+$EMCC_CFLAGS }-pthread"
stamp=$prefix/.recipe-sha256
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe_sum" ]; then
    echo "$prefix"
    exit 0
fi
say() { echo "web-libraries: $*" >&2; }
give_up() {
    say "$*"
    # Nothing goes on building after a failure.
    jobs -p | xargs -r kill 2>/dev/null || true
    exit 1
}
bash scripts/deps.sh emscripten nodejs cmake make meson ninja-build dpkg-dev patch xz-utils \
    debian-archive-keyring >&2 || give_up "cannot install the build tools"
# Debian's emscripten finds its JavaScript modules there (its system
# libraries come built, in a cache it never writes to).
export NODE_PATH=/usr/share/nodejs
jobs=$(nproc)

# (threads/ and install-threads/ held a second set, compiled with
# -pthread, before one set served both kinds of module.)
rm -rf "$work/src" "$work/build" "$prefix" "$cache/threads" "$cache/install-threads"
mkdir -p "$work/build" "$prefix/include" "$prefix/lib"
bash scripts/debian-sources.sh "$work/apt" "$work/src" "${sources[@]}" ||
    give_up "cannot fetch the sources"
for entry in "${sources[@]}"; do
    cp "$work/src/${entry%%=*}/debian/copyright" "$prefix/copyright.${entry%%=*}"
done
for patch in "${patches[@]}"; do
    patch -d "$work/src/opencv" -p1 --forward --quiet <"$patch" >&2 || give_up "cannot apply $patch"
done
# libheif under emscripten compiles in its own JavaScript bindings
# (embind), which the page does not call, and has libde265 skip its
# deblocking and SAO filters for speed, which would change every HEIC's
# colours. Elsewhere it starts a worker thread of libde265's, which the
# module cannot have (libde265 would queue its work for a thread that
# never runs); without one, libde265 decodes on the calling thread.
heif_cc=$work/src/libheif/libheif/heif.cc
de265_plugin=$work/src/libheif/libheif/plugins/heif_decoder_libde265.cc
sed -i 's/^#if defined(__EMSCRIPTEN__)$/#if defined(__EMSCRIPTEN__) \&\& defined(LIBHEIF_EMBIND)/' "$heif_cc"
sed -i -e '/DE265_DECODER_PARAM_DISABLE_\(DEBLOCKING\|SAO\), 1);$/d' \
    -e 's|^  de265_start_worker_threads(decoder->ctx, 1);$|  // no worker thread in WebAssembly|' \
    "$de265_plugin"
if ! grep -q LIBHEIF_EMBIND "$heif_cc" ||
    grep -q 'de265_start_worker_threads\|PARAM_DISABLE' "$de265_plugin"; then
    give_up "libheif's source is not as this recipe expects"
fi
# With pthreads, dav1d's default starts a thread for every processor the
# browser reports, beyond the threaded module's fixed pool, and then fails
# to open; one, as a module without threads has.
dav1d_plugin=$work/src/libheif/libheif/plugins/heif_decoder_dav1d.cc
sed -i 's|^  dav1d_default_settings(&decoder->settings);$|&\n  decoder->settings.n_threads = 1;|' \
    "$dav1d_plugin"
grep -q 'n_threads = 1;' "$dav1d_plugin" || give_up "libheif's dav1d plugin is not as expected"

# CMake's checks run what they build with node (emscripten's own setting
# adds a flag node 20 refuses), whose fetch must be off for emscripten
# 3.1.6's output to read its .wasm from a file; the libraries are found
# only here. Programs are linked unoptimised: the libraries are archives,
# so that touches only the checks' programs (and libjpeg-turbo's tools,
# which nothing uses), whose answers are the same, and it takes a third
# off OpenCV's configuring, where each check's optimised link took seconds.
cmake_web() {
    local name=$1
    shift
    local log=$work/build/$name.log
    say "building $name"
    if ! emcmake cmake -S "$work/src/$name" -B "$work/build/$name" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v node);--no-experimental-fetch" \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_EXE_LINKER_FLAGS=-O0 "$@" >"$log" 2>&1 ||
        ! cmake --build "$work/build/$name" -j"$jobs" >>"$log" 2>&1 ||
        ! cmake --install "$work/build/$name" >>"$log" 2>&1; then
        give_up "building $name failed (see $log)"
    fi
}

# Each library is built in the background once those it needs are in: a
# library's configuring runs its checks one after another under node, on
# one processor, so that several at once keep the processors busy.
declare -A building finished
# start NAME: build_NAME in the background.
start() {
    "build_$1" &
    building[$1]=$!
}
# after NAME...: waits until each of them is in.
after() {
    local name
    for name in "$@"; do
        [ -n "${finished[$name]:-}" ] && continue
        wait "${building[$name]}" || give_up "building $name failed"
        finished[$name]=1
    done
}

# zlib: its own CMake fails on Debian's source; its files compile alone.
build_zlib() {
    say "building zlib"
    mkdir -p "$work/build/zlib"
    for file in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
        inftrees trees uncompr zutil; do
        emcc -O2 -DZ_HAVE_UNISTD_H -c "$work/src/zlib/$file.c" -o "$work/build/zlib/$file.o"
    done
    emar rcs "$prefix/lib/libz.a" "$work/build/zlib"/*.o
    cp "$work/src/zlib"/{zlib.h,zconf.h} "$prefix/include/"
}

# lcms2, which checks a picture's colour profile: its files compile alone
# too.
build_lcms2() {
    say "building lcms2"
    mkdir -p "$work/build/lcms2"
    for file in "$work/src/lcms2/src"/*.c; do
        object=$work/build/lcms2/$(basename "$file" .c).o
        emcc -O2 -I"$work/src/lcms2/include" -c "$file" -o "$object"
    done
    emar rcs "$prefix/lib/liblcms2.a" "$work/build/lcms2"/*.o
    cp "$work/src/lcms2/include/lcms2.h" "$prefix/include/"
}

# libjpeg-turbo with vector paths of our own for WebAssembly SIMD
# (libjpeg-turbo-wasm/), which compute what its C paths compute: the DCTs,
# quantizing and colour conversion took some two thirds of its time there.
# Before the set is installed, check.c holds them to the C paths, linked
# without threads as the page's plain modules are. libjpeg-turbo would
# install into a relative lib/ below the current folder.
build_jpeg() {
    local src=$work/src/libjpeg-turbo
    mkdir -p "$src/simd/wasm"
    cp scripts/libjpeg-turbo-wasm/jsimd_wasm.c "$src/simd/wasm/jsimd.c"
    patch -d "$src" -p1 --forward --quiet <scripts/libjpeg-turbo-wasm/simd-cmake.patch >&2 ||
        give_up "cannot apply simd-cmake.patch"
    cmake_web libjpeg-turbo -DENABLE_SHARED=0 -DWITH_TURBOJPEG=0 -DCMAKE_INSTALL_LIBDIR="$prefix/lib"
    say "checking libjpeg-turbo's vector paths against its C paths"
    EMCC_CFLAGS=$plain_cflags emcc -O2 -msimd128 -I"$work/build/libjpeg-turbo" -I"$src" scripts/libjpeg-turbo-wasm/check.c \
        "$prefix/lib/libjpeg.a" -o "$work/build/jsimd-check.js" -sALLOW_MEMORY_GROWTH=1 \
        -sNODERAWFS=1 -sENVIRONMENT=node >&2 &&
        node --no-experimental-fetch "$work/build/jsimd-check.js" >&2 ||
        give_up "libjpeg-turbo's vector paths differ from its C paths"
    # Nor may they have WebAssembly's widening multiplies, which LLVM makes
    # of a product of two widened halves: WebKit 2.52's code for them on
    # x86-64 breaks what its interpreter keeps across a call, and the page
    # hangs or crashes. (wasm-dis is binaryen's, which emscripten brings;
    # grep -c reads the whole listing, where grep -q would break the pipe.)
    [ "$(wasm-dis "$work/build/jsimd-check.wasm" | grep -c 'extmul_')" = 0 ] ||
        give_up "libjpeg-turbo's vector paths have extmul, which WebKit 2.52 runs wrongly"
}

build_png() {
    cmake_web libpng1.6 -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
        -DPNG_HARDWARE_OPTIMIZATIONS=OFF -DZLIB_LIBRARY="$prefix/lib/libz.a" \
        -DZLIB_INCLUDE_DIR="$prefix/include"
}

# libtiff with the codecs of the libraries above.
build_tiff() {
    cmake_web tiff -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
        -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlibdeflate=OFF -Djpeg12=OFF \
        -Djpeg=ON -Dzlib=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
        -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$prefix/include"
}

build_webp() {
    cmake_web libwebp -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
        -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
        -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF \
        -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_ENABLE_SIMD=OFF
}

build_openjpeg() {
    cmake_web openjpeg2 -DBUILD_CODEC=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF
}

# OpenCV as the lean native build has it, with its WebAssembly SIMD
# intrinsics: the 8-bit blur is fixed-point, so the bytes are the native
# ones, about ten times faster than without. Its intrinsics tell the
# names of emscripten's by the __EMSCRIPTEN_major__ macros, which
# emscripten after 3.1.6 (Debian 13's 3.1.69) defines only in its
# version.h.
build_opencv() {
    off=()
    for with in PTHREADS_PF IPP ITT OPENCL EIGEN TBB OPENMP LAPACK ADE PROTOBUF QUIRC JASPER \
        OPENEXR GDAL GDCM FFMPEG GSTREAMER GTK V4L 1394 VA VA_INTEL CAROTENE QT VTK OPENGL VULKAN \
        OPENVX CUDA ONNX; do
        off+=("-DWITH_$with=OFF")
    done
    cmake_web opencv -DBUILD_LIST=core,imgproc,imgcodecs -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF \
        -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF \
        -DBUILD_opencv_python3=OFF -DBUILD_opencv_js=OFF -DCV_TRACE=OFF \
        -DBUILD_INFO_SKIP_TIMESTAMP=ON -DOPENCV_DOWNLOAD_TRIES_LIST= -DOPENCV_GENERATE_PKGCONFIG=OFF \
        -DBUILD_ZLIB=OFF -DBUILD_JPEG=OFF -DBUILD_PNG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF \
        -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=ON -DWITH_WEBP=ON -DWITH_OPENJPEG=ON \
        -DOpenJPEG_DIR="$prefix/lib/openjpeg-2.5" \
        -DWITH_IMGCODEC_HDR=ON -DWITH_IMGCODEC_SUNRASTER=ON -DWITH_IMGCODEC_PXM=ON \
        -DWITH_IMGCODEC_PFM=ON \
        -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
        -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$prefix/include" \
        -DPNG_LIBRARY="$prefix/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$prefix/include" \
        -DTIFF_LIBRARY="$prefix/lib/libtiff.a" -DTIFF_INCLUDE_DIR="$prefix/include" \
        -DWEBP_LIBRARY="$prefix/lib/libwebp.a" -DWEBP_INCLUDE_DIR="$prefix/include" \
        -DCV_ENABLE_INTRINSICS=ON -DCPU_BASELINE= -DCPU_DISPATCH= \
        -DCMAKE_C_FLAGS="-msimd128 -include emscripten/version.h" \
        -DCMAKE_CXX_FLAGS="-msimd128 -include emscripten/version.h" "${off[@]}"
}

# HEIF and AVIF: libheif with its HEVC and AV1 decoders linked in, no
# encoders, no plugins to load, and no threads (the page's module has
# none; a grid's tiles are decoded one after another).
build_de265() {
    cmake_web libde265 -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF -DDISABLE_SSE=ON
}

build_dav1d() {
    say "building dav1d"
    printf '%s\n' "[binaries]" "c = 'emcc'" "cpp = 'em++'" "ar = 'emar'" "[host_machine]" \
        "system = 'emscripten'" "cpu_family = 'wasm32'" "cpu = 'wasm32'" "endian = 'little'" \
        >"$work/build/emscripten.meson"
    (meson setup "$work/build/dav1d" "$work/src/dav1d" --cross-file "$work/build/emscripten.meson" \
        --buildtype=release --default-library=static --prefix="$prefix" --libdir=lib \
        -Denable_asm=false -Denable_tools=false -Denable_tests=false -Denable_examples=false \
        -Denable_docs=false -Dlogging=false &&
        ninja -C "$work/build/dav1d" -j"$jobs" install) >"$work/build/dav1d.log" 2>&1 ||
        give_up "building dav1d failed (see $work/build/dav1d.log)"
}

build_heif() {
    cmake_web libheif -DWITH_EXAMPLES=OFF -DENABLE_PLUGIN_LOADING=OFF -DBUILD_TESTING=OFF \
        -DENABLE_MULTITHREADING_SUPPORT=OFF -DWITH_LIBDE265=ON -DWITH_LIBDE265_PLUGIN=OFF \
        -DWITH_DAV1D=ON -DWITH_DAV1D_PLUGIN=OFF -DWITH_X265=OFF -DWITH_AOM_ENCODER=OFF \
        -DWITH_AOM_DECODER=OFF -DWITH_SvtEnc=OFF -DWITH_RAV1E=OFF -DWITH_GDK_PIXBUF=OFF \
        -DLIBDE265_INCLUDE_DIR="$prefix/include" -DLIBDE265_LIBRARY="$prefix/lib/libde265.a" \
        -DDAV1D_INCLUDE_DIR="$prefix/include" -DDAV1D_LIBRARY="$prefix/lib/libdav1d.a"
}

# JPEG XL: libjxl's decoder alone (no encoder, tools, plugins or threads
# library: the tool gives libjxl its own runner, which has no helpers in
# the page), on highway's WebAssembly SIMD target. That target's
# arithmetic is highway's portable one's (a multiply and an add, never
# fused; a true division for a reciprocal), so a lossy picture's floats
# are those of the native libjxl on highway's portable target, bit for
# bit.
build_highway() {
    cmake_web highway -DHWY_ENABLE_CONTRIB=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_TESTS=OFF \
        -DBUILD_TESTING=OFF -DHWY_FORCE_STATIC_LIBS=ON -DCMAKE_CXX_FLAGS=-msimd128
}

# brotli's CMake installs nothing under emscripten: its common and decoder
# files compile alone.
build_brotli() {
    say "building brotli"
    mkdir -p "$work/build/brotli" "$prefix/include/brotli"
    local file part
    for part in common dec; do
        for file in "$work/src/brotli/c/$part"/*.c; do
            emcc -O2 -I"$work/src/brotli/c/include" -c "$file" \
                -o "$work/build/brotli/$part-$(basename "$file" .c).o"
        done
    done
    emar rcs "$prefix/lib/libbrotlicommon.a" "$work/build/brotli"/common-*.o
    emar rcs "$prefix/lib/libbrotlidec.a" "$work/build/brotli"/dec-*.o
    cp "$work/src/brotli/c/include/brotli"/*.h "$prefix/include/brotli/"
}

# Only the decoder's library is built, so brotli's encoder, which libjxl's
# configuring asks for, is never linked: it is told the decoder's. lcms2
# is found for the same configuring; the decoder does not use it. libjxl's
# check for emscripten would add -pthread, and a bundled libpng for its
# tools: it is answered no.
build_jxl() {
    local name=jpeg-xl log=$work/build/jpeg-xl.log
    say "building $name"
    if ! emcmake cmake -S "$work/src/$name" -B "$work/build/$name" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v node);--no-experimental-fetch" \
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_EXE_LINKER_FLAGS=-O0 -DBUILD_TESTING=OFF -DJPEGXL_EMSCRIPTEN=OFF \
        -DJPEGXL_ENABLE_TOOLS=OFF -DJPEGXL_ENABLE_DOXYGEN=OFF -DJPEGXL_ENABLE_MANPAGES=OFF \
        -DJPEGXL_ENABLE_BENCHMARK=OFF -DJPEGXL_ENABLE_EXAMPLES=OFF -DJPEGXL_ENABLE_JNI=OFF \
        -DJPEGXL_ENABLE_SJPEG=OFF -DJPEGXL_ENABLE_OPENEXR=OFF -DJPEGXL_ENABLE_SKCMS=OFF \
        -DJPEGXL_ENABLE_PLUGINS=OFF -DJPEGXL_ENABLE_VIEWERS=OFF -DJPEGXL_ENABLE_TCMALLOC=OFF \
        -DJPEGXL_ENABLE_FUZZERS=OFF -DJPEGXL_ENABLE_DEVTOOLS=OFF -DJPEGXL_FORCE_SYSTEM_BROTLI=ON \
        -DJPEGXL_FORCE_SYSTEM_HWY=ON -DJPEGXL_FORCE_SYSTEM_LCMS2=ON \
        -DBROTLIENC_LIBRARY="$prefix/lib/libbrotlidec.a" -DCMAKE_C_FLAGS=-msimd128 \
        -DCMAKE_CXX_FLAGS=-msimd128 >"$log" 2>&1 ||
        ! cmake --build "$work/build/$name" -j"$jobs" --target jxl_dec-static >>"$log" 2>&1; then
        give_up "building $name failed (see $log)"
    fi
    cp "$work/build/$name/lib/libjxl_dec.a" "$prefix/lib/"
    mkdir -p "$prefix/include/jxl"
    cp "$work/src/$name/lib/include/jxl"/*.h "$work/build/$name/lib/include/jxl"/*.h \
        "$prefix/include/jxl/"
}

start zlib
start lcms2
start highway
start brotli
start jpeg
start webp
start openjpeg
start de265
start dav1d
after zlib
start png
after jpeg
start tiff
after de265 dav1d
start heif
after png tiff webp openjpeg
start opencv
after highway brotli lcms2
start jxl
after opencv heif jxl

# What OpenCV's reader was built with, for the record.
sed -n '/Media I\/O:/,/Video I\/O:/p' "$work/build/opencv.log" >"$prefix/opencv-codecs.txt"
rm -rf "$work/apt" "$work/src" "$work/build"
[ "$work" = "$cache" ] || rmdir "$work"
echo "$recipe_sum" >"$stamp"
say "done: $prefix"
echo "$prefix"
