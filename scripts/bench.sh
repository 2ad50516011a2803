#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release (build-bench/) and runs them:
#  1. item listing and multiget in-process against the scripted loopback server,
#     beside a plain QXmlStreamReader pass over the same bytes;
#  2. `quenor sync` end to end against throwaway Radicale and Xandikos servers
#     on 127.0.0.1, beside python-caldav and curl, each peer charged the write
#     floor; the chart goes to build-bench/e2e-chart.svg;
#  3. uploads of a two-way `quenor sync` (new events, then edits) beside
#     python-caldav saving the same events, on the same servers;
#  4. (only with --e2e-wan) two-way sync through a proxy that delays every
#     chunk by D = 0, 15 and 50 ms each way, on Radicale and Cyrus, beside a
#     python-caldav sync peer, vdirsyncer and curl's bare requests; an
#     account of 200 calendars; and the big accounts (2,000 and 20,000
#     items, 20 and 200 calendars) straight to Radicale. The chart goes to
#     build-bench/wan-chart.svg.
# Prints one table and writes build-bench/bench-results.json. Measures only: never fails on
# a figure, only when something could not run.
#
#   scripts/bench.sh [--quick] [--profile] [--e2e] [--e2e-upload] [--e2e-wan]
#     --quick       small sizes, one repetition (to try the script)
#     --profile     also run a 10,000-item multiget under callgrind
#     --e2e         the end-to-end sync part (2.)
#     --e2e-upload  the upload part (3.)
#     --e2e-wan     the network and big-account part (4.; about 30 minutes,
#                   with --quick a minute and a half, at D = 50 ms only)
# With none of the last three, parts 1 to 3 run.
# QUENOR_BENCH_BEFORE=PATH: another build of quenor (e.g. of an earlier
# commit) run beside this one in every end-to-end sync scenario, on the same
# server data, the two alternating which goes first.
# The end-to-end parts run pinned to the cores in QUENOR_BENCH_CPUS (default
# 8-11): the servers, the clients and the floor share them.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
profile=0
# Which parts run: in-process, end-to-end sync, uploads.
stages=""
for arg in "$@"; do
    case "$arg" in
    --quick) quick=1 ;;
    --profile) profile=1 ;;
    --e2e) stages+=" e2e" ;;
    --e2e-upload) stages+=" upload" ;;
    --e2e-wan) stages+=" wan" ;;
    *) echo "usage: $0 [--quick] [--profile] [--e2e] [--e2e-upload] [--e2e-wan]" >&2; exit 2 ;;
    esac
done
stages=${stages:-inprocess e2e upload}
runs() { [[ " $stages " == *" $1 "* ]]; }

# shellcheck source=install-deps.sh
source scripts/install-deps.sh
if [ "$profile" = 1 ]; then
    QUENOR_DEBIAN_PACKAGES+=(valgrind)
fi
quenor_install_deps --all

build=${QUENOR_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENOR_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" -j4 quenor-bench quenor quenor-write-floor

if [ "$quick" = 1 ]; then
    sizes=(--sizes 200,1000,5000 --repetitions 1)
    e2e=(--runs radicale:200,xandikos:200 --repetitions 1)
    upload=(--events 200 --edits 20 --repetitions 1)
    wan=(--delays 50 --items 50 --edits 5 --calendars 5 --scale-items 200 --scale-calendars 2,5)
else
    sizes=(--sizes 1000,10000,50000 --repetitions 5)
    e2e=(--runs radicale:1000,radicale:5000,xandikos:1000 --repetitions 3)
    upload=(--events 1000 --edits 100 --repetitions 3)
    # One repetition: the targets are ratios within one run.
    wan=(--delays 0,15,50 --items 1000 --calendars 200 --scale-items 2000,20000 --scale-calendars 20,200)
fi
label="quenor at $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD -- 2>/dev/null || echo ' + changes')"
# The mirrors go to a disk file system (the scripts check, and fall back to
# $HOME if the build tree is on tmpfs); the servers' storage to /dev/shm.
mkdir -p "$build/e2e-work"

if runs inprocess; then
    echo "== in-process listing and multiget" >&2
    "$build/bench/quenor-bench" "${sizes[@]}" --json "$build/bench-inprocess.json" >"$build/bench-inprocess.txt"
fi
if runs e2e; then
    before=()
    if [ -n "${QUENOR_BENCH_BEFORE:-}" ]; then
        before=(--quenor-before "$QUENOR_BENCH_BEFORE")
    fi
    echo "== end to end against Radicale and Xandikos" >&2
    taskset -c "${QUENOR_BENCH_CPUS:-8-11}" /usr/bin/python3 bench/e2e/sync_e2e.py \
        --quenor "$build/tools/quenor/quenor" --floor "$build/bench/quenor-write-floor" \
        --workdir "$build/e2e-work" --json "$build/bench-e2e.json" --chart "$build/e2e-chart.svg" \
        --label "$label" "${before[@]}" "${e2e[@]}" >"$build/bench-e2e.txt"
fi
if runs upload; then
    echo "== uploads against Radicale and Xandikos" >&2
    taskset -c "${QUENOR_BENCH_CPUS:-8-11}" /usr/bin/python3 bench/e2e/upload_e2e.py \
        --quenor "$build/tools/quenor/quenor" --workdir "$build/e2e-work" --json "$build/bench-upload.json" \
        --label "$label" "${upload[@]}" >"$build/bench-upload.txt"
fi
if runs wan; then
    /usr/bin/python3 bench/e2e/test_delayproxy.py >&2
    echo "== through a delaying proxy against Radicale and Cyrus, and big accounts (load average: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    taskset -c "${QUENOR_BENCH_CPUS:-8-11}" /usr/bin/python3 bench/e2e/wan_e2e.py \
        --quenor "$build/tools/quenor/quenor" --workdir "$build/e2e-work" --json "$build/bench-wan.json" \
        --chart "$build/wan-chart.svg" --label "$label" --scale "${wan[@]}" >"$build/bench-wan.txt"
    cat "$build/bench-wan.txt"
fi

if [ "$profile" = 1 ]; then
    echo "== callgrind: one 10,000-item multiget (the loopback server runs in the parent, outside the profile)" >&2
    for kind in fetch list; do
        "$build/bench/quenor-bench" --profile "$kind" --profile-count 10000 \
            --callgrind-out "$build/callgrind.$kind.out" >&2 || true
        callgrind_annotate "$build/callgrind.$kind.out" 2>/dev/null | head -40 >&2 || true
    done
fi

echo
report=()
runs inprocess && report+=("$build/bench-inprocess.json")
runs e2e && report+=(--e2e "$build/bench-e2e.json")
runs upload && report+=(--upload "$build/bench-upload.json")
if [ ${#report[@]} -gt 0 ]; then
    /usr/bin/python3 bench/report.py "${report[@]}" --out "$build/bench-results.json"
fi
