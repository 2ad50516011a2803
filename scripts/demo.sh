#!/usr/bin/env bash
# A tour of the quenor command-line client against a throwaway Radicale on
# 127.0.0.1: discovery, listing, an incremental sync into a folder, a change
# on the server picked up by the second sync, local edits sent by the third,
# and a conflicting update.
# Installs what is missing (Debian 12), builds, and cleans up on exit.
#
# QUENOR_DEMO_BUILD  build folder (default: build-demo)
# QUENOR_DEMO_TOOL   a quenor already built: nothing is installed or built
# QUENOR_DEMO_KEEP   a folder to copy the final mirror to (it must not exist)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUENOR_DEMO_BUILD:-$ROOT/build-demo}"
KEEP="${QUENOR_DEMO_KEEP:-}"

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

if [ -n "$KEEP" ] && [ -e "$KEEP" ]; then
    die "$KEEP exists already"
fi
if [ -n "${QUENOR_DEMO_TOOL:-}" ]; then
    QUENOR="$QUENOR_DEMO_TOOL"
else
    # --- what the demo needs ----------------------------------------------
    source "$ROOT/scripts/install-deps.sh"
    quenor_install_deps

    say "Building quenor"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    ninja -C "$BUILD" -j"$(nproc)" quenor >/dev/null
    QUENOR="$BUILD/tools/quenor/quenor"
    export ORVEL_LOCALEDIR="$BUILD/locale"
fi
q() { printf '$ quenor %s\n' "$*"; "$QUENOR" "$@"; }

# --- a throwaway server ---------------------------------------------------
WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null || true
        # not our child (start-radicale.sh started it): wait by polling
        for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

DEMO_USER=demo
export QUENOR_PASSWORD="demo-$RANDOM$RANDOM"   # travels in the environment only
STORE="$WORK/radicale/collections/collection-root/$DEMO_USER"
mkdir -p "$STORE/calendar" "$STORE/contacts"
# A calendar and an address book, made the way Radicale stores them.
cat > "$STORE/calendar/.Radicale.props" <<'JSON'
{"tag": "VCALENDAR", "D:displayname": "Demo calendar", "ICAL:calendar-color": "#3A7BD5FF", "C:supported-calendar-component-set": "VEVENT,VTODO"}
JSON
cat > "$STORE/contacts/.Radicale.props" <<'JSON'
{"tag": "VADDRESSBOOK", "D:displayname": "Demo contacts"}
JSON

say "Starting a throwaway Radicale on 127.0.0.1 (user $DEMO_USER; the password only in QUENOR_PASSWORD)"
BASE_URL="$(QUENOR_RADICALE_USER="$DEMO_USER" QUENOR_RADICALE_PASSWORD="$QUENOR_PASSWORD" \
    bash "$ROOT/scripts/start-radicale.sh" "$WORK/radicale")"
SERVER_PID="$(cat "$WORK/radicale/radicale.pid")"
echo "Radicale answers at $BASE_URL"
BASE="${BASE_URL%/}"
CAL="$BASE/$DEMO_USER/calendar"
ABOOK="$BASE/$DEMO_USER/contacts"
U=(--user "$DEMO_USER")

