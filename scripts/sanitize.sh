#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
# Second build of the whole tree with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (clang), then the test suite on it. Any report
# aborts the test it happens in, so the run fails.
#
# The same build carries the libFuzzer targets (fuzz/), which scripts/fuzz.sh
# reuses.
#
# Environment:
#   QUENOR_SANITIZE_BUILD   build folder (default build-sanitize)
#   QUENOR_JOBS             parallel build and test jobs (default: all cores)
#   QUENOR_SANITIZE_SKIP    ctest label regex left out (default: none)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QUENOR_SANITIZE_BUILD:-build-sanitize}
[[ $build == /* ]] || build=$root/$build
jobs=${QUENOR_JOBS:-$(nproc)}
skip=${QUENOR_SANITIZE_SKIP:-}

echo "== sanitizer build (ASan + LSan + UBSan) in $build"
fuzz=OFF
if [[ -f fuzz/CMakeLists.txt ]]; then
    fuzz=ON
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DQUENOR_SANITIZE=ON -DQUENOR_FUZZ="$fuzz" >/dev/null
ninja -C "$build" -j"$jobs"

# A build without instrumentation would pass silently: make sure it is there.
if [[ $(nm -D "$build/library/libQuenor.so" | grep -c __asan_) -eq 0 ]]; then
    echo "sanitize.sh: libQuenor.so carries no AddressSanitizer instrumentation" >&2
    exit 1
fi

source "$root/scripts/sanitizer-env.sh"

echo "== tests under the sanitizers"
args=(--test-dir "$build" -j"$jobs" --output-on-failure --timeout 600)
if [[ -n "$skip" ]]; then
    args+=(-LE "$skip")
fi
ctest "${args[@]}"
