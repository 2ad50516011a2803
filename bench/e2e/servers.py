# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT

"""Throwaway DAV servers on loopback for the end-to-end benchmark, seeded with
N events and N contacts, and the count of the requests each run sent (from
the server's own log).

Both servers describe themselves the same way: the collections with their
paths, the home sets a client finds (per protocol), how to change 10 events
and how to read the requests since a mark in the log.
"""
import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

USER, PASSWORD = "alice", "secret"
# A second account, for a peer whose collections the first one must not see.
PEER_USER = "bob"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def uid(prefix, index):
    digest = hashlib.md5(("%s%d" % (prefix, index)).encode()).hexdigest()
    return "%s-%s-%s-%s-%s" % (digest[:8], digest[8:12], digest[12:16], digest[16:20], digest[20:])


def event(index, summary=None):
    day = 20260101 + index % 28
    text = (
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Bench//EN\r\nBEGIN:VEVENT\r\n"
        "UID:%s\r\nDTSTAMP:20251201T120000Z\r\nDTSTART:%dT090000Z\r\nDTEND:%dT100000Z\r\n"
        "SUMMARY:%s\r\nLOCATION:Room 4.12\\, second floor\r\n"
        "ORGANIZER;CN=Alice Example:mailto:alice@example.org\r\n"
        "ATTENDEE;CN=Bob Example;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\nDESCRIPTION:"
        % (uid("event", index), day, day, summary or "Planning meeting number %d" % index)
    )
    tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
    filler = "Agenda: review of last quarter\\, open points and next steps. "
    while len(text) + len(tail) < 600:
        text += filler[: 600 - len(tail) - len(text)]
    return text + tail


def contact(index):
    return (
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Person %d Example\r\nN:Example;Person %d;;;\r\n"
        "EMAIL;TYPE=INTERNET:person%d@example.org\r\nTEL;TYPE=CELL:+49 30 %07d\r\n"
        "ORG:Example Ltd.\r\nNOTE:Met at the quarterly review.\r\nEND:VCARD\r\n"
        % (uid("contact", index), index, index, index, index)
    )


def changed_indexes(count, round_):
    return [(round_ * 10 + k) % count for k in range(10)]


