#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
# Runs the libFuzzer targets (fuzz/fuzz_*.cpp) of the sanitizer build.
#
#   scripts/fuzz.sh                 every target for QUENOR_FUZZ_SECONDS (default 600) each
#   scripts/fuzz.sh --short         about a minute for all targets together (CI)
#   scripts/fuzz.sh [--short] NAME  only the target fuzz_NAME
#
# Each run first replays the seed corpus fuzz/corpus/<name>/ (which also holds
# the inputs that once found a fault), then mutates it. New inputs go to a
# work folder in the build tree, never into the repository; a crash leaves
# its input in $build/fuzz-artifacts/. The targets run in a network namespace
# of their own with nothing but loopback: hrefs and Location headers of the
# inputs name arbitrary hosts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QUENOR_SANITIZE_BUILD:-build-sanitize}
[[ $build == /* ]] || build=$root/$build
jobs=${QUENOR_JOBS:-$(nproc)}

short=0
only=()
for arg in "$@"; do
    case $arg in
    --short) short=1 ;;
    -*) echo "fuzz.sh: unknown option $arg" >&2; exit 2 ;;
    *) only+=("$arg") ;;
    esac
done

if [[ ! -f "$build/build.ninja" ]] || ! grep -q 'QUENOR_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_COMPILER=clang++ -DQUENOR_SANITIZE=ON -DQUENOR_FUZZ=ON >/dev/null
fi

names=()
if ((${#only[@]})); then
    names=("${only[@]}")
else
    for source in fuzz/fuzz_*.cpp; do
        name=$(basename "$source" .cpp)
        names+=("${name#fuzz_}")
    done
fi
targets=()
for name in "${names[@]}"; do
    targets+=("fuzz_$name")
done
ninja -C "$build" -j"$jobs" "${targets[@]}"

if ((short)); then
    seconds=$((60 / ${#names[@]}))
    ((seconds >= 3)) || seconds=3
else
    seconds=${QUENOR_FUZZ_SECONDS:-600}
fi

source "$root/scripts/sanitizer-env.sh"

# Nothing but loopback: a namespace of our own when we may make one.
isolate=()
if unshare -n true 2>/dev/null; then
    isolate=(unshare -n sh -c 'ip link set lo up && exec "$@"' isolated)
elif unshare -rn true 2>/dev/null; then
    isolate=(unshare -rn sh -c 'ip link set lo up && exec "$@"' isolated)
else
    echo "fuzz.sh: cannot create a network namespace (needs root or user namespaces)" >&2
    exit 1
fi

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
failed=()
for name in "${names[@]}"; do
    corpus="$root/fuzz/corpus/$name"
    work="$build/fuzz-work/$name"
    mkdir -p "$work"
    if ((short)); then
        # A fresh work folder each CI run: the time goes to the seeds and their mutations.
        rm -rf "$work"
        mkdir -p "$work"
    fi
    echo "== fuzz_$name for ${seconds}s"
    if ! "${isolate[@]}" "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 \
        -rss_limit_mb=3072 -max_len=16384 -print_final_stats=1 -artifact_prefix="$artifacts/${name}-" \
        "$work" "$corpus" 2>"$build/fuzz-$name.log"; then
        tail -n 60 "$build/fuzz-$name.log" >&2
        failed+=("$name")
    else
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$build/fuzz-$name.log" || true
    fi
done
if ((${#failed[@]})); then
    echo "fuzz.sh: fault found by: ${failed[*]} (inputs in $artifacts)" >&2
    exit 1
fi
echo "fuzz.sh: ${#names[@]} targets ran without a fault"
