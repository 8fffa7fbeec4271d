#!/usr/bin/env bash
# The slower checks CI runs after the test suite: every test again under
# AddressSanitizer and UBSan, the fuzzer for a bounded time, and one normal
# run of the tool under valgrind. Any finding fails the run.
#
#   bash scripts/deep-checks.sh [FUZZ_SECONDS]      (default 60)
#
# The fuzzer links an OpenCV built with its coverage and the sanitizers
# (scripts/lean-opencv.sh --fuzz), so that it sees into the decoders, and
# runs a job on every core. Its corpus stays in build-fuzz/corpus, so a
# later run goes on from where the last one stopped; an input that fails
# is kept in build-fuzz/findings/. For a long run: deep-checks.sh 1800.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${1:-60}
jobs=$(nproc)
bash scripts/deps.sh clang-runtime valgrind util-linux
# The sanitizers name the functions of their reports, which the triage and
# a reader want, through the symbolizer of the same LLVM as clang.
symbolizer=/usr/lib/llvm-$(clang -dumpversion | cut -d. -f1)/bin/llvm-symbolizer
[ ! -x "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH=$symbolizer
# The same lean OpenCV as the default build.
lean="-DBANDFOCUS_LEAN_OPENCV=$(bash scripts/lean-opencv.sh)"

echo "== tests under AddressSanitizer and UBSan"
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Leaks of the libraries the tests make their pictures with, and of
# decoders the tool calls.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
cmake -S . -B build-asan "$lean" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build build-asan -j"$jobs" >/dev/null
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== the fuzzer, with the library instrumented: its seeds and past findings"
instrumented="-DBANDFOCUS_LEAN_OPENCV=$(bash scripts/lean-opencv.sh --fuzz)"
CXX=clang++ cmake -S . -B build-fuzz "$instrumented" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBANDFOCUS_TESTS=OFF \
    -DBANDFOCUS_FUZZ=ON -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" >/dev/null
cmake --build build-fuzz -j"$jobs" --target decode_fuzzer make_corpus >/dev/null
ctest --test-dir build-fuzz --output-on-failure

echo "== fuzzing for ${fuzz_seconds} s on ${jobs} jobs"
seeds=build-fuzz/seeds
rm -rf "$seeds" build-fuzz/findings build-fuzz/library-faults
mkdir -p "$seeds" build-fuzz/corpus build-fuzz/findings
OPENCV_LOG_LEVEL=SILENT build-fuzz/make_corpus "$seeds"
log=build-fuzz/fuzz.log
# The reader's own size limit brought down to what the fuzzer takes (it is
# read once, when the library starts): larger pictures only cost time. The
# fuzzer goes on past what it finds, for its whole time, and the triage
# below says whose each finding is: a crash in a library we do not build
# (Debian's libheif, say) must not fail the run by chance, one in our code
# always does.
status=0
OPENCV_LOG_LEVEL=SILENT OPENCV_IO_MAX_IMAGE_PIXELS=1048576 build-fuzz/decode_fuzzer \
    -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=60 \
    -artifact_prefix=build-fuzz/findings/ build-fuzz/corpus "$seeds" >"$log" 2>&1 || status=$?
# The last progress line: executions, edges (cov), corpus size, failures.
grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true
findings=(build-fuzz/findings/*)
if [ ! -e "${findings[0]}" ]; then
    findings=()
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log"
        echo "fuzzer: ended with status $status and no finding"
        exit 1
    fi
fi
if [ ${#findings[@]} -gt 0 ]; then
    OPENCV_LOG_LEVEL=SILENT bash tests/fuzz/triage.sh build-fuzz/decode_fuzzer \
        build-asan/bandfocus build-fuzz/library-faults "${findings[@]}" ||
        { echo "fuzzer: findings in build-fuzz/findings/"; exit 1; }
    echo "fuzzer: only faults of libraries we do not build, kept in build-fuzz/library-faults/" \
        "(for tests/fuzz/library-faults/)"
fi

echo "== one run under valgrind"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp sample/town.jpg "$work/town.jpg"
valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-possibly-lost=no build/bandfocus "$work/town.jpg"
echo "deep checks: sanitizers, fuzzer and valgrind clean"
