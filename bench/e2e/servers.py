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


def event(index, summary=None, prefix="event"):
    day = 20260101 + index % 28
    text = (
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Bench//EN\r\nBEGIN:VEVENT\r\n"
        "UID:%s\r\nDTSTAMP:20251201T120000Z\r\nDTSTART:%dT090000Z\r\nDTEND:%dT100000Z\r\n"
        "SUMMARY:%s\r\nLOCATION:Room 4.12\\, second floor\r\n"
        "ORGANIZER;CN=Alice Example:mailto:alice@example.org\r\n"
        "ATTENDEE;CN=Bob Example;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\nDESCRIPTION:"
        % (uid(prefix, index), day, day, summary or "Planning meeting number %d" % index)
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

    def changed_hrefs(self, round_, user=USER):
        calendar = self.account(user)["calendars"][0]
        return [calendar + uid("event", i) + ".ics" for i in changed_indexes(self.count, round_)]

    def account(self, user):
        """{"calendars": [paths], "contacts": path, "homeSets": {...}} of an
        account seeded by the constructor (USER) or by add_account()."""
        if user == USER:
            return {"calendars": [self.calendar], "contacts": self.contacts, "homeSets": self.home_sets}
        return self.accounts[user]

    def put_items(self, user, items, workers=8):
        """PUTs {path: (text, content type)} over a few connections at once
        (seeding and changes; not timed)."""
        from concurrent.futures import ThreadPoolExecutor

        def put(entry):
            path, (text, kind) = entry
            status, _ = self.request("PUT", path, text.encode(), {"Content-Type": kind}, user=user)
            if status not in (201, 204):
                raise RuntimeError("%s refused PUT %s: %d" % (self.name, path, status))
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(put, items.items()))

    def mkcalendar(self, path, user, name="Calendar"):
        body = (
            '<?xml version="1.0"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set>'
            "<D:prop><D:displayname>%s</D:displayname><C:supported-calendar-component-set>"
            '<C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set></D:prop></D:set>'
            "</C:mkcalendar>" % name
        )
        status, _ = self.request("MKCALENDAR", path, body, {"Content-Type": "application/xml; charset=utf-8"},
                                 user=user)
        if status != 201:
            raise RuntimeError("%s made no calendar %s (%d)" % (self.name, path, status))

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

    def __init__(self, folder, count, users=()):
        super().__init__(folder, count)
        self.accounts = {}
        self.storage = os.path.join(folder, "collections")
        with open(os.path.join(folder, "users"), "w") as f:
            f.writelines("%s:%s\n" % (user, PASSWORD) for user in (USER, PEER_USER) + tuple(users))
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
            self._seed_folder(path, make, suffix, prefix, self.count)

    def _seed_folder(self, path, make, suffix, prefix, count):
        folder = self.collection_dir(path)
        for i in range(count):
            with open(os.path.join(folder, uid(prefix, i) + suffix), "w", newline="") as f:
                f.write(make(i, prefix=prefix) if make is event else make(i))
        # Radicale rebuilds its item cache for files it has not seen.
        shutil.rmtree(os.path.join(folder, ".Radicale.cache"), ignore_errors=True)

    def add_account(self, user, count, calendars=0):
        """Seeds `user` (named to the constructor): with calendars=0 like
        USER (a calendar and an address book of `count` items each), else
        that many calendars of `count` events and an empty address book."""
        home = "/%s/" % user
        names = ["calendar"] if not calendars else ["cal-%03d" % k for k in range(calendars)]
        paths = [home + name + "/" for name in names]
        contacts = home + "contacts/"
        self.make_peer_home_of(user)
        for index, path in enumerate(paths):
            self.mkcalendar(path, user, "Calendar %d" % index)
        mkcol = (
            '<?xml version="1.0"?><D:mkcol xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:set>'
            "<D:prop><D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>"
            "<D:displayname>Contacts</D:displayname></D:prop></D:set></D:mkcol>"
        )
        assert self.request("MKCOL", contacts, mkcol, {"Content-Type": "application/xml"}, user=user)[0] == 201
        # A UID of its own per calendar: Cyrus wants them unique per account.
        for index, path in enumerate(paths):
            self._seed_folder(path, event, ".ics", "event" if not calendars else "cal%03d-event" % index, count)
        if not calendars:
            self._seed_folder(contacts, contact, ".vcf", "contact", count)
        self.accounts[user] = {"calendars": paths, "contacts": contacts,
                               "homeSets": {"caldav": home, "carddav": home}}
        return self.accounts[user]

    def make_peer_home_of(self, user):
        status, _ = self.request("PROPFIND", "/%s/" % user, b"", {"Depth": "0"}, user=user)
        if status != 207:
            raise RuntimeError("Radicale made no home for %s (%d)" % (user, status))

    def make_peer_home(self):
        # Radicale makes a principal's collection when it is first asked for.
        status, _ = self.request("PROPFIND", self.peer_home, b"", {"Depth": "0"}, user=PEER_USER)
        if status != 207:
            raise RuntimeError("Radicale made no %s (%d)" % (self.peer_home, status))

    def change_events(self, round_, user=USER):
        """Rewrites 10 event files in place; Radicale notices changed files."""
        folder = self.collection_dir(self.account(user)["calendars"][0])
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

    def change_events(self, round_, user=USER):
        for i in changed_indexes(self.count, round_):
            status, _ = self.request("PUT", self.calendar + uid("event", i) + ".ics",
                                     event(i, "Changed in round %d" % round_), {"Content-Type": "text/calendar"})
            if status not in (201, 204):
                raise RuntimeError("Xandikos refused a change: %d" % status)