class Server:
    """What the benchmark needs of a server; subclasses start and seed it."""

    name = None
    calendar = None  # path of the calendar
    contacts = None  # path of the address book
    home_sets = None  # {"caldav": path, "carddav": path}
    peer_home = None  # where PEER_USER may make calendars
    request_line = None  # regex: group 1 method, group 2 path
    response_line = None  # regex: method, path, seconds spent
    sync_report_has_data = True  # sync-collection returns calendar-data when asked

    def __init__(self, folder, count):
        self.folder = folder
        self.count = count
        self.port = free_port()
        self.log_path = os.path.join(folder, "server.log")
        self.log_file = open(self.log_path, "w")
        self.process = None

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def wait_until_listening(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("%s exited: see %s" % (self.name, self.log_path))
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("%s did not start" % self.name)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()

    def request(self, method, path, body=b"", headers=None, user=USER):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        all_headers = {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, PASSWORD)).encode()).decode()}
        all_headers.update(headers or {})
        connection.request(method, path, body, all_headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, data

    def log_mark(self):
        self.log_file.flush()
        return os.path.getsize(self.log_path)

    def requests_since(self, mark):
        """Requests by "METHOD path", and the server's own time for them in
        ms where its log tells (Radicale's does)."""
        methods, server_ms = {}, {}
        with open(self.log_path, errors="replace") as f:
            f.seek(mark)
            for line in f:
                match = self.request_line.search(line)
                if match:
                    key = "%s %s" % (match.group(1), match.group(2))
                    methods[key] = methods.get(key, 0) + 1
                answered = self.response_line.search(line) if self.response_line else None
                if answered:
                    key = "%s %s" % (answered.group(1), answered.group(2))
                    server_ms[key] = server_ms.get(key, 0) + float(answered.group(3)) * 1000
        return methods, server_ms

    def make_peer_home(self):
        """Makes PEER_USER's home, in which the peer's calendars are made."""
        raise NotImplementedError

    def changed_hrefs(self, round_):
        return [self.calendar + uid("event", i) + ".ics" for i in changed_indexes(self.count, round_)]

    def describe(self):
        return {"server": self.name, "version": self.version(), "calendar": self.calendar,
                "contacts": self.contacts, "homeSets": self.home_sets}


class Radicale(Server):
    """Radicale with htpasswd (plain), its storage seeded directly: the
    collections are made over HTTP, then N files written into each."""

    name = "radicale"
    calendar = "/alice/calendar/"
    contacts = "/alice/contacts/"
    home_sets = {"caldav": "/alice/", "carddav": "/alice/"}
    peer_home = "/bob/"
    # One line per request, written when it arrives.
    request_line = re.compile(r"\[INFO\] ([A-Z]+) request for '([^']*)'")
    response_line = re.compile(r"\[INFO\] ([A-Z]+) response status for '([^']*)'.*? in ([0-9.]+) seconds")

    def __init__(self, folder, count):
        super().__init__(folder, count)
        self.storage = os.path.join(folder, "collections")
        with open(os.path.join(folder, "users"), "w") as f:
            f.write("%s:%s\n%s:%s\n" % (USER, PASSWORD, PEER_USER, PASSWORD))
        with open(os.path.join(folder, "config"), "w") as f:
            f.write(
                "[server]\nhosts = 127.0.0.1:%d\n[auth]\ntype = htpasswd\nhtpasswd_filename = %s\n"
                "htpasswd_encryption = plain\ndelay = 0\n[rights]\ntype = owner_only\n"
                "[storage]\nfilesystem_folder = %s\n[web]\ntype = none\n[logging]\nlevel = info\n"
                % (self.port, os.path.join(folder, "users"), self.storage)
            )
        self.process = subprocess.Popen(["radicale", "--config", os.path.join(folder, "config")],
                                        stdout=self.log_file, stderr=subprocess.STDOUT)
        self.wait_until_listening()
        self._create()
        self._seed()

    @staticmethod
    def version():
        return subprocess.run(["radicale", "--version"], capture_output=True, text=True).stdout.strip()

    def collection_dir(self, path):
        return os.path.join(self.storage, "collection-root", path.strip("/"))

    def _create(self):
        mkcol = (
            '<?xml version="1.0"?><D:mkcol xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:set><D:prop>'
            "<D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype><D:displayname>Contacts</D:displayname>"
            "</D:prop></D:set></D:mkcol>"
        )
        mkcalendar = (
            '<?xml version="1.0"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set>'
            "<D:prop><D:displayname>Calendar</D:displayname><C:supported-calendar-component-set>"
            '<C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set></D:prop></D:set>'
            "</C:mkcalendar>"
        )
        xml = {"Content-Type": "application/xml; charset=utf-8"}
        assert self.request("MKCALENDAR", self.calendar, mkcalendar, xml)[0] == 201
        assert self.request("MKCOL", self.contacts, mkcol, xml)[0] == 201
        # One item over HTTP in each, to check the layout before seeding it.
        for path, name, text, kind in ((self.calendar, "probe.ics", event(999999), "text/calendar"),
                                       (self.contacts, "probe.vcf", contact(999999), "text/vcard")):
            assert self.request("PUT", path + name, text, {"Content-Type": kind})[0] == 201
            folder = self.collection_dir(path)
            if "tag" not in json.load(open(os.path.join(folder, ".Radicale.props"))):
                raise RuntimeError("unexpected Radicale layout in %s" % folder)
            if not os.path.exists(os.path.join(folder, name)):
                raise RuntimeError("Radicale did not store %s as %s" % (name, os.path.join(folder, name)))
            os.remove(os.path.join(folder, name))

    def _seed(self):
        for path, make, suffix, prefix in ((self.calendar, event, ".ics", "event"),
                                           (self.contacts, contact, ".vcf", "contact")):
            folder = self.collection_dir(path)
            for i in range(self.count):
                with open(os.path.join(folder, uid(prefix, i) + suffix), "w", newline="") as f:
                    f.write(make(i))
            # Radicale rebuilds its item cache for files it has not seen.
            shutil.rmtree(os.path.join(folder, ".Radicale.cache"), ignore_errors=True)

    def make_peer_home(self):
        # Radicale makes a principal's collection when it is first asked for.
        status, _ = self.request("PROPFIND", self.peer_home, b"", {"Depth": "0"}, user=PEER_USER)
        if status != 207:
            raise RuntimeError("Radicale made no %s (%d)" % (self.peer_home, status))

    def change_events(self, round_):
        """Rewrites 10 event files in place; Radicale notices changed files."""
        folder = self.collection_dir(self.calendar)
        for i in changed_indexes(self.count, round_):
            with open(os.path.join(folder, uid("event", i) + ".ics"), "w", newline="") as f:
                f.write(event(i, "Changed in round %d" % round_))


class Xandikos(Server):
    """Xandikos with its default calendar and address book (a git repository
    each), seeded by one git commit of N files per collection before the
    server starts; changes go over HTTP PUT, as Xandikos commits each."""

    name = "xandikos"
    calendar = "/alice/calendars/calendar/"
    contacts = "/alice/contacts/addressbook/"
    home_sets = {"caldav": "/alice/calendars/", "carddav": "/alice/contacts/"}
    # Without authentication: any path outside alice's principal will do.
    peer_home = "/bob/"
    # aiohttp's access log: one line per request, written when it is answered.
    sync_report_has_data = False  # 404 for calendar-data in sync-collection
    request_line = re.compile(r'aiohttp\.access:.*"([A-Z]+) ([^ "]*) HTTP/[0-9.]+" [0-9]{3}')

    def __init__(self, folder, count):
        super().__init__(folder, count)
        self.data = os.path.join(folder, "data")
        self._start()
        self.stop_process()
        self._seed()
        self._start()

    @staticmethod
    def version():
        out = subprocess.run(["xandikos", "--version"], capture_output=True, text=True).stdout.split()
        return out[-1] if out else "?"

    def _start(self):
        self.process = subprocess.Popen(
            ["xandikos", "-d", self.data, "-l", "127.0.0.1", "-p", str(self.port), "--current-user-principal",
             "/alice/", "--defaults"], stdout=self.log_file, stderr=subprocess.STDOUT)
        self.wait_until_listening()

    def stop_process(self):
        # Asked once so the defaults are surely written before it stops.
        for path in (self.calendar, self.contacts):
            status, _ = self.request("PROPFIND", path, b"", {"Depth": "0"})
            if status != 207:
                raise RuntimeError("Xandikos has no %s (%d)" % (path, status))
        self.process.terminate()
        self.process.wait(10)
        # A lock left by a write the stop cut short is stale now: dulwich
        # writes the index beside it and renames, so the old one is whole.
        for path in (self.calendar, self.contacts):
            lock = os.path.join(self.data, path.strip("/"), ".git", "index.lock")
            if os.path.exists(lock):
                log("note: removing the stale %s" % lock)
                os.remove(lock)

    def _seed(self):
        for path, make, suffix, prefix in ((self.calendar, event, ".ics", "event"),
                                           (self.contacts, contact, ".vcf", "contact")):
            folder = os.path.join(self.data, path.strip("/"))
            if not os.path.isdir(os.path.join(folder, ".git")):
                raise RuntimeError("unexpected Xandikos layout: no git repository in %s" % folder)
            for i in range(self.count):
                with open(os.path.join(folder, uid(prefix, i) + suffix), "w", newline="") as f:
                    f.write(make(i))
            git = ["git", "-C", folder, "-c", "user.name=bench", "-c", "user.email=bench@example.org"]
            subprocess.run(git + ["add", "-A"], check=True)
            subprocess.run(git + ["commit", "-q", "-m", "seed"], check=True)

    def make_peer_home(self):
        status, _ = self.request("MKCOL", self.peer_home)
        if status != 201:
            raise RuntimeError("Xandikos made no %s (%d)" % (self.peer_home, status))

    def change_events(self, round_):
        for i in changed_indexes(self.count, round_):
            status, _ = self.request("PUT", self.calendar + uid("event", i) + ".ics",
                                     event(i, "Changed in round %d" % round_), {"Content-Type": "text/calendar"})
            if status not in (201, 204):
                raise RuntimeError("Xandikos refused a change: %d" % status)


SERVERS = {"radicale": Radicale, "xandikos": Xandikos}
