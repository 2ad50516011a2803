#!/usr/bin/env bash
# Installs what is missing (Debian 12), configures, builds, checks that an
# outside project builds against the installed package, and runs every test.
#
#   bash scripts/test.sh
#
# QUENOR_BUILD_DIR  build folder (default: build)
# QUENOR_BUILD_TYPE CMake build type (default: RelWithDebInfo)
# QUENOR_JOBS       parallel build and test jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh
quenor_install_deps --all

build=${QUENOR_BUILD_DIR:-build}
jobs=${QUENOR_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QUENOR_BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$build" -j "$jobs"

bash scripts/check-install.sh "$build"

# The ABI: the libraries export the public classes only, as
# debian/libquenor6.symbols lists them, and abidiff finds no change from abi/
# (scripts/check-abi.sh). A Debug build without tests must export the same.
bash scripts/check-abi.sh "$build"
cmake -S . -B "$build-abi" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF -DQUENOR_EXAMPLES=OFF >/dev/null
cmake --build "$build-abi" -j "$jobs" --target Quenor
bash scripts/check-abi.sh --exports "$build-abi"

# The API reference (fails on any Doxygen warning) and the Debian packages
# (a build of its own with the unit tests, without examples; the symbols file,
# lintian without errors, the autopkgtest).
cmake --build "$build" --target docs
bash scripts/build-debs.sh

# ---- robustness: the whole tree again under AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer with its tests, then a short run of every
# fuzz target (scripts/sanitize.sh, scripts/fuzz.sh).
QUENOR_JOBS=$jobs bash scripts/sanitize.sh
QUENOR_JOBS=$jobs bash scripts/fuzz.sh --short
# ---- end of robustness

# Last, so that its summary closes the output.
ctest --test-dir "$build" -j "$jobs" --output-on-failure
