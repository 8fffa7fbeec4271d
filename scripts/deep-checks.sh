#!/usr/bin/env bash
# The slower checks CI runs after the test suite: every test again under
# AddressSanitizer and UBSan, the fuzzer for a bounded time, and one normal
# run of the tool under valgrind. Any finding fails the run.
#
#   bash scripts/deep-checks.sh [FUZZ_SECONDS]      (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${1:-60}
jobs=$(nproc)
bash scripts/deps.sh clang libclang-rt-14-dev valgrind util-linux
# The same lean OpenCV as the default build.
lean="-DBANDFOCUS_LEAN_OPENCV=$(bash scripts/lean-opencv.sh)"

echo "== tests under AddressSanitizer and UBSan"
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-asan "$lean" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$sanitizers" >/dev/null
cmake --build build-asan -j"$jobs" >/dev/null
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== fuzzing for ${fuzz_seconds} s"
CXX=clang++ cmake -S . -B build-fuzz "$lean" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBANDFOCUS_TESTS=OFF \
    -DBANDFOCUS_FUZZ=ON -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" >/dev/null
cmake --build build-fuzz -j"$jobs" --target decode_fuzzer make_corpus >/dev/null
fuzz=$(mktemp -d)
trap 'rm -rf "$fuzz"' EXIT
mkdir "$fuzz/seeds" "$fuzz/corpus"
build-fuzz/make_corpus "$fuzz/seeds"
if ! OPENCV_LOG_LEVEL=SILENT build-fuzz/decode_fuzzer -max_total_time="$fuzz_seconds" \
        -rss_limit_mb=4096 -print_final_stats=1 "$fuzz/corpus" "$fuzz/seeds" >"$fuzz/log" 2>&1; then
    tail -n 80 "$fuzz/log"
    echo "fuzzer: finding (see above)"
    exit 1
fi
grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)' "$fuzz/log"

echo "== one run under valgrind"
cp sample/town.jpg "$fuzz/town.jpg"
valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-possibly-lost=no build/bandfocus "$fuzz/town.jpg"
echo "deep checks: sanitizers, fuzzer and valgrind clean"
