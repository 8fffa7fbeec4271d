# shellcheck shell=bash
# A brand-new Debian in a chroot, for check-fresh.sh and check-arch.sh
# (sourced, after `cd` to the checkout): a minbase system made by
# debootstrap from this machine's Debian archive, with /proc, /sys and /dev
# and a clone of the current commit in a folder only root can enter.
#
#   me=NAME; . scripts/chroot.sh     NAME prefixes the messages
#   new_debian SUITE                 sets root; removed, unmounted, at exit
#   in_chroot COMMAND [ROOT]         runs COMMAND in bash there, as root
#
# Exits 77, with one line saying why, where it cannot run: not root, no
# debootstrap, no Debian archive among the machine's apt sources, or the
# archive out of reach.

me=${me:?set me before sourcing chroot.sh}
cannot() {
    echo "$me: cannot run: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || cannot "not root"
command -v debootstrap >/dev/null || cannot "no debootstrap (apt-get install debootstrap)"
mirror=$(bash scripts/debian-archive.sh | head -n 1)
[ -n "$mirror" ] || cannot "no Debian archive among this machine's apt sources"
commit=$(git rev-parse HEAD)

mounted=()
roots=()
remove_chroots() {
    local mount
    for mount in "${mounted[@]}"; do
        umount -R "$mount" 2>/dev/null || umount -R -l "$mount" || true
    done
    for dir in "${roots[@]}"; do
        # Never remove what is still mounted in there (the machine's /dev).
        if grep -qF " $dir/" /proc/self/mounts; then
            echo "$me: $dir still has mounts; left in place" >&2
        else
            rm -rf --one-file-system "$dir"
        fi
    done
}
trap remove_chroots EXIT

# new_debian SUITE: the system in $root, the clone in
# $root/root/check/bandfocus; $root.pristine, when asked for by
# keep_pristine=true, an untouched copy of the system without mounts.
new_debian() {
    # On disk rather than in a tmpfs /tmp: the chroot holds a whole build.
    root=$(mktemp -d "/var/tmp/$me.XXXXXX")
    roots+=("$root")
    # The system's own users (apt's _apt, the tests' nobody) enter its root.
    chmod 755 "$root"
    echo "== debootstrap --variant=minbase $1 from $mirror"
    local started
    started=$(date +%s)
    if ! debootstrap --variant=minbase "$1" "$root" "$mirror" >"$root.log" 2>&1; then
        tail -n 5 "$root.log"
        rm -f "$root.log"
        cannot "debootstrap of $1 from $mirror failed (the archive out of reach?)"
    fi
    rm -f "$root.log"
    echo "debootstrap: $(($(date +%s) - started)) s"
    if ${keep_pristine:-false}; then
        roots+=("$root.pristine")
        cp -a "$root" "$root.pristine"
    fi
    mount_proc "$root"
    local fs
    for fs in sys dev; do
        mount --rbind "/$fs" "$root/$fs" || cannot "cannot bind /$fs into the chroot"
        mounted+=("$root/$fs")
        mount --make-rslave "$root/$fs"
    done
    mkdir -m 700 "$root/root/check"
    git clone -q --no-hardlinks "$PWD" "$root/root/check/bandfocus"
    git -C "$root/root/check/bandfocus" checkout -q "$commit"
}

# mount_proc ROOT: /proc there, the machine's name servers, and the
# certificate authorities it trusts (those node is told of, or the
# system's), for npm to reach its registry the way this machine does.
mount_proc() {
    mount -t proc proc "$1/proc" || cannot "cannot mount /proc in the chroot"
    mounted+=("$1/proc")
    cp /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null || true
    local authorities=${NODE_EXTRA_CA_CERTS:-/etc/ssl/certs/ca-certificates.crt}
    if [ -r "$authorities" ]; then
        mkdir -p "$1/etc/ssl"
        cp "$authorities" "$1/etc/ssl/machine-authorities.crt"
    fi
}

in_chroot() {
    local authorities=()
    if [ -f "${2:-$root}/etc/ssl/machine-authorities.crt" ]; then
        authorities=(NODE_EXTRA_CA_CERTS=/etc/ssl/machine-authorities.crt)
    fi
    chroot "${2:-$root}" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb "${authorities[@]}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "$1"
}
