#!/usr/bin/env bash
# Builds the lean OpenCV that bandfocus links by default: Debian's own source
# package of OpenCV (the exact source of Debian 12's libopencv, with Debian's
# patches, on Debian 12 and 13 alike), only core, imgproc and imgcodecs,
# static, with the machine's codec libraries and without GDAL, GDCM,
# OpenEXR, OpenCL or TBB. The result goes into .cache/ (ignored by git) and
# is built once: a later call returns at once while this recipe is
# unchanged. Our own fixes to the source are the patches in
# scripts/opencv-patches/, applied after Debian's. It builds for any
# architecture Debian builds OpenCV for, with the CPU baseline Debian's own
# rules give that architecture, into a folder of its own.
#
#   scripts/lean-opencv.sh            prints the install prefix on stdout
#   scripts/lean-opencv.sh --arch ARCH
#                                     the same for Debian's ARCH (arm64,
#                                     s390x, …), cross-built on this machine
#                                     through scripts/toolchain.sh
#   scripts/lean-opencv.sh --fuzz     the same library for the fuzzer: built
#                                     by clang with libFuzzer's coverage,
#                                     AddressSanitizer and UBSan, so that the
#                                     fuzzer sees into the decoders
#
# Progress goes to stderr. Exits 2 when that source cannot be had (see
# unavailable below), 1 on any other failure. Needs root the first time
# (apt-get); the machine's apt state is left alone: the deb-src list, the
# package lists and apt's caches are private to the cache folder.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz=false
native=$(dpkg --print-architecture 2>/dev/null || echo unknown)
arch=$native
case ${1:-} in
--fuzz) fuzz=true ;;
--arch) arch=${2:?lean-opencv: --arch needs an architecture} ;;
esac

