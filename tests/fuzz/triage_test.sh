#!/usr/bin/env bash
# triage.sh on reports of each kind: a stand-in fuzzer prints the report
# its input holds, a stand-in tool ends as told. Our frames fail the triage,
# a library's are kept, and a library the tool reads through a child must
# not kill the tool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The stand-ins expand their own arguments.
# shellcheck disable=SC2016
printf '#!/bin/sh\ncat "$1"; exit 1\n' >"$work/fuzzer"
printf '#!/bin/sh\necho banner; echo "Error: cannot load image file."; exit 1\n' >"$work/survives"
printf '#!/bin/sh\necho banner; kill -SEGV $$\n' >"$work/dies"
chmod +x "$work/fuzzer" "$work/survives" "$work/dies"

binary='(/build-fuzz/decode_fuzzer+0x5c8a1) (BuildId: 1)'
frame() { echo "    #$1 0x7f0000000$1 in $2"; }
# A report: its first line, then its frames.
report() {
    local first=$1
    shift
    echo "==1==ERROR: $first"
    local n=0 line
    for line in "$@"; do
        frame "$n" "$line"
        n=$((n + 1))
    done
}
# Ours, though named like a runtime function and called from libheif.
report 'AddressSanitizer: heap-buffer-overflow' "__interceptor_memcpy $binary" \
    'freeRows(unsigned char*) codec/heif_source.cpp:12:3' \
    '(/lib/x86_64-linux-gnu/libheif.so.1+0x4c06a) (BuildId: 2)' >"$work/ours"
report 'AddressSanitizer: stack-overflow' \
    '(/lib/x86_64-linux-gnu/libheif.so.1+0x4c06a) (BuildId: 2)' >"$work/libheif"
report 'libFuzzer: deadly signal' "__sanitizer_print_stack_trace $binary" \
    "fuzzer::PrintStackTrace() $binary" 'raise signal/../sysdeps/posix/raise.c:26:13' \
    '__assert_fail assert/./assert/assert.c:103:3' \
    '(/lib/x86_64-linux-gnu/libde265.so.0+0x1234) (BuildId: 3)' >"$work/libde265"
report 'LeakSanitizer: detected memory leaks' "__interceptor_malloc $binary" \
    '(/lib/x86_64-linux-gnu/libpng16.so.16+0x99) (BuildId: 4)' >"$work/libpng"
# Without a symbolizer the sanitizers' frames cannot be told from ours.
printf '==1==ERROR: AddressSanitizer: SEGV\n    #0 0x55 %s\n' "$binary" >"$work/unnamed"

failed=0
check() {  # INPUT TOOL STATUS KEPT
    local status=0
    bash "$here/triage.sh" "$work/fuzzer" "$work/$2" "$work/kept" "$work/$1" >"$work/log" 2>&1 ||
        status=$?
    local kept=no
    [ ! -e "$work/kept/$1" ] || kept=yes
    if [ "$status" -ne "$3" ] || [ "$kept" != "$4" ]; then
        echo "FAILED: $1 with $2: status $status (wanted $3), kept $kept (wanted $4)"
        cat "$work/log"
        failed=1
    else
        echo "$1 with $2: status $status, kept $kept"
    fi
    rm -rf "$work/kept"
}
check ours survives 1 no
check unnamed survives 1 no
check libheif survives 0 yes
check libheif dies 1 yes
check libde265 survives 0 yes
check libpng dies 0 yes
exit "$failed"
