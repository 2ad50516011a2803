#!/usr/bin/env bash
# Builds the Debian packages (libquenor6, libquenor-dev, quenor) from a copy of
# the tree with dpkg-buildpackage, which also runs the unit tests and checks
# the libraries' symbols against debian/libquenor6.symbols (any difference
# fails). Then lintian (no errors allowed), the packaged libraries' exports
# (scripts/check-abi.sh), the packaged tool once, and the autopkgtest
# (debian/tests, scripts/run-autopkgtest.sh).
#
#   bash scripts/build-debs.sh [OUTPUT_DIR]
#
# Without OUTPUT_DIR the packages are built in a temporary folder and
# removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=${1:-}

# The Debian version's upstream part is the project's version.
project_version=$(sed -n 's/^project(Quenor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
debian_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "${debian_version%%-*}" != "$project_version" ]; then
    echo "debian/changelog has $debian_version, CMakeLists.txt $project_version" >&2
    exit 1
fi

# The tracked and new files of the tree, without build folders.
src="$work/quenor-$project_version"
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard | grep -zv '^build' \
    | tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"

echo "== Debian packages: dpkg-buildpackage"
# Check level 4: a symbol that appears is an error too, as one that goes.
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" DPKG_GENSYMBOLS_CHECK_LEVEL=4 \
    dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) \
    || { tail -n 60 "$work/build.log"; exit 1; }
grep -E '^ *(100% tests passed|[0-9]+% tests passed, [0-9]+ tests failed)' "$work/build.log" \
    || { echo "the package build ran no unit tests" >&2; exit 1; }

for package in libquenor6 libquenor-dev quenor; do
    ls "$work/${package}_${debian_version}_"*.deb >/dev/null || { echo "no $package package" >&2; exit 1; }
done

echo "== Debian packages: lintian"
changes=$(ls "$work"/quenor_*.changes)
# Errors fail; warnings and notes are shown.
status=0
lintian --fail-on error --display-info "$changes" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || { echo "lintian found errors" >&2; exit 1; }

echo "== Debian packages: the packaged tool runs"
root="$work/root"
for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
bash scripts/check-abi.sh --exports "$root/usr/lib/$multiarch"
version=$(LD_LIBRARY_PATH="$root/usr/lib/$multiarch" "$root/usr/bin/quenor" --version)
[ "$version" = "quenor $project_version" ] || { echo "packaged tool says: $version" >&2; exit 1; }
for file in usr/share/man/man1/quenor.1.gz usr/share/bash-completion/completions/quenor \
    usr/share/zsh/vendor-completions/_quenor usr/include/Quenor/version.h usr/lib/"$multiarch"/pkgconfig/quenor.pc \
    usr/lib/"$multiarch"/cmake/Quenor/QuenorConfig.cmake usr/share/locale/de/LC_MESSAGES/libquenor6.mo; do
    [ -e "$root/$file" ] || { echo "not packaged: $file" >&2; exit 1; }
done

echo "== Debian packages: autopkgtest"
bash scripts/run-autopkgtest.sh "$work"/libquenor6_*.deb "$work"/libquenor-dev_*.deb >"$work/autopkgtest.log" 2>&1 \
    || { tail -n 60 "$work/autopkgtest.log"; exit 1; }
sed -n '/@@@@ summary/,$p' "$work/autopkgtest.log" | grep -E '^[^ ]+ +(PASS|FAIL|SKIP|FLAKY)'

if [ -n "$out" ]; then
    mkdir -p "$out"
    cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
fi
echo "== Debian packages: $(cd "$work" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"
