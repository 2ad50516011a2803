#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
# Installs the Debian 12 packages that building, the demo and the tests need;
# with --all also the tools of CI's other steps, the benchmarks and
# profiling. Run it, or source it and call quenor_install_deps [--all].
#
#   bash scripts/install-deps.sh [--all]
#
# One list for everything; add a package here rather than installing it
# elsewhere.
QUENOR_DEBIAN_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools zlib1g-dev libssl-dev
    libqt6sql6-sqlite  # the SQLite driver of the example quenor-sqlite-sync (Qt6Sql's CMake files are in qt6-base-dev)
    gettext
    # the DAV servers of the demo and the tests; TLS test certificates; the
    # mount namespace of the full-disk tests
    python3 radicale xandikos openssl util-linux
    # a third DAV server for the interoperability and tool tests; the tests
    # start their own instance, never the system-wide one (see below)
    cyrus-imapd cyrus-caldav sasl2-bin
    # the man page and completion checks; the mirror read by other vdir tools
    man-db zsh khal khard
)
# With --all: scripts/test.sh (CI) and scripts/bench.sh.
QUENOR_DEBIAN_EXTRA_PACKAGES=(
    # sanitizer build and fuzzing (clang, its runtimes, llvm-symbolizer); the
    # fuzzers' own network namespace
    clang libclang-rt-14-dev llvm iproute2
    # the API reference; the Debian packages and their check
    doxygen debhelper dpkg-dev fakeroot lintian
    python3-caldav curl time  # scripts/bench.sh: the peer, the wire lower bound, peak RSS
    vdirsyncer  # scripts/bench.sh --e2e-wan: the other two-way sync client
    heaptrack linux-perf strace  # profiling where the sync's memory and CPU go
    # the ABI check (abidw, abidiff), the packages' autopkgtest, the licence
    # metadata check
    abigail-tools autopkgtest reuse
)

quenor_install_deps() {
    local wanted=("${QUENOR_DEBIAN_PACKAGES[@]}")
    case "${1:-}" in
    "") ;;
    --all) wanted+=("${QUENOR_DEBIAN_EXTRA_PACKAGES[@]}") ;;
    *)
        echo "usage: install-deps.sh [--all]" >&2
        return 1
        ;;
    esac
    local missing=() package
    for package in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    # Packages such as cyrus-imapd would start their system-wide daemon,
    # listening on every address. A policy-rc.d that refuses (exit 101) keeps
    # all package scripts from starting services during this install; the
    # tests start their own instances on 127.0.0.1. A policy-rc.d that was
    # already there is put back afterwards.
    local policy=/usr/sbin/policy-rc.d saved="" status=0
    if [ -e "$policy" ] || [ -L "$policy" ]; then
        saved=$("${sudo[@]}" mktemp /usr/sbin/policy-rc.d.quenor-saved.XXXXXX)
        "${sudo[@]}" cp -a "$policy" "$saved"
    fi
    printf '#!/bin/sh\n# Written by quenor scripts/install-deps.sh while it installs.\nexit 101\n' |
        "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
        status=$?
    if [ -n "$saved" ]; then
        "${sudo[@]}" mv -f "$saved" "$policy"
    else
        "${sudo[@]}" rm -f "$policy"
    fi
    return "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    quenor_install_deps "$@"
fi