# A text value as iCalendar and vCard write it (RFC 5545 3.3.11, RFC 6350
# 3.4): backslash, semicolon and comma escaped, a line break as \n.
escape_text() {
    local text=$1
    text=${text//\\/\\\\}
    text=${text//;/\\;}
    text=${text//,/\\,}
    text=${text//$'\n'/\\n}
    printf '%s' "$text"
}
# The text of the SUMMARY (or FN) line of an item on stdin, unfolded and
# unescaped: what a calendar program shows.
text_of() { # property
    tr -d '\r' | sed -e ':a' -e '$!N' -e 's/\n[ \t]//' -e 'ta' -e 'P' -e 'D' \
        | sed -n -e "s/^$1://p" -e "s/^$1;[^:]*://p" | head -n 1 \
        | sed -e 's/\\\\/\x01/g' -e 's/\\[nN]/\n/g' -e 's/\\\(.\)/\1/g' -e 's/\x01/\\/g'
}
# Shows a text property of an item and stops the demo if it is not what the
# demo wrote.
expect_text() { # property, where, expected; the item on stdin
    local got
    got="$(text_of "$1")"
    printf '%s: %s\n' "$1" "$got"
    [ "$got" = "$3" ] || die "$2 has the $1 '$got' where the demo wrote '$3'"
}
expect_summary() { expect_text SUMMARY "$@"; }

event() { # uid, summary, day
    printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//demo//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:202501%02dT090000Z\r\nDTEND:202501%02dT100000Z\r\nSUMMARY:%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n' "$1" "$3" "$3" "$(escape_text "$2")"
}
contact() { # uid, given name, family name
    printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:%s\r\nN:%s;%s;;;\r\nEND:VCARD\r\n' "$1" \
        "$(escape_text "$2 $3")" "$(escape_text "$3")" "$(escape_text "$2")"
}

say "Putting a few events and contacts on the server (quenor put creates; it never overwrites)"
i=0
for summary in "Team meeting" "Dentist" "Release party"; do
    i=$((i + 1))
    event "demo-event-$i" "$summary" $((i * 3)) > "$WORK/event-$i.ics"
    "$QUENOR" put "$CAL/event-$i.ics" "$WORK/event-$i.ics" "${U[@]}" >/dev/null
done
i=0
for name in "Ada Lovelace" "Alan Turing"; do
    i=$((i + 1))
    contact "demo-contact-$i" "${name% *}" "${name#* }" > "$WORK/contact-$i.vcf"
    "$QUENOR" put "$ABOOK/contact-$i.vcf" "$WORK/contact-$i.vcf" "${U[@]}" >/dev/null
done
echo "3 events and 2 contacts stored."

say "discover: which calendars and address books can this user reach?"
q discover "$BASE/" "${U[@]}"

say "list: the events of the calendar, with their etags (no bodies yet)"
q list "$CAL/" "${U[@]}"

MIRROR="$WORK/mirror"
say "sync: mirror everything into a local folder (one folder per collection, one file per item)"
q sync "$BASE/" "$MIRROR" "${U[@]}"
( cd "$MIRROR" && find . -type f ! -name '.*' | sort )
expect_summary "calendar/event-1.ics in the mirror" "Team meeting" < "$MIRROR/calendar/event-1.ics"
expect_text FN "contacts/contact-1.vcf in the mirror" "Ada Lovelace" < "$MIRROR/contacts/contact-1.vcf"

say "Someone else changes an event on the server"
ETAG="$("$QUENOR" get "$CAL/event-2.ics" "${U[@]}" 2>&1 >/dev/null | sed -n 's/^ETag: //p')"
event "demo-event-2" "Dentist (moved)" 7 > "$WORK/event-2-new.ics"
q put "$CAL/event-2.ics" "$WORK/event-2-new.ics" --if-match "$ETAG" "${U[@]}"

say "sync again: only the calendar, whose CTag changed, is listed, and only the changed event is fetched"
q sync "$BASE/" "$MIRROR" "${U[@]}"
expect_summary "calendar/event-2.ics in the mirror" "Dentist (moved)" < "$MIRROR/calendar/event-2.ics"

say "Edit an event in the mirror and add one there: the next sync sends both (If-Match, If-None-Match: *)"
EDITED="Dentist (moved; bring the X-ray, the referral)"
sed -i "s/^SUMMARY:.*/SUMMARY:$(escape_text "$EDITED" | sed 's/[\\&/]/\\&/g')/" "$MIRROR/calendar/event-2.ics"
event "demo-event-9" "Made in the mirror" 9 > "$MIRROR/calendar/event-9.ics"
q sync "$BASE/" "$MIRROR" "${U[@]}"
echo "On the server now:"
"$QUENOR" get "$CAL/event-2.ics" "${U[@]}" 2>/dev/null | expect_summary "event-2.ics on the server" "$EDITED"
"$QUENOR" get "$CAL/event-9.ics" "${U[@]}" 2>/dev/null | expect_summary "event-9.ics on the server" "Made in the mirror"

say "A conflicting update: put with the old, stale etag"
event "demo-event-2" "Dentist (my version)" 5 > "$WORK/event-2-mine.ics"
set +e
q put "$CAL/event-2.ics" "$WORK/event-2-mine.ics" --if-match "$ETAG" "${U[@]}"
status=$?
set -e
echo "exit status $status (3 = conflict; the server's copy is shown above and nothing was overwritten)"
[ "$status" -eq 3 ] || die "the stale put ended with status $status, not 3"
"$QUENOR" get "$CAL/event-2.ics" "${U[@]}" 2>/dev/null | expect_summary "event-2.ics on the server" "$EDITED"

if [ -n "$KEEP" ]; then
    cp -a "$MIRROR" "$KEEP"
    echo "The mirror is kept in $KEEP."
fi

say "Done; stopping the server"
