#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and uses it as an outside
# project would: with CMake (find_package(Quenor 6)) and with pkg-config. The
# programs built both ways then delete a calendar each on a throwaway Radicale.
#
#   bash scripts/check-install.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: check-install.sh BUILD_DIR}
work=$(mktemp -d)
radicale_pid=
cleanup() {
    if [ -n "$radicale_pid" ]; then
        kill "$radicale_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

echo "== install check: the installed quenor finds its libraries by itself"
# The RPATH is relative to the binary, so the prefix may be anywhere.
env -u LD_LIBRARY_PATH "$prefix/bin/quenor" --help >"$work/quenor-help.log" \
    || { echo "installed quenor --help failed"; cat "$work/quenor-help.log"; exit 1; }
grep -q -- "--max-size" "$work/quenor-help.log" || { echo "installed quenor --help: unexpected text"; exit 1; }

echo "== install check: the installed libraries export their public API only"
bash scripts/check-abi.sh --exports "$(dirname "$(find "$prefix" -name libQuenor.so.6 | head -n 1)")"

echo "== install check: CMake consumer"
cmake -S tests/install -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/consumer-configure.log" || { cat "$work/consumer-configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/consumer-build.log" || { cat "$work/consumer-build.log"; exit 1; }

echo "== install check: pkg-config consumer"
pc_dir=$(dirname "$(find "$prefix" -name quenor.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs quenor)
libdir=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir quenor)
# moc is not involved: the example declares no QObject of its own.
g++ -std=c++17 -fPIC examples/deletecollection/main.cpp $flags -o "$work/consumer-pc"
echo "== install check: the installed version header and library agree with the project"
cat >"$work/version.cpp" <<'CPP'
#include <Quenor/version.h>
#include <cstdio>
int main()
{
    std::printf("%s %s\n", QUENOR_VERSION_STRING, qPrintable(Quenor::versionString()));
    return QUENOR_VERSION >= QT_VERSION_CHECK(6, 0, 0) ? 0 : 1;
}
CPP
g++ -std=c++17 -fPIC "$work/version.cpp" $flags -o "$work/version"
project_version=$(sed -n 's/^project(Quenor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
versions=$(LD_LIBRARY_PATH="$libdir" "$work/version")
[ "$versions" = "$project_version $project_version" ] || { echo "version: $versions, project: $project_version"; exit 1; }
echo "== install check: both consumers delete a calendar on Radicale"
base=$(bash scripts/start-radicale.sh "$work/radicale")
radicale_pid=$(cat "$work/radicale/radicale.pid")
expect_status() {
    local got
    got=$(python3 scripts/davstatus.py "$1" "$2")
    if [ "$got" != "$3" ]; then
        echo "$1 answered $got, expected $3"
        exit 1
    fi
}
delete_with() {
    local calendar="${base/http:\/\//http://alice:secret@}alice/$1/"
    shift
    expect_status MKCALENDAR "$calendar" 201
    expect_status PROPFIND "$calendar" 207
    "$@" "$calendar"
    expect_status PROPFIND "$calendar" 404
}
delete_with cmake-consumer "$work/consumer/quenor-consumer"
delete_with pkg-config-consumer env LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
echo "== install check passed"
