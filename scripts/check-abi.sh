#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
#
# Checks the ABI of libQuenor.so.6 and libOrvel.so.6, the two libraries of the
# libquenor6 package.
#
#   bash scripts/check-abi.sh BUILD_DIR            exports and ABI of a build
#   bash scripts/check-abi.sh --exports DIR...     exports only: build folders, or
#                                                  folders holding the libraries
#   bash scripts/check-abi.sh --update BUILD_DIR   accepts BUILD_DIR's ABI
#
# Exports: what `nm -D --defined-only` lists must be exactly the symbols of
# debian/libquenor6.symbols, whatever the build (Debug or not, with tests or
# without), and each must belong to a class or function that a public header
# exports.
# ABI: abidiff compares the build with the dumps in abi/ and fails on any
# change, even an added function; a change on purpose is accepted with
# --update from a RelWithDebInfo build (it needs the debug information), which
# rewrites abi/*.abi and debian/libquenor6.symbols; commit both. New symbols
# take the version of debian/changelog, existing ones keep theirs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=check
case ${1:-} in
--exports) mode=exports; shift ;;
--update) mode=update; shift ;;
-*) echo "check-abi.sh: unknown option $1" >&2; exit 2 ;;
esac
[ $# -ge 1 ] || { echo "usage: check-abi.sh [--exports|--update] DIR..." >&2; exit 2; }

symbols_file=debian/libquenor6.symbols
suppressions=abi/abidiff.supp
libraries=(libQuenor.so.6 libOrvel.so.6)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The library NAME in DIR: a build folder keeps it in library/ or platform/.
library_in() {
    local dir=$1 name=$2 candidate
    for candidate in "$dir/$name" "$dir/library/$name" "$dir/platform/$name"; do
        if [ -e "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    echo "check-abi.sh: no $name in $dir" >&2
    return 1
}

headers_of() {
    case $1 in
    libQuenor.so.6) echo include/Quenor/*.h cmake/version.h.in ;;
    libOrvel.so.6) echo platform/include/Orvel/*.h ;;
    esac
}

exported() {
    nm -D --defined-only -P "$1" | awk '{ sub(/@.*/, "", $1); print $1 }' | LC_ALL=C sort -u
}

# The symbols that debian/libquenor6.symbols lists for library NAME.
expected() {
    awk -v lib="$1" '
        /^[^ #|*]/ { current = $1; next }
        current == lib && /^ / { sub(/^ /, ""); sub(/@.*/, "", $1); print $1 }
    ' "$root/$symbols_file" | LC_ALL=C sort -u
}

check_exports() {
    local dir=$1 name lib before status=0
    for name in "${libraries[@]}"; do
        lib=$(library_in "$dir" "$name") || return 1
        before=$status
        exported "$lib" >"$work/exported"
        # shellcheck disable=SC2046
        if ! c++filt <"$work/exported" | python3 scripts/public-symbols.py $(headers_of "$name") >"$work/stray"; then
            echo "$lib exports symbols outside the public classes:" >&2
            sed 's/^/  /' "$work/stray" >&2
            status=1
        fi
        expected "$name" >"$work/expected"
        if ! diff -u --label "$symbols_file ($name)" --label "$lib" "$work/expected" "$work/exported" \
            >"$work/diff"; then
            echo "$lib does not export what $symbols_file lists ('+': exported only, '-': listed only):" >&2
            grep '^[-+][^-+]' "$work/diff" | while read -r line; do
                echo "  ${line:0:1} $(c++filt "${line:1}") [${line:1}]"
            done >&2
            status=1
        fi
        if [ "$status" -eq "$before" ]; then
            echo "== exports: $lib: $(wc -l <"$work/exported") symbols, all public and listed"
        fi
    done
    if [ "$status" -ne 0 ]; then
        echo "check-abi.sh: on purpose? bash scripts/check-abi.sh --update BUILD_DIR, then commit" \
            "$symbols_file and abi/" >&2
    fi
    return "$status"
}

dump_abi() {
    # Without DWARF abidw sees symbols only, and every type would look changed.
    if ! readelf -S "$1" | grep -q '\.debug_info'; then
        echo "check-abi.sh: $1 has no debug information: use a RelWithDebInfo or Debug build" >&2
        return 1
    fi
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-undefined-syms --type-id-style hash \
        --suppressions "$suppressions" --out-file "$2" "$1"
}

check_abi() {
    local build=$1 name lib rc status=0
    for name in "${libraries[@]}"; do
        lib=$(library_in "$build" "$name") || return 1
        dump_abi "$lib" "$work/$name.abi" || return 1
        # Both dumps already leave out the suppressed types.
        rc=0
        abidiff "abi/$name.abi" "$work/$name.abi" >"$work/abidiff" 2>&1 || rc=$?
        if [ "$rc" -eq 0 ]; then
            echo "== ABI: $lib: as in abi/$name.abi"
        elif [ $((rc & 3)) -ne 0 ] || [ "$rc" -gt 15 ]; then
            echo "$lib: abidiff could not compare with abi/$name.abi (exit status $rc):" >&2
            cat "$work/abidiff" >&2
            return 1
        else
            echo "$lib: the ABI differs from abi/$name.abi:" >&2
            cat "$work/abidiff" >&2
            status=1
        fi
    done
    if [ "$status" -ne 0 ]; then
        echo "check-abi.sh: on purpose? bash scripts/check-abi.sh --update BUILD_DIR, then commit" \
            "abi/ and $symbols_file (an incompatible change also needs a new soname)" >&2
    fi
    return "$status"
}

update() {
    local build=$1 name lib version args=()
    version=$(dpkg-parsechangelog -l debian/changelog -S Version)
    for name in "${libraries[@]}"; do
        lib=$(library_in "$build" "$name") || return 1
        dump_abi "$lib" "$work/$name.abi" || exit 1
        args+=("-e$lib")
    done
    # Starting from the current file keeps the versions of the symbols it has.
    if [ -e "$symbols_file" ]; then
        args+=("-I$symbols_file")
    fi
    dpkg-gensymbols -q -plibquenor6 -v"$version" "${args[@]}" -O"$work/symbols" >/dev/null
    cp "$work/symbols" "$symbols_file"
    mkdir -p abi
    for name in "${libraries[@]}"; do
        cp "$work/$name.abi" "abi/$name.abi"
    done
    echo "== updated $symbols_file and abi/ from $build; commit them"
}

case $mode in
exports)
    status=0
    for dir in "$@"; do
        check_exports "$dir" || status=1
    done
    exit "$status"
    ;;
check)
    status=0
    check_exports "$1" || status=1
    check_abi "$1" || status=1
    exit "$status"
    ;;
update)
    update "$1"
    check_exports "$1"
    ;;
esac
