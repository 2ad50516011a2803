#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
# Regenerates po/libquenor6.pot from the sources and merges it into every
# po/<lang>.po (new messages arrive untranslated, or fuzzy when similar).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
find platform library tools -name '*.cpp' -o -name '*.h' | LC_ALL=C sort > /tmp/quenor-pot-files.$$
xgettext --from-code=UTF-8 -C --keyword= --keyword=orvelI18nd:2 --keyword=orvelI18ndp:2,3 \
    --package-name=libquenor6 --msgid-bugs-address= --add-comments=i18n: \
    --files-from=/tmp/quenor-pot-files.$$ --output=po/libquenor6.pot
rm -f /tmp/quenor-pot-files.$$
for po in po/*.po; do
    [ -e "$po" ] || continue
    msgmerge --quiet --update --backup=none "$po" po/libquenor6.pot
done