# Debian 12's OpenCV. Changing it, a patch or anything below rebuilds.
version=4.6.0+dfsg-12
cache=$PWD/.cache/opencv-$version-$arch
$fuzz && cache=$cache-fuzz
prefix=$cache/install
stamp=$prefix/.recipe-sha256
patches=(scripts/opencv-patches/*.patch)
recipe_sum=$(cat "$0" scripts/toolchain.sh scripts/debian-sources.sh "${patches[@]}" | sha256sum | cut -d' ' -f1)

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe_sum" ]; then
    echo "$prefix"
    exit 0
fi

say() { echo "lean-opencv: $*" >&2; }
give_up() {
    say "$*"
    echo "lean-opencv: cannot build the lean OpenCV; build against the system OpenCV instead: bash scripts/build.sh --system-opencv" >&2
    exit 1
}
# The pinned source gone from the archive (Debian 12 no longer supported)
# or the archive out of reach: status 2, on which build.sh goes on with the
# system OpenCV, whose output bytes are the same.
unavailable() {
    say "Debian 12's OpenCV source, opencv $version, cannot be had from this machine's Debian archive ($*); it stays there only while Debian 12 is supported"
    exit 2
}

command -v apt-get >/dev/null && [ -f /etc/debian_version ] || give_up "not a Debian system"
# What building needs: the compiler and tools, apt-get source's unpacker,
# and the codec libraries' development files (their runtime libraries are
# what the tool then depends on).
bash scripts/deps.sh --arch "$arch" g++ make cmake dpkg-dev patch xz-utils debian-archive-keyring \
    libjpeg62-turbo-dev libpng-dev libtiff-dev libwebp-dev libopenjp2-7-dev zlib1g-dev >&2 ||
    give_up "cannot install the build tools"
cross=()
if [ "$arch" != "$native" ]; then
    cross=(-DCMAKE_TOOLCHAIN_FILE="$(bash scripts/toolchain.sh "$arch")") || give_up "no toolchain for $arch"
fi
if $fuzz; then
    bash scripts/deps.sh clang-runtime >&2 || give_up "cannot install clang"
fi

rm -rf "$cache"
mkdir -p "$cache"
# The source is Debian 12's, whatever release this machine runs.
say "fetching Debian's source package opencv $version"
status=0
bash scripts/debian-sources.sh "$cache/apt" "$cache" "opencv=$version" || status=$?
[ "$status" -ne 2 ] || unavailable "see above"
[ "$status" -eq 0 ] || give_up "cannot fetch the source package"
mv "$cache/opencv" "$cache/src"
for patch in "${patches[@]}"; do
    say "applying $(basename "$patch")"
    patch -d "$cache/src" -p1 --forward --quiet <"$patch" >&2 || give_up "cannot apply $patch"
done

export CFLAGS CXXFLAGS LDFLAGS
if $fuzz; then
    # Coverage and the sanitizers in core and imgcodecs, where the decoders
    # are. imgproc's filters and conversions take the same paths whatever
    # the pixels, and instrumented they would take longer to build than
    # all the rest. The SIMD variants chosen at run time are left out too.
    export CC=clang CXX=clang++
    printf '%s\n' 'src:*/modules/imgproc/*' >"$cache/uninstrumented.txt"
    CFLAGS="-O1 -gline-tables-only -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
    CFLAGS+=" -fsanitize-ignorelist=$cache/uninstrumented.txt -fsanitize-coverage-ignorelist=$cache/uninstrumented.txt"
    # Less UBSan's check of calls through a pointer to another function
    # type: the library's tables of per-type kernels are called that way by
    # design, so it would report every such call, whatever the input.
    CFLAGS+=" -fno-sanitize=function"
    # And its alignment check in cv::flip, which on x86 moves a 3-byte
    # pixel as a 16-bit and an 8-bit value at any byte by design (its
    # CV_STRONG_ALIGNMENT asserts alignment only where the machine needs
    # it): every mirrored colour picture would be a finding.
    printf '%s\n' '[alignment]' 'src:*/modules/core/src/matrix_transform.cpp' >"$cache/aligned-by-design.txt"
    CFLAGS+=" -fsanitize-ignorelist=$cache/aligned-by-design.txt"
    CXXFLAGS=$CFLAGS
    LDFLAGS=
    cpu=(-DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3 -DCPU_DISPATCH=)
else
    # Debian's own compiler flags for the architecture, and its CPU
    # baseline as debian/rules sets it, so the arithmetic is the packaged
    # library's: on amd64 SSE2, with SSE3 and up chosen at run time; where
    # the rules say nothing (arm64, s390x, …) the library's own default.
    # Their armhf case compares DEB_HOST_ARCH_CPU, which is "arm" there,
    # with "armhf", so armhf too is built with the default.
    # Less -g: debug information changes no instruction (the tool's code
    # and data are the same, byte for byte), and without it the library
    # takes a sixth less processor time to build and every program that
    # links it (the tool, each test) is a tenth the size: a build folder
    # of 113 MB rather than 1.1 GB.
    export DEB_HOST_ARCH=$arch
    no_debug_information() { sed 's/\(^\| \)-g\( \|$\)/ /g'; }
    CFLAGS=$(dpkg-buildflags --get CFLAGS | no_debug_information)
    CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS | no_debug_information)
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
    # shellcheck disable=SC2054 # commas separate CMake's list items
    case $(dpkg-architecture -a "$arch" -q DEB_HOST_ARCH_CPU 2>/dev/null) in
    amd64) cpu=(-DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3) ;;
    i386) cpu=(-DCPU_BASELINE_DISABLE=SSE,SSE2) ;;
    ppc64el) cpu=(-DCPU_BASELINE=VSX -DCPU_DISPATCH=VSX3) ;;
    *) cpu=() ;;
    esac
