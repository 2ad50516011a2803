#!/usr/bin/env bash
# A first look at Quenor: installs what is missing (Debian 12), builds, starts
# a throwaway Radicale on 127.0.0.1, makes a calendar there and deletes it
# with the example program, then shows two failures the library reports.
#
#   bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh
quenor_install_deps

build=${QUENOR_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QUENOR_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "$(nproc)"
example="$build/examples/deletecollection/quenor-deletecollection"
export ORVEL_LOCALEDIR="$PWD/$build/locale"

work=$(mktemp -d)
radicale_pid=
cleanup() {
    if [ -n "$radicale_pid" ]; then
        kill "$radicale_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

base=$(bash scripts/start-radicale.sh "$work/radicale")
radicale_pid=$(cat "$work/radicale/radicale.pid")
with_credentials() { echo "${base/http:\/\//http://alice:$1@}$2"; }
calendar=$(with_credentials secret alice/demo/)

echo
echo "Radicale runs at $base (user alice)."
echo "Creating the calendar ${base}alice/demo/: HTTP $(python3 scripts/davstatus.py MKCALENDAR "$calendar")"
echo "It is there: PROPFIND answers HTTP $(python3 scripts/davstatus.py PROPFIND "$calendar")"

echo
echo "\$ quenor-deletecollection ${base}alice/demo/"
"$example" "$calendar"
echo "Afterwards PROPFIND answers HTTP $(python3 scripts/davstatus.py PROPFIND "$calendar")"

echo
echo "Deleting it once more:"
"$example" "$calendar" || true

echo
echo "A wrong password:"
python3 scripts/davstatus.py MKCALENDAR "$calendar" >/dev/null
"$example" "$(with_credentials wrong alice/demo/)" || true

echo
echo "With LANGUAGE=de, where a German catalog is installed:"
LANGUAGE=de "$example" "$(with_credentials wrong alice/demo/)" || true
