#!/usr/bin/env bash
# Installs what building and testing bandfocus needs on Debian 12, as root.
# Does nothing when everything is already there.
set -euo pipefail

packages=(g++ make cmake pkg-config libjpeg62-turbo-dev libpng-dev libtiff-dev libgtest-dev libgmock-dev file parallel "$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: missing ${missing[*]}; run as root to install them" >&2
    exit 1
fi
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
