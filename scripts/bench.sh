#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them:
#  1. item listing and multiget in-process against the scripted loopback server,
#     beside a plain QXmlStreamReader pass over the same bytes;
#  2. `quenor sync` end to end against a throwaway Radicale on 127.0.0.1,
#     beside python-caldav and curl.
# Prints one table and writes build-bench/bench-results.json. Measures only: never fails on
# a figure, only when something could not run.
#
#   scripts/bench.sh [--quick] [--profile]
#     --quick    small sizes, one repetition (to try the script)
#     --profile  also run a 10,000-item multiget under callgrind
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
profile=0
for arg in "$@"; do
    case "$arg" in
    --quick) quick=1 ;;
    --profile) profile=1 ;;
    *) echo "usage: $0 [--quick] [--profile]" >&2; exit 2 ;;
    esac
done

# shellcheck source=install-deps.sh
source scripts/install-deps.sh
if [ "$profile" = 1 ]; then
    QUENOR_DEBIAN_PACKAGES+=(valgrind)
fi
quenor_install_deps

build=${QUENOR_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENOR_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" -j6 quenor-bench quenor

if [ "$quick" = 1 ]; then
    sizes=(--sizes 200,1000,5000 --repetitions 1)
    e2e=(--sizes 200 --repetitions 1)
else
    sizes=(--sizes 1000,10000,50000 --repetitions 5)
    e2e=(--sizes 1000,5000 --repetitions 3)
fi

echo "== in-process listing and multiget" >&2
"$build/bench/quenor-bench" "${sizes[@]}" --json "$build/bench-inprocess.json" >"$build/bench-inprocess.txt"
echo "== end to end against Radicale" >&2
/usr/bin/python3 bench/e2e/radicale_e2e.py --quenor "$build/tools/quenor/quenor" \
    --json "$build/bench-e2e.json" "${e2e[@]}"

if [ "$profile" = 1 ]; then
    echo "== callgrind: one 10,000-item multiget (the loopback server runs in the parent, outside the profile)" >&2
    for kind in fetch list; do
        "$build/bench/quenor-bench" --profile "$kind" --profile-count 10000 \
            --callgrind-out "$build/callgrind.$kind.out" >&2 || true
        callgrind_annotate "$build/callgrind.$kind.out" 2>/dev/null | head -40 >&2 || true
    done
fi

echo
/usr/bin/python3 bench/report.py "$build/bench-inprocess.json" "$build/bench-e2e.json" --out "$build/bench-results.json"
