#!/usr/bin/env bash
# Runs the tool on each input the fuzzer once found (where the fuzzer
# itself is not built): each must end as a normal run does, with the
# result saved or one of the tool's messages, never killed by a signal.
#   regressions.sh TOOL INPUT...
set -euo pipefail
tool=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for input in "$@"; do
    name=$(basename "$input")
    cp "$input" "$work/$name"
    set +e
    out=$(cd "$work" && OPENCV_LOG_LEVEL=SILENT "$tool" "$name" 2>/dev/null)
    status=$?
    set -e
    last=${out##*$'\n'}
    case "$status:$last" in
        "0:generated image($name.tiltshift.jpg)." | "1:Error: cannot load image file." | \
            "1:Error: cannot process image file.")
            echo "$name: status $status, $last" ;;
        *)
            echo "$name: status $status, $last: not a normal end"
            failed=1 ;;
    esac
    rm -f "$work/$name" "$work/$name.tiltshift.jpg"
done
exit "$failed"
