# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT

"""The wire floor of a sync, as curl configurations: what a client that knows
the account already (no discovery) has to send, all on one connection.

- first sync: one calendar-query with calendar-data and one addressbook-query
  with address-data (2 requests);
- unchanged sync: one PROPFIND Depth 1 per home set, with every
  collection's CTag and sync token;
- after 10 changes: the same PROPFINDs, then one sync-collection REPORT with
  the stored token and the data on the collection that changed; where the
  server leaves the data out of that report (Xandikos), a multiget of the
  changed items after it.
"""
import os

CALENDAR_QUERY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/>'
    '<C:calendar-data/></D:prop><C:filter><C:comp-filter name="VCALENDAR"/></C:filter></C:calendar-query>\n'
)
ADDRESSBOOK_QUERY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<CR:addressbook-query xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:prop><D:getetag/>'
    "<CR:address-data/></D:prop></CR:addressbook-query>\n"
)
HOME_PROPFIND = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<D:propfind xmlns:D="DAV:" xmlns:CS="http://calendarserver.org/ns/"><D:prop><D:resourcetype/>'
    "<CS:getctag/><D:sync-token/></D:prop></D:propfind>\n"
)
TOKEN_PROPFIND = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<D:propfind xmlns:D="DAV:"><D:prop><D:sync-token/></D:prop></D:propfind>\n'
)


def sync_collection(token):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<D:sync-collection xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:sync-token>%s</D:sync-token>'
        "<D:sync-level>1</D:sync-level><D:prop><D:getetag/><C:calendar-data/></D:prop></D:sync-collection>\n"
        % token.replace("&", "&amp;").replace("<", "&lt;")
    )


def config(folder, name, base, user, password, requests, outputs=None):
    """Writes a curl config sending `requests` ([(method, path, depth,
    body)]) one after the other on one connection. Bodies go to /dev/null
    unless `outputs` names a file per request."""
    lines = []
    for index, (method, path, depth, body) in enumerate(requests):
        body_file = os.path.join(folder, "%s-%d.xml" % (name, index))
        with open(body_file, "w") as f:
            f.write(body)
        if lines:
            lines.append("next")
        lines += [
            'url = "%s%s"' % (base.rstrip("/"), path),
            'request = "%s"' % method,
            'user = "%s:%s"' % (user, password),
            'header = "Depth: %s"' % depth,
            'header = "Content-Type: application/xml; charset=utf-8"',
            'data-binary = "@%s"' % body_file,
            'output = "%s"' % (outputs[index] if outputs else "/dev/null"),
            "silent",
            "fail",
        ]
    path = os.path.join(folder, name + ".curl")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def first_sync(calendar, contacts):
    return [("REPORT", calendar, "1", CALENDAR_QUERY), ("REPORT", contacts, "1", ADDRESSBOOK_QUERY)]


def unchanged_sync(home_sets):
    return [("PROPFIND", home, "1", HOME_PROPFIND) for home in sorted(set(home_sets.values()))]


def calendar_multiget(hrefs):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/>'
        "<C:calendar-data/></D:prop>" + "".join("<D:href>%s</D:href>" % h for h in hrefs) + "</C:calendar-multiget>\n"
    )


def changed_sync(home_sets, calendar, token, multiget_hrefs=None):
    requests = unchanged_sync(home_sets) + [("REPORT", calendar, "0", sync_collection(token))]
    if multiget_hrefs:
        requests.append(("REPORT", calendar, "1", calendar_multiget(multiget_hrefs)))
    return requests
