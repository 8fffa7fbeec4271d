#!/usr/bin/env bash
# Fetches pinned source packages of Debian 12 through `apt-get source`,
# whatever release this machine runs, for the recipes that build libraries
# of their own (lean-opencv.sh, web-libraries.sh). The machine's apt state
# is left alone: the deb-src list (bookworm's main on each Debian archive the
# machine already uses, its index checked against Debian's archive
# keyring), the package lists and apt's caches are private to STATE.
#
#   bash scripts/debian-sources.sh STATE DEST NAME=VERSION...
#
# Unpacks each source, Debian's patches applied, into DEST/NAME. Exits 2
# when the archive cannot give them (none among the machine's apt sources,
# bookworm's index out of reach, or a pinned version gone from it), 1 on any
# other failure. Needs root (apt-get source downloads as _apt).
set -euo pipefail
cd "$(dirname "$0")/.."
state=${1:?debian-sources: STATE folder needed}
dest=${2:?debian-sources: DEST folder needed}
shift 2
[ $# -gt 0 ] || {
    echo "usage: scripts/debian-sources.sh STATE DEST NAME=VERSION..." >&2
    exit 1
}
say() { echo "debian-sources: $*" >&2; }
unavailable() {
    say "$*"
    exit 2
}

rm -rf "$state"
mkdir -p "$state/parts" "$state/lists/partial" "$state/cache/archives/partial" "$dest"
bash scripts/debian-archive.sh |
    sed 's|^|deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] |; s|$| bookworm main|' \
    >"$state/sources.list"
[ -s "$state/sources.list" ] || unavailable "no Debian archive among this machine's apt sources"
# Only that list (the parts folder stays empty), and retries, so that a
# passing network fault is not taken for a source being gone.
apt=(apt-get -q -o Dir::Etc::SourceList="$state/sources.list"
    -o Dir::Etc::SourceParts="$state/parts" -o Dir::State::Lists="$state/lists"
    -o Dir::Cache="$state/cache" -o Acquire::Retries=5)
say "fetching Debian 12's sources: $*"
"${apt[@]}" update >&2 || unavailable "cannot read bookworm's source index"
# apt downloads as the unprivileged _apt user, into a folder it may write.
download=$(mktemp -d /tmp/debian-sources.XXXXXX)
trap 'rm -rf "$download"' EXIT
id _apt >/dev/null 2>&1 && chown _apt "$download"
# apt-get source checks the files against the signed Sources index and
# unpacks them with Debian's patches applied.
(cd "$download" && "${apt[@]}" source --only-source "$@" >&2) ||
    unavailable "cannot fetch $* (a pinned release replaced?)"
for entry in "$@"; do
    name=${entry%%=*}
    version=${entry#*=}
    version=${version#*:} # no epoch in the folder's name
    rm -rf "${dest:?}/$name"
    mv "$download/$name-${version%-*}" "$dest/$name"
done
rm -rf "$state"
