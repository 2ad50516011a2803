#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""A two-way sync of a whole account into a folder, done with python-caldav
the way a small client would: what a user of the library writes in an
afternoon, one request at a time.

Per run: discovery (the principal, its calendars through the library, the
address books with hand-written PROPFINDs as in caldav_peer.py), then per
collection, in this order:

1. local changes go up: a file whose mtime moved since the last run is PUT
   with If-Match (its stored etag), a new file with If-None-Match: *; the
   answer's ETag is kept when there is one;
2. one sync-collection REPORT with the stored token (empty the first time);
   items it names with a new etag are fetched with one multiget, items it
   names gone are removed; an item just uploaded without an ETag in the
   answer takes its etag from this report;
3. the new token is kept.

Files: FOLDER/<collection name>/<href's last segment>, written whole (no
fsync); the state in FOLDER/.peer-state.json. Prints one JSON line: fetched,
uploaded, deleted (the requests are counted by the benchmark's proxy).

usage: caldav_sync_peer.py URL USER PASSWORD FOLDER
"""
import json
import os
import sys
from urllib.parse import unquote, urlsplit

import caldav
from lxml import etree

DAV = "{DAV:}"
CAL = "{urn:ietf:params:xml:ns:caldav}"
CARD = "{urn:ietf:params:xml:ns:carddav}"


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Peer:
    def __init__(self, url, user, password, folder):
        self.client = caldav.DAVClient(url, username=user, password=password)
        self.folder = folder
        self.state_file = os.path.join(folder, ".peer-state.json")
        self.state = {}
        if os.path.exists(self.state_file):
            with open(self.state_file) as f:
                self.state = json.load(f)
        self.figures = {"fetched": 0, "uploaded": 0, "deleted": 0}

    def request(self, method, url, body="", headers=None):
        return self.client.request(str(url), method, body, headers or {})

    def collections(self):
        """[(url, "cal" | "card")] of the account."""
        principal = self.client.principal()
        found = [(str(calendar.url), "cal") for calendar in principal.calendars()]
        homes = self.request("PROPFIND", principal.url,
                             '<?xml version="1.0"?><D:propfind xmlns:D="DAV:" '
                             'xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:prop><CR:addressbook-home-set/>'
                             "</D:prop></D:propfind>", {"Depth": "0"})
        for home in homes.tree.iter(CARD + "addressbook-home-set"):
            for href in home.iter(DAV + "href"):
                home_url = principal.url.join(href.text)
                listing = self.request("PROPFIND", home_url,
                                       '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/>'
                                       "</D:prop></D:propfind>", {"Depth": "1"})
                for response in listing.tree.iter(DAV + "response"):
                    kinds = response.find(".//" + DAV + "resourcetype")
                    if kinds is not None and kinds.find(CARD + "addressbook") is not None:
                        found.append((str(home_url.join(response.findtext(DAV + "href"))), "card"))
        return found

    def sync(self):
        for url, kind in self.collections():
            self.sync_collection(url, kind)
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.state, f)
        os.replace(tmp, self.state_file)
        return self.figures

    def sync_collection(self, url, kind):
        path = urlsplit(url).path
        name = unquote(path.rstrip("/").rsplit("/", 1)[-1])
        local = os.path.join(self.folder, "%s-%s" % (kind, name))
        os.makedirs(local, exist_ok=True)
        state = self.state.setdefault(url, {"token": "", "items": {}})
        items = state["items"]
        content_type = "text/calendar" if kind == "cal" else "text/vcard"
        uploaded = set()
        for file_name in sorted(os.listdir(local)):
            if file_name.startswith("."):
                continue
            mtime = os.stat(os.path.join(local, file_name)).st_mtime_ns
            known = items.get(file_name)
            if known and known["mtime"] == mtime:
                continue
            with open(os.path.join(local, file_name), "rb") as f:
                body = f.read()
            condition = {"If-Match": known["etag"]} if known and known["etag"] else {"If-None-Match": "*"}
            answer = self.request("PUT", url + file_name, body, {"Content-Type": content_type, **condition})
            if answer.status not in (200, 201, 204):
                raise SystemExit("PUT %s: %d" % (file_name, answer.status))
            items[file_name] = {"etag": answer.headers.get("ETag"), "mtime": mtime}
            uploaded.add(file_name)
            self.figures["uploaded"] += 1

        report = self.request(
            "REPORT", url, '<?xml version="1.0"?><D:sync-collection xmlns:D="DAV:"><D:sync-token>%s</D:sync-token>'
            "<D:sync-level>1</D:sync-level><D:prop><D:getetag/></D:prop></D:sync-collection>"
            % xml_escape(state["token"]), {"Depth": "1"})
        if report.status != 207:
            raise SystemExit("sync-collection on %s: %d" % (url, report.status))
        fetch = []
        for response in report.tree.iter(DAV + "response"):
            href = response.findtext(DAV + "href")
            file_name = unquote(href.rstrip("/").rsplit("/", 1)[-1])
            if href.endswith("/"):
                continue
            etag = response.findtext(".//" + DAV + "getetag")
            if etag is None:  # gone
                if file_name in items:
                    del items[file_name]
                    os.remove(os.path.join(local, file_name))
                    self.figures["deleted"] += 1
                continue
            known = items.get(file_name)
            if file_name in uploaded and known["etag"] is None:
                known["etag"] = etag
            elif not known or known["etag"] != etag:
                fetch.append(href)
        state["token"] = report.tree.findtext(DAV + "sync-token") or ""
        if fetch:
            self.fetch(url, kind, local, items, fetch)

    def fetch(self, url, kind, local, items, hrefs):
        if kind == "cal":
            opening = '<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
            data, closing = "<C:calendar-data/>", "</C:calendar-multiget>"
        else:
            opening = '<C:addressbook-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
            data, closing = "<C:address-data/>", "</C:addressbook-multiget>"
        body = ('<?xml version="1.0"?>' + opening + "<D:prop><D:getetag/>" + data + "</D:prop>"
                + "".join("<D:href>%s</D:href>" % xml_escape(h) for h in hrefs) + closing)
        answer = self.request("REPORT", url, body, {"Depth": "1"})
        if answer.status != 207:
            raise SystemExit("multiget on %s: %d" % (url, answer.status))
        tag = (CAL + "calendar-data") if kind == "cal" else (CARD + "address-data")
        for response in answer.tree.iter(DAV + "response"):
            text = response.findtext(".//" + tag)
            if not text:
                continue
            file_name = unquote(response.findtext(DAV + "href").rstrip("/").rsplit("/", 1)[-1])
            target = os.path.join(local, file_name)
            with open(target, "w", newline="") as f:
                f.write(text)
            items[file_name] = {"etag": response.findtext(".//" + DAV + "getetag"),
                                "mtime": os.stat(target).st_mtime_ns}
            self.figures["fetched"] += 1


def main():
    url, user, password, folder = sys.argv[1:5]
    os.makedirs(folder, exist_ok=True)
    print(json.dumps(Peer(url, user, password, folder).sync()))


if __name__ == "__main__":
    main()