class Cyrus(Server):
    """Cyrus IMAP's CalDAV and CardDAV (Debian's cyrus-imapd and
    cyrus-caldav) as the tests set it up (tests/support/cyrussetup.cpp):
    HTTP on 127.0.0.1 only, IMAP on a Unix socket for making the mailboxes,
    SASL users in a sasldb of its own. Its storage is its own, so it is
    seeded over HTTP (a few PUTs at once). It keeps connections alive and
    writes no request log: count the requests at a proxy."""

    name = "cyrus"
    calendar = "/dav/calendars/user/alice/Default/"
    contacts = "/dav/addressbooks/user/alice/Default/"
    home_sets = {"caldav": "/dav/calendars/user/alice/", "carddav": "/dav/addressbooks/user/alice/"}
    peer_home = "/dav/calendars/user/bob/"
    request_line = re.compile(r"^\b$")  # no log of requests
    REALM = "quenor-test"
    ADMIN_PASSWORD = "adminsecret"
    MASTER = "/usr/sbin/cyrmaster"

    def __init__(self, folder, count, users=()):
        super().__init__(folder, count)
        self.accounts = {}
        self.users = (USER, PEER_USER) + tuple(users)
        self._prepare()
        # Its master signals its whole process group on the way out.
        self.process = subprocess.Popen(
            [self.MASTER, "-C", self.config, "-M", os.path.join(folder, "cyrus.conf"), "-p",
             os.path.join(folder, "run", "master.pid"), "-D"], stdout=self.log_file, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.wait_until_listening()
        self._imap(["CREATE user/%s" % user for user in self.users])
        for user in self.users:
            self._provision(user)
        self.put_items(USER, self._main_items(self.calendar, self.contacts, count))

    @staticmethod
    def installed():
        return os.path.exists(Cyrus.MASTER) and os.path.exists("/usr/lib/cyrus/bin/httpd")

    @staticmethod
    def version():
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "cyrus-caldav"], capture_output=True, text=True)
        return "cyrus-caldav " + (out.stdout.strip() or "?")

    def _prepare(self):
        base = os.path.abspath(self.folder)
        for sub in ("conf/db", "conf/socket", "conf/proc", "conf/lock", "spool", "run"):
            os.makedirs(os.path.join(base, sub), exist_ok=True)
        self.config = os.path.join(base, "imapd.conf")
        user = "cyrus" if os.geteuid() == 0 else __import__("pwd").getpwuid(os.geteuid()).pw_name
        with open(self.config, "w") as f:
            f.write(
                "configdirectory: {b}/conf\npartition-default: {b}/spool\ndefaultpartition: default\n"
                "servername: {realm}\ncyrus_user: {user}\nadmins: admin\nallowplaintext: yes\n"
                "sasl_pwcheck_method: auxprop\nsasl_auxprop_plugin: sasldb\nsasl_sasldb_path: {b}/sasldb2\n"
                "sasl_mech_list: PLAIN\nhttpmodules: caldav carddav\nunixhierarchysep: yes\n"
                "lmtpsocket: {b}/conf/socket/lmtp\nidlesocket: {b}/conf/socket/idle\n"
                "notifysocket: {b}/conf/socket/notify\n".format(b=base, realm=self.REALM, user=user))
        with open(os.path.join(base, "cyrus.conf"), "w") as f:
            f.write(
                'START {\n  recover cmd="ctl_cyrusdb -C %s -r"\n}\nSERVICES {\n'
                '  http cmd="httpd -C %s" listen="127.0.0.1:%d" prefork=0\n'
                '  imap cmd="imapd -C %s" listen="%s/conf/socket/imap" prefork=0\n}\nEVENTS {\n}\nDAEMON {\n}\n'
                % (self.config, self.config, self.port, self.config, base))
        for name, password in [(u, PASSWORD) for u in self.users] + [("admin", self.ADMIN_PASSWORD)]:
            # -p: the password on standard input, never on the command line.
            subprocess.run(["/usr/sbin/saslpasswd2", "-f", os.path.join(base, "sasldb2"), "-u", self.REALM, "-p",
                            "-c", name], input=password + "\n", text=True, check=True, capture_output=True)
        if os.geteuid() == 0:
            import pwd
            parent = os.path.dirname(base)
            while parent != "/":
                if not os.stat(parent).st_mode & 0o001:
                    raise RuntimeError("the cyrus user cannot reach %s (%s is closed)" % (base, parent))
                parent = os.path.dirname(parent)
            cyrus = pwd.getpwnam("cyrus")
            for root, dirs, files in os.walk(base):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, cyrus.pw_uid, cyrus.pw_gid)

    def _imap(self, commands):
        """Runs `commands` as the administrator on the IMAP socket, which
        may refuse a connection or two while the master comes up."""
        path = os.path.join(self.folder, "conf", "socket", "imap")
        deadline = time.monotonic() + 15
        while True:
            sock = socket.socket(socket.AF_UNIX)
            try:
                sock.connect(path)
                stream = sock.makefile("rwb")
                if stream.readline().startswith(b"* OK"):
                    break
            except OSError:
                pass
            sock.close()
            if time.monotonic() > deadline:
                raise RuntimeError("no IMAP greeting from Cyrus")
            time.sleep(0.1)
        for index, command in enumerate(["LOGIN admin " + self.ADMIN_PASSWORD] + commands + ["LOGOUT"]):
            tag = b"a%d" % index
            stream.write(tag + b" " + command.encode() + b"\r\n")
            stream.flush()
            while True:
                line = stream.readline()
                if not line:
                    raise RuntimeError("Cyrus closed the IMAP connection at %s" % command.split()[0])
                if line.startswith(tag + b" "):
                    if not line.startswith(tag + b" OK") and not command.startswith("LOGOUT"):
                        raise RuntimeError("IMAP %s: %s" % (command.split()[0], line.decode().strip()))
                    break
        sock.close()

    def _provision(self, user):
        """A PROPFIND of each home set of a user whose mailbox is made, on
        which Cyrus makes the Default calendar and address book."""
        for home in self._homes(user).values():
            status, body = self.request("PROPFIND", home, b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:">'
                                        b"<D:prop><D:resourcetype/></D:prop></D:propfind>",
                                        {"Depth": "1", "Content-Type": "application/xml"}, user=user)
            if status != 207 or b"Default/" not in body:
                raise RuntimeError("Cyrus made no Default collection in %s (%d)" % (home, status))

    @staticmethod
    def _homes(user):
        return {"caldav": "/dav/calendars/user/%s/" % user, "carddav": "/dav/addressbooks/user/%s/" % user}

    @staticmethod
    def _main_items(calendar, contacts, count):
        items = {calendar + uid("event", i) + ".ics": (event(i), "text/calendar") for i in range(count)}
        items.update({contacts + uid("contact", i) + ".vcf": (contact(i), "text/vcard") for i in range(count)})
        return items

    @property
    def url(self):
        return "http://127.0.0.1:%d/dav/" % self.port

    def add_account(self, user, count, calendars=0):
        """As Radicale.add_account(); the user was named to the constructor."""
        homes = self._homes(user)
        contacts = homes["carddav"] + "Default/"
        if not calendars:
            paths = [homes["caldav"] + "Default/"]
            self.put_items(user, self._main_items(paths[0], contacts, count))
        else:
            # The Default calendar stays, empty: the account has one more.
            paths = [homes["caldav"] + "cal-%03d/" % k for k in range(calendars)]
            items = {}
            for index, path in enumerate(paths):
                self.mkcalendar(path, user, "Calendar %d" % index)
                prefix = "cal%03d-event" % index  # UIDs are unique per account
                items.update({path + uid(prefix, i) + ".ics": (event(i, prefix=prefix), "text/calendar")
                              for i in range(count)})
            self.put_items(user, items)
        self.accounts[user] = {"calendars": paths, "contacts": contacts, "homeSets": homes}
        return self.accounts[user]

    def make_peer_home(self):
        pass  # made by the constructor

    def change_events(self, round_, user=USER):
        calendar = self.account(user)["calendars"][0]
        self.put_items(user, {calendar + uid("event", i) + ".ics": (event(i, "Changed in round %d" % round_),
                                                                    "text/calendar")
                              for i in changed_indexes(self.count, round_)})


SERVERS = {"radicale": Radicale, "xandikos": Xandikos, "cyrus": Cyrus}
