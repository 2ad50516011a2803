#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
#
# Runs the packages' autopkgtest (debian/tests) against built packages, with
# autopkgtest's null runner inside a throwaway root: an overlay over / in a
# mount namespace of its own, so that installing the packages there leaves
# this machine as it was. apt sees only the given packages; the tests' other
# dependencies must be installed already (scripts/install-deps.sh), so the
# run needs no network.
#
#   bash scripts/run-autopkgtest.sh DEB...     (as root)
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -ge 1 ] || { echo "usage: run-autopkgtest.sh DEB..." >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
    echo "run-autopkgtest.sh: needs root (a mount namespace, an overlay, chroot)" >&2
    exit 1
fi
debs=()
for deb in "$@"; do
    debs+=("$(realpath "$deb")")
done

base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

# shellcheck disable=SC2016
unshare --mount --propagation private -- bash -euo pipefail -c '
    base=$1 source=$2
    shift 2
    mount -t tmpfs -o size=4g quenor-autopkgtest "$base"
    mkdir "$base/upper" "$base/work" "$base/root"
    mount -t overlay quenor-autopkgtest -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
    root=$base/root
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t tmpfs tmpfs "$root/tmp"
    # Only the packages under test: no archive, no network.
    rm -rf "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d"
    mkdir -p "$root/etc/apt/sources.list.d" "$root/tmp/in/debs" "$root/tmp/in/source"
    cp "$@" "$root/tmp/in/debs/"
    cp -r "$source/debian" "$root/tmp/in/source/"
    chroot "$root" sh -c "autopkgtest /tmp/in/debs/*.deb /tmp/in/source -- null"
' _ "$base" "$PWD" "${debs[@]}"
