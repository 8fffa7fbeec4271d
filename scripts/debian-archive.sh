#!/usr/bin/env bash
# Prints, one per line, the Debian archives this machine's apt already uses:
# the URI of every entry for a release itself (not its -updates, -security
# or -backports) that Debian's archive keyring signs or that names no key.
# The recipes that fetch from Debian take their mirror from here, so that
# the machine's own mirror or proxy serves them and no host is named in the
# repository. Prints nothing where there is none.
set -euo pipefail
shopt -s nullglob
lists=()
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ ! -f "$list" ] || lists+=("$list")
done
awk '
    function take(uri, suites, key) {
        if (key != "" && key !~ /debian-archive-keyring/) return
        if (suites !~ /(^|[ \t])[a-z]+([ \t]|$)/) return
        sub(/\/+$/, "", uri)
        if (!(uri in seen)) print uri
        seen[uri] = 1
    }
    function flush(  count, u, uris) {
        if (field["types"] ~ /(^|[ \t])deb([ \t]|$)/ && tolower(field["enabled"]) != "no") {
            count = split(field["uris"], uris, /[ \t]+/)
            for (u = 1; u <= count; u++) take(uris[u], field["suites"], field["signed-by"])
        }
        delete field
    }
    # One-line lists: deb [options] uri suite components.
    FILENAME ~ /\.list$/ {
        sub(/#.*/, "")
        if ($1 != "deb") next
        key = ""
        i = 2
        if ($2 ~ /^\[/) {
            for (; i <= NF; i++) {
                if ($i ~ /^\[?signed-by=/) {
                    key = $i
                    sub(/^\[?signed-by=/, "", key)
                    sub(/\]$/, "", key)
                }
                if ($i ~ /\]$/) break
            }
            i++
        }
        take($i, $(i + 1), key)
        next
    }
    # deb822 .sources: stanzas of fields, one file after another.
    FNR == 1 { flush() }
    /^[ \t]*$/ { flush(); next }
    /^#/ || /^[ \t]/ { next }
    {
        name = tolower($1)
        sub(/:$/, "", name)
        value = $0
        sub(/^[^:]*:[ \t]*/, "", value)
        field[name] = value
    }
    END { flush() }
' /dev/null "${lists[@]}"
