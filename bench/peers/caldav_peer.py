#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""The same work as a first full sync, done with python-caldav.

Discovers the account's calendars and address books, lists each collection's
items with their etags, and fetches every body with one multiget per
collection. python-caldav has no CardDAV layer, so the address book is read
through the same DAVClient with hand-written REPORT bodies, parsed by the
library's own multistatus reader. Prints one JSON line with what it got.

With a state file as fourth argument it syncs: the etags of the last run are
kept there, and a later run fetches only the items whose etag changed or
that are new (discovery and one etag listing per collection every run, as
python-caldav clients do). The bodies are not written anywhere: the
benchmark charges the write floor separately.

usage: caldav_peer.py URL USER PASSWORD [STATE]
"""
import json
import os
import sys

import caldav
from caldav.elements import cdav, dav

DAV = "{DAV:}"
CARD = "{urn:ietf:params:xml:ns:carddav}"


class Tag:
    """A property name in the form DAVResponse.expand_simple_props wants."""

    def __init__(self, tag):
        self.tag = tag


def wanted(state, collection, listing):
    """The hrefs to fetch of a listing {href: props}; updates the state."""
    known = state.setdefault(str(collection), {})
    etags = {href: str(props.get(DAV + "getetag")) for href, props in listing.items() if not href.endswith("/")}
    fetch = [href for href, etag in etags.items() if known.get(href) != etag]
    state[str(collection)] = etags
    return fetch


def calendars_part(principal, state):
    events = 0
    for calendar in principal.calendars():
        # calendar-query for VEVENT with getetag only: the listing.
        query = (
            cdav.CalendarQuery()
            + [dav.Prop() + [dav.GetEtag()]]
            + (cdav.Filter() + (cdav.CompFilter("VCALENDAR") + cdav.CompFilter("VEVENT")))
        )
        listing = calendar._query(query, 1, "report").expand_simple_props([dav.GetEtag()])
        urls = [calendar.url.join(href) for href in wanted(state, calendar.url, listing)]
        if urls:
            fetched = calendar.calendar_multiget(urls)
            events += sum(1 for item in fetched if item.data)
    return events


def contacts_part(client, principal, state):
    homes = client.propfind(
        principal.url,
        '<?xml version="1.0"?><D:propfind xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav">'
        "<D:prop><CR:addressbook-home-set/></D:prop></D:propfind>",
        0,
    ).expand_simple_props(multi_value_props=[Tag(CARD + "addressbook-home-set")], xpath=".//{DAV:}href")
    contacts = 0
    for props in homes.values():
        for home in props.get(CARD + "addressbook-home-set", []):
            home_url = principal.url.join(home)
            books = client.propfind(
                home_url,
                '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/></D:prop></D:propfind>',
                1,
            )
            books.find_objects_and_props()
            for href, found in books.objects.items():
                resourcetype = found.get(DAV + "resourcetype")
                if resourcetype is None or resourcetype.find(CARD + "addressbook") is None:
                    continue
                book = home_url.join(href)
                listing = client.report(
                    book,
                    '<?xml version="1.0"?><CR:addressbook-query xmlns:D="DAV:" '
                    'xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:prop><D:getetag/></D:prop>'
                    "</CR:addressbook-query>",
                    1,
                ).expand_simple_props([dav.GetEtag()])
                hrefs = wanted(state, book, listing)
                if not hrefs:
                    continue
                body = (
                    '<?xml version="1.0"?><CR:addressbook-multiget xmlns:D="DAV:" '
                    'xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:prop><D:getetag/><CR:address-data/>'
                    "</D:prop>" + "".join("<D:href>%s</D:href>" % h for h in hrefs) + "</CR:addressbook-multiget>"
                )
                got = client.report(book, body, 1).expand_simple_props([dav.GetEtag(), Tag(CARD + "address-data")])
                for href, p in got.items():
                    if p.get(CARD + "address-data"):
                        contacts += 1
    return contacts


def main():
    url, user, password = sys.argv[1:4]
    state_file = sys.argv[4] if len(sys.argv) > 4 else None
    state = {}
    if state_file and os.path.exists(state_file):
        with open(state_file) as f:
            state = json.load(f)
    client = caldav.DAVClient(url, username=user, password=password)
    principal = client.principal()
    events = calendars_part(principal, state)
    contacts = contacts_part(client, principal, state)
    if state_file:
        with open(state_file, "w") as f:
            json.dump(state, f)
    print(json.dumps({"events": events, "contacts": contacts}))


if __name__ == "__main__":
    main()