fi
say "building core, imgproc, imgcodecs (several minutes on two cores)"
cmake -S "$cache/src" -B "$cache/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$CFLAGS" -DCMAKE_CXX_FLAGS_RELEASE="$CXXFLAGS" \
    -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR=lib "${cross[@]}" "${cpu[@]}" \
    -DOPENCV_VCSVERSION="$version" \
    -DBUILD_LIST=core,imgproc,imgcodecs -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF \
    -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF \
    -DBUILD_INFO_SKIP_TIMESTAMP=ON -DOPENCV_DOWNLOAD_TRIES_LIST= -DOPENCV_GENERATE_PKGCONFIG=OFF \
    -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=ON -DWITH_WEBP=ON -DWITH_OPENJPEG=ON \
    -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF \
    -DWITH_IMGCODEC_HDR=ON -DWITH_IMGCODEC_SUNRASTER=ON -DWITH_IMGCODEC_PXM=ON \
    -DWITH_IMGCODEC_PFM=ON \
    -DWITH_TBB=OFF -DWITH_OPENMP=OFF -DWITH_PTHREADS_PF=ON \
    -DWITH_OPENCL=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF \
    -DWITH_CAROTENE=OFF -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF -DWITH_ADE=OFF \
    -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_V4L=OFF -DWITH_1394=OFF -DWITH_GTK=OFF \
    -DWITH_QT=OFF -DWITH_VTK=OFF -DWITH_OPENGL=OFF -DWITH_VA=OFF -DWITH_VA_INTEL=OFF \
    -DWITH_GPHOTO2=OFF -DWITH_PVAPI=OFF -DWITH_ARAVIS=OFF -DWITH_VULKAN=OFF \
    -DWITH_OPENVX=OFF -DWITH_CUDA=OFF -DWITH_ONNX=OFF >"$cache/configure.log" 2>&1 ||
    give_up "configuring failed (see $cache/configure.log)"
# The same library wherever the clone is and whatever machine builds it:
# Debian's flags map this folder to "." in file names, the prefix compiled
# in is a fixed one (the library is installed into the cache with
# --prefix), the version is Debian's rather than our repository's commit,
# and the build information, which would quote the host's kernel and this
# folder, is one fixed line.
printf '"%s\\n"\n' "OpenCV $version for bandfocus: core, imgproc, imgcodecs (scripts/lean-opencv.sh)" \
    >"$cache/build/modules/core/version_string.inc"
# The build's own percentages are the progress report.
set +e
cmake --build "$cache/build" -j"$(nproc)" 2>&1 | tee "$cache/build.log" |
    awk -F'[][%]' '/^\[ *[0-9]+%\]/ && $2 + 0 != last { last = $2 + 0; printf "lean-opencv: build %d %%\n", last > "/dev/stderr"; fflush("/dev/stderr") }'
built=${PIPESTATUS[0]}
set -e
[ "$built" -eq 0 ] || give_up "building failed (see $cache/build.log)"
cmake --install "$cache/build" --prefix "$prefix" >"$cache/install.log" 2>&1 || give_up "installing failed (see $cache/install.log)"
# What the source package's own debian/copyright says of the files built
# here, for the copyright file of the package that links them in: the
# stanzas for every file (*) and for the three modules' files, with their
# paths put under opencv/, and the licence texts they name but Apache-2.0,
# whose text that copyright file carries anyway.
awk '
    BEGIN { RS = ""; ORS = "\n\n" }
    /^Files:/ {
        n = split($0, line, "\n")
        patterns = substr(line[1], 7)
        for (i = 2; i <= n && line[i] ~ /^[ \t]/; i++) patterns = patterns " " line[i]
        count = split(patterns, pattern, /[ \t]+/)
        moved = ""
        for (p = 1; p <= count; p++)
            if (pattern[p] == "*" || pattern[p] ~ /^modules\/(core|imgproc|imgcodecs)\//)
                moved = moved " opencv/" pattern[p]
        if (moved == "") next
        out = "Files:" moved
        for (; i <= n; i++) {
            out = out "\n" line[i]
            if (line[i] !~ /^License:/) continue
            count = split(substr(line[i], 9), names, /[ \t]+/)
            for (k = 1; k <= count; k++) {
                name = tolower(names[k])
                if (name ~ /^(|and|or|apache-2\.0)$/ || name in wanted) continue
                wanted[name] = 1
                order[++licences] = name
            }
        }
        print out
        next
    }
    /^License:/ && /\n/ {
        name = substr($0, 9, index($0, "\n") - 9)
        gsub(/[ \t]/, "", name)
        text[tolower(name)] = $0
    }
    END { for (k = 1; k <= licences; k++) if (order[k] in text) print text[order[k]] }
' "$cache/src/debian/copyright" >"$prefix/copyright" || give_up "cannot read the source's copyright file"
# Only the installed library is kept.
rm -rf "$cache/apt" "$cache/src" "$cache/build"
echo "$recipe_sum" >"$stamp"
say "done: $prefix"
echo "$prefix"
