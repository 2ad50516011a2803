#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need.
# Run it, or source it and call quenor_install_deps.
#
# One list for everything; add a package here rather than installing it
# elsewhere.
QUENOR_DEBIAN_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools zlib1g-dev libssl-dev
    libqt6sql6-sqlite  # the SQLite driver of the example quenor-sqlite-sync (Qt6Sql's CMake files are in qt6-base-dev)
    gettext
    python3 radicale xandikos
    # sanitizer build and fuzzing (clang, its runtimes, llvm-symbolizer); TLS
    # test certificates; the fuzzers' own network namespace
    clang libclang-rt-14-dev llvm openssl iproute2 util-linux
    python3-caldav curl time  # scripts/bench.sh: the peer, the wire lower bound, peak RSS
    heaptrack linux-perf strace  # profiling where the sync's memory and CPU go
    # the API reference; the Debian packages and their check; the man page and
    # completion checks; the mirror read by other vdir tools in the tests
    doxygen debhelper dpkg-dev fakeroot lintian man-db zsh khal khard
)

quenor_install_deps() {
    local missing=() package
    for package in "${QUENOR_DEBIAN_PACKAGES[@]}"; do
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
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    quenor_install_deps
fi
