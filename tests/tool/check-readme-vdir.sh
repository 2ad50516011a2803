#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
#
# The README's khal and khard configuration, as written there, against a
# mirror the demo made: khal lists the demo's events and only its calendar,
# khard its contacts. The demo itself checks what it shows against what it
# wrote. Also the README's account file and, where systemd-analyze is
# there, its systemd units.
#
#   bash tests/tool/check-readme-vdir.sh QUENOR_BINARY SOURCE_DIR
set -euo pipefail
tool=$(realpath "$1")
source_dir=$2
readme=$source_dir/README.md

for program in khal khard radicale; do
    if ! command -v "$program" >/dev/null; then
        [ "${CI:-}" = true ] && { echo "FAIL: $program is needed in CI"; exit 1; }
        echo "skipped: $program is not installed"
        exit 77
    fi
done

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# The mirror where the README puts it: ~/dav.
if ! QUENOR_DEMO_TOOL=$tool QUENOR_DEMO_KEEP=$home/dav bash "$source_dir/scripts/demo.sh" >"$home/demo.log" 2>&1; then
    tail -n 30 "$home/demo.log"
    echo "FAIL: the demo failed"
    exit 1
fi

# The first code block after the line of the README that names `file`.
block_after() {
    awk -v file="$1" '
        index($0, file) && !seen { seen = 1; next }
        seen && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }
    ' "$readme"
}
mkdir -p "$home/.config/khal" "$home/.config/khard"
block_after '`~/.config/khal/config`' >"$home/.config/khal/config"
block_after '`~/.config/khard/khard.conf`' >"$home/.config/khard/khard.conf"
grep -q '^\[calendars\]' "$home/.config/khal/config" || fail "no khal configuration in the README"
grep -q '^\[addressbooks\]' "$home/.config/khard/khard.conf" || fail "no khard configuration in the README"

in_home() {
    env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" TZ=UTC LC_ALL=C.UTF-8 "$@" </dev/null
}

# khal's default date format in the C locale: MM/DD/YY.
events=$(in_home khal list 01/01/25 02/01/25 2>&1) || fail "khal list: $events"
for summary in "Team meeting" "Dentist (moved; bring the X-ray, the referral)" "Release party" \
    "Made in the mirror"; do
    grep -qF -- "$summary" <<<"$events" || fail "khal list shows no '$summary':
$events"
done
calendars=$(in_home khal printcalendars 2>&1) || fail "khal printcalendars: $calendars"
[ "$(wc -l <<<"$calendars")" -eq 1 ] || fail "khal lists more than the calendar:
$calendars"

contacts=$(in_home khard list 2>&1) || fail "khard list: $contacts"
for name in "Ada Lovelace" "Alan Turing"; do
    grep -qF -- "$name" <<<"$contacts" || fail "khard list shows no '$name':
$contacts"
done
books=$(in_home khard addressbooks 2>&1) || fail "khard addressbooks: $books"
[ "$(wc -l <<<"$books")" -eq 1 ] || fail "khard lists more than the address book:
$books"

# What the README warns of, so the count above means something: khal's
# discover over every folder takes the address book for a calendar.
printf '[calendars]\n[[all]]\npath = ~/dav/*\ntype = discover\n' >"$home/.config/khal/config"
[ "$(in_home khal printcalendars 2>&1 | wc -l)" -eq 2 ] || fail "khal's discover no longer lists the address book"

# The account file and the systemd units around them.
block_after '`~/.config/quenor/config.ini`' >"$home/config.ini"
chmod 600 "$home/config.ini"
accounts=$("$tool" --config "$home/config.ini" accounts 2>&1) || fail "the README's config.ini: $accounts"
grep -q '^work ' <<<"$accounts" || fail "the README's config.ini has no account work: $accounts"
if command -v systemd-analyze >/dev/null; then
    units=$home/units
    mkdir -p "$units"
    block_after '`~/.config/systemd/user/quenor-sync.service`' | sed "s|%h/.local/bin/quenor|$tool|" \
        >"$units/quenor-sync.service"
    block_after '`~/.config/systemd/user/quenor-sync.timer`' >"$units/quenor-sync.timer"
    grep -q '^ExecStart=' "$units/quenor-sync.service" || fail "no service unit in the README"
    grep -q '^OnCalendar=' "$units/quenor-sync.timer" || fail "no timer unit in the README"
    verified=$(systemd-analyze verify "$units/quenor-sync.timer" "$units/quenor-sync.service" 2>&1) \
        || fail "systemd-analyze verify: $verified"
fi

[ "$failed" -eq 0 ] && echo "README khal and khard configuration: ok"
exit "$failed"
