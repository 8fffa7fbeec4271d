#!/usr/bin/env bash
# Sorts what the fuzzer found: each input is run through the fuzzer again,
# and the first frame of its report that is neither the sanitizers' nor
# the C and C++ runtimes' says whose fault it is.
#   - Our code, or the OpenCV we build (the fuzzer's own binary): a
#     finding; the triage fails.
#   - A library we neither build nor can mend (Debian's libheif, its
#     codecs, libpng, …): reported and kept in LIBRARY_DIR. Where it is
#     libheif or one of its codecs, which the tool reads in a child
#     process, TOOL must end on the input as a normal run does
#     (regressions.sh), or the triage fails.
#   - An input that passes when run again is only reported.
#
#   triage.sh FUZZER TOOL LIBRARY_DIR INPUT...
#
# Frames are told apart by module, so no symbolizer is needed; with one,
# the sanitizers' own frames (in the fuzzer's binary) are skipped by name.
set -euo pipefail
fuzzer=$1
tool=$(realpath -m "$2")
library_dir=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$library_dir"

# The runtimes' modules, and the sanitizers' and runtimes' functions, that a
# report's first frames may be in whoever called them.
runtime_modules='/(libc|libm|libstdc\+\+|libgcc_s|ld-linux[^/]*)\.so'
runtime_prefixes=' in (fuzzer::|__interceptor_|__asan|__sanitizer|__ubsan|__lsan|__interception|operator new|operator delete|__cxa_|std::terminate|__assert|__GI_|__libc_|__pthread)'
runtime_functions=' in (malloc|calloc|realloc|free|posix_memalign|memalign|aligned_alloc|abort|raise|pthread_kill|gsignal)[ (]'
# The C library's own sources, where its debugging symbols are installed.
runtime_sources=' (nptl|stdlib|assert|signal|csu|string|malloc|sysdeps|posix|libio|misc)/'
# libheif and the codecs it calls: the tool reads through them in a child.
guarded_modules='/lib(heif|de265|dav1d|aom|x265)[^/]*\.so'

# The module whose code a report blames: a shared library's path, or
# "ours" for the fuzzer's own binary; "ours" too when no frame is found.
blamed() {
    local line
    while IFS= read -r line; do
        [[ $line =~ ^[[:space:]]*#[0-9]+[[:space:]]0x ]] || continue
        [[ $line =~ $runtime_modules ]] && continue
        [[ $line =~ $runtime_prefixes ]] && continue
        [[ $line =~ $runtime_functions ]] && continue
        [[ $line =~ $runtime_sources ]] && continue
        if [[ $line =~ \((/[^+\)]*\.so[^+\)]*)\+0x ]]; then
            echo "${BASH_REMATCH[1]}"
        else
            echo ours
        fi
        return
    done
    echo ours
}

failed=0
for input in "$@"; do
    name=$(basename "$input")
    status=0
    report=$("$fuzzer" "$input" 2>&1) || status=$?
    if [ "$status" -eq 0 ]; then
        # A time-out or memory limit hit on a loaded machine, say.
        echo "fuzzer: $name: passes when run again; left in $(dirname "$input")"
        continue
    fi
    module=$(blamed <<<"$report")
    summary=$(grep -m1 -E 'ERROR: |runtime error|SUMMARY: ' <<<"$report" || echo "no report")
    if [ "$module" = ours ]; then
        echo "fuzzer: $name: a finding in our code: $summary"
        echo "$report" | tail -n 40
        failed=1
        continue
    fi
    cp "$input" "$library_dir/"
    echo "fuzzer: $name: a fault of $(basename "$module"), a library we do not build: $summary"
    if [[ $module =~ $guarded_modules ]]; then
        if ! bash "$here/regressions.sh" "$tool" "$input"; then
            echo "fuzzer: $name: the tool did not survive it"
            failed=1
        fi
    fi
done
exit "$failed"
