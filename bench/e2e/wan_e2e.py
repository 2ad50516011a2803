#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""Sync through a slow network, and big accounts: `quenor sync` beside a
python-caldav two-way sync peer, vdirsyncer and curl's bare requests.

Part 1, per server and per delay D (delayproxy.py between every client and
the server, holding each chunk D ms each way; D = 0 still goes through it),
each client into a fresh folder, on an account of its own seeded alike (N
events + N contacts; quenor alice, python-caldav bob, vdirsyncer carol,
curl dave):

- first: first sync into an empty folder;
- unchanged: nothing changed;
- changed: 10 events changed on the server (in every account);
- edits: 100 of the client's files edited locally, then a sync; curl sends
  the same 100 PUTs (If-Match) one after the other on one connection;
- new: 100 new files in the client's calendar folder, then a sync; curl
  sends the 100 PUTs (If-None-Match: *) one after the other.

and on Radicale an account of C calendars of 50 events (one shared account,
only read): first and unchanged sync; curl sends one calendar-query per
calendar (first) or the PROPFIND of the home (unchanged).

curl's download requests are those of curl_queries.py (the two queries, the
home PROPFINDs, the sync report). Every run is checked: the client's folder
or the server holds what the case must leave behind.

Part 2 (--scale), straight to Radicale without the proxy: quenor and the
python-caldav peer, first and unchanged sync of N + N items for each
--scale-items, and of C calendars x 50 events for each --scale-calendars.

Requests and connections are counted by the proxy (part 2: Radicale's log).
Wall time, CPU (user + system, from wait4()), peak RSS as measuring.py.

usage: wan_e2e.py --quenor PATH --json FILE [--chart FILE] [--servers radicale,cyrus]
                  [--delays 0,15,50] [--items 1000] [--edits 100] [--calendars 200] [--repetitions 1]
                  [--scale] [--scale-items 2000,20000] [--scale-calendars 20,200] [--no-wan]
                  [--workdir DIR] [--label TEXT]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))

import curl_queries  # noqa: E402
import wan_report  # noqa: E402
from measuring import disk_workdir, filesystem_of, run_facts, timed  # noqa: E402
from servers import PASSWORD, PEER_USER, SERVERS, USER, event, free_port, log, uid  # noqa: E402

PEER = os.path.join(HERE, "..", "peers", "caldav_sync_peer.py")
PROXY = os.path.join(HERE, "delayproxy.py")
# Whose account each client syncs.
ACCOUNTS = {"quenor": USER, "python-caldav": PEER_USER, "vdirsyncer": "carol", "curl": "dave"}
MANY = "erin"  # the account of many calendars
EDITS = 100  # local edits and new files (--edits)
EVENTS_PER_CALENDAR = 50
EVENTS_QUERY = (
    '<?xml version="1.0"?><C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
    "<D:prop><C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
    '<C:comp-filter name="VEVENT"/></C:comp-filter></C:filter></C:calendar-query>'
)
ETAG_PROPFIND = '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/></D:prop></D:propfind>'


class Proxy:
    def __init__(self, upstream, delay_ms):
        self.port, self.control_port = free_port(), free_port()
        self.delay_ms = delay_ms
        self.process = subprocess.Popen(
            ["/usr/bin/python3", PROXY, "--listen", str(self.port), "--upstream", str(upstream),
             "--delay-ms", str(delay_ms), "--control", str(self.control_port)], stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the delay proxy did not start")
        self.control = socket.create_connection(("127.0.0.1", self.control_port)).makefile("rw")

    def ask(self, command):
        self.control.write(command + "\n")
        self.control.flush()
        return self.control.readline()

    def reset(self):
        self.ask("reset")

    def stats(self):
        # Let the last answer's bytes pass (they are delayed too).
        time.sleep(self.delay_ms / 1000 + 0.05)
        return json.loads(self.ask("stats"))

    def stop(self):
        self.control.close()
        self.process.terminate()
        self.process.wait(10)


def item_folder(mirror, name):
    """The folder under `mirror` holding a file called `name`."""
    for root, dirs, files in os.walk(mirror):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        if name in files:
            return root
    raise RuntimeError("no %s under %s" % (name, mirror))


def item_count(mirror):
    count = 0
    for root, dirs, files in os.walk(mirror):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        count += sum(1 for n in files if n.endswith((".ics", ".vcf")) and not n.startswith("."))
    return count


def edited_indexes(count):
    return [k * count // EDITS for k in range(EDITS)]


def new_uid(round_, k):
    return uid("new-%d-" % round_, k)


class Bench:
    def __init__(self, args):
        self.args = args
        self.quenor = os.path.abspath(args.quenor)
        self.runs = []
        self.servers = []
        self.disk = disk_workdir(args.workdir)
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.server_root = tempfile.mkdtemp(prefix="quenor-wan-servers-", dir=shm)
        # Cyrus drops to its own user, which must reach its folder in here.
        os.chmod(self.server_root, 0o711)
        self.env = dict(os.environ, QUENOR_PASSWORD=PASSWORD, LC_ALL="C.UTF-8")

    def cleanup(self):
        shutil.rmtree(self.disk, ignore_errors=True)
        shutil.rmtree(self.server_root, ignore_errors=True)

    # -- clients ----------------------------------------------------------

    def command(self, client, server, url, mirror, user, first):
        if client == "quenor":
            return [self.quenor, "sync", "--json", "--user", user, url, mirror]
        if client == "python-caldav":
            # Given the calendar home, as its users configure it (Cyrus
            # refuses a PROPFIND of /dav/ itself).
            home = server.account(user)["homeSets"]["caldav"]
            return ["/usr/bin/python3", PEER, url.split("/", 3)[0] + "//" + url.split("/", 3)[2] + home, user,
                    PASSWORD, mirror]
        if client == "vdirsyncer":
            config = self.vdirsyncer_config(url, mirror, user)
            sync = "vdirsyncer -c %s sync" % config
            # Discovery makes the local collections: part of a first sync.
            return ["sh", "-c", ("yes | vdirsyncer -c %s discover >/dev/null && " % config if first else "") + sync]
        raise ValueError(client)

    def vdirsyncer_config(self, url, mirror, user):
        config = mirror + ".vdirsyncer.conf"
        if not os.path.exists(config):
            os.makedirs(mirror, exist_ok=True)
            parts = ['[general]\nstatus_path = "%s.status/"\n' % mirror]
            for pair, kind, ext in (("cal", "caldav", ".ics"), ("card", "carddav", ".vcf")):
                parts.append(
                    '[pair %s]\na = "%s_remote"\nb = "%s_local"\ncollections = ["from a"]\n'
                    'conflict_resolution = "a wins"\n\n[storage %s_remote]\ntype = "%s"\nurl = "%s"\n'
                    'username = "%s"\npassword = "%s"\n\n[storage %s_local]\ntype = "filesystem"\n'
                    'path = "%s/%s/"\nfileext = "%s"\n'
                    % (pair, pair, pair, pair, kind, url, user, PASSWORD, pair, mirror, pair, ext))
            with open(config, "w") as f:
                f.write("\n".join(parts))
        return config

    def curl(self, server, folder, name, url, user, requests):
        return ["curl", "-K", curl_queries.config(folder, name, url, user, PASSWORD, requests)]

    def put_requests(self, server, folder, name, url, user, items, condition):
        """A curl configuration sending the PUTs {path: (text, etag)} one
        after the other."""
        lines = []
        for index, (path, (text, etag)) in enumerate(items.items()):
            body = os.path.join(folder, "%s-%d.ics" % (name, index))
            with open(body, "w", newline="") as f:
                f.write(text)
            if lines:
                lines.append("next")
            header = "If-Match: %s" % etag if condition == "match" else "If-None-Match: *"
            lines += ['url = "%s%s"' % (url.rstrip("/") + "/", path.lstrip("/")), 'request = "PUT"',
                      'user = "%s:%s"' % (user, PASSWORD), 'header = "Content-Type: text/calendar"',
                      'header = "%s"' % header.replace("\\", "\\\\").replace('"', '\\"'), 'data-binary = "@%s"' % body, 'output = "/dev/null"', "silent",
                      "fail"]
        path = os.path.join(folder, name + ".curl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return ["curl", "-K", path]

    # -- measuring --------------------------------------------------------

    def measure(self, server, proxy, delay, case, client, rep, command, check, extra=None):
        if proxy:
            proxy.reset()
        else:
            mark = server.log_mark()
        figures = timed(command, self.env, check=False)
        if proxy:
            stats = proxy.stats()
        else:
            time.sleep(0.2)
            requests, _ = server.requests_since(mark)
            stats = {"requests": requests, "requestCount": sum(requests.values()), "connections": None}
        found = check(figures) if check else {"ok": figures["status"] == 0}
        if figures["status"] != 0:
            found["ok"] = False
            found["stderr"] = figures["stderr"][-400:]
        for key in ("stdout", "stderr"):
            figures.pop(key, None)
        figures.update({"server": server.name, "delayMs": delay, "case": case, "client": client,
                        "repetition": rep, "requests": stats["requests"], "requestCount": stats["requestCount"],
                        "connections": stats["connections"], "check": found, **(extra or {})})
        self.runs.append(figures)
        log("  %-8s D=%-3s %-10s %-13s rep %d: wall %8.0f ms  cpu %6.0f ms  rss %6.1f MB  %4d requests"
            " %4s conn  %s" % (server.name, delay, case, client, rep, figures["wallMs"], figures["cpuMs"],
                               figures["peakRssKiB"] / 1024, figures["requestCount"],
                               stats["connections"] if stats["connections"] is not None else "-",
                               "ok" if found.get("ok") else found))
        return figures

    def server_events(self, server, user, calendar, marker):
        status, body = server.request("REPORT", calendar, EVENTS_QUERY,
                                      {"Depth": "1", "Content-Type": "application/xml; charset=utf-8"}, user)
        if status != 207:
            raise RuntimeError("%s answered %d to the check's query of %s" % (server.name, status, calendar))
        text = body.decode(errors="replace")
        return text.count("BEGIN:VEVENT"), text.count(marker)

    def etags(self, server, user, calendar):
        status, body = server.request("PROPFIND", calendar, ETAG_PROPFIND,
                                      {"Depth": "1", "Content-Type": "application/xml; charset=utf-8"}, user)
        if status != 207:
            raise RuntimeError("%s answered %d to the etag listing of %s" % (server.name, status, calendar))
        found = {}
        for response in ElementTree.fromstring(body).iter("{DAV:}response"):
            etag = response.findtext(".//{DAV:}getetag")
            if etag:
                found[response.findtext("{DAV:}href").rsplit("/", 1)[-1]] = etag
        return found

    # -- part 1 -----------------------------------------------------------

    def run_wan(self, kind):
        count = self.args.items
        folder = tempfile.mkdtemp(prefix="%s-" % kind, dir=self.server_root)
        many = self.args.calendars if kind == "radicale" or self.args.many_everywhere else 0
        log("%s: %d events + %d contacts per account%s" % (kind, count, count,
                                                           ", %d calendars x %d events" % (many, EVENTS_PER_CALENDAR)
                                                           if many else ""))
        started = time.monotonic()
        server = SERVERS[kind](folder, count, users=("carol", "dave", MANY))
        try:
            for client, user in ACCOUNTS.items():
                if user != USER:
                    server.add_account(user, count)
            if many:
                server.add_account(MANY, EVENTS_PER_CALENDAR, calendars=many)
            log("  seeded in %.1f s" % (time.monotonic() - started))
            self.servers.append(server.describe() | {"count": count, "calendarsOfMany": many})
            self.warm(server)
            for round_, delay in enumerate(self.args.delays):
                proxy = Proxy(server.port, delay)
                try:
                    for rep in range(self.args.repetitions):
                        self.wan_round(server, proxy, delay, round_ * self.args.repetitions + rep, rep)
                        if many:
                            self.many_round(server, proxy, delay, rep, many)
                finally:
                    proxy.stop()
        finally:
            server.stop()

    def warm(self, server):
        """Lets the server read every item once (Radicale's cache) before
        any client is timed; checks the bare queries get everything."""
        users = list(ACCOUNTS.values()) + ([MANY] if MANY in getattr(server, "accounts", {}) else [])
        for user in users:
            account = server.account(user)
            got = 0
            for path in account["calendars"] + [account["contacts"]]:
                query = curl_queries.CALENDAR_QUERY if path != account["contacts"] else curl_queries.ADDRESSBOOK_QUERY
                status, body = server.request("REPORT", path, query, {"Depth": "1",
                                              "Content-Type": "application/xml; charset=utf-8"}, user)
                if status != 207:
                    raise RuntimeError("%s: the bare query of %s answered %d" % (server.name, path, status))
                got += body.count(b"BEGIN:VCALENDAR") + body.count(b"BEGIN:VCARD")
            expected = (2 * server.count if user != MANY
                        else len(account["calendars"]) * EVENTS_PER_CALENDAR)
            if got != expected:
                raise RuntimeError("%s: %s's queries returned %d items, expected %d" % (server.name, user, got,
                                                                                         expected))

    def wan_round(self, server, proxy, delay, round_, rep):
        count = server.count
        url = server.url.replace(":%d/" % server.port, ":%d/" % proxy.port)
        root = "http://127.0.0.1:%d/" % proxy.port  # curl's requests name absolute paths
        work = os.path.join(self.disk, "%s-%d-%d" % (server.name, delay, rep))
        os.makedirs(work)
        mirrors = {client: os.path.join(work, client) for client in ACCOUNTS}
        dave = server.account("dave")
        curl_first = curl_queries.first_sync(dave["calendars"][0], dave["contacts"])
        curl_unchanged = curl_queries.unchanged_sync(dave["homeSets"])
        changed_text = "Changed in round %d" % round_
        edited_text = "Edited in round %d" % round_
        downloads = {"first": 2 * count, "unchanged": 0, "changed": 10}
        for case in ("first", "unchanged", "changed"):
            if case == "changed":
                token = self.sync_token(server, "dave", dave["calendars"][0])
                for user in ACCOUNTS.values():
                    server.change_events(round_, user)
                for user in ACCOUNTS.values():
                    for home in sorted(set(server.account(user)["homeSets"].values())):
                        server.request("PROPFIND", home, curl_queries.HOME_PROPFIND, {"Depth": "1", "Content-Type": "application/xml; charset=utf-8"}, user)
                curl_requests = curl_queries.changed_sync(dave["homeSets"], dave["calendars"][0], token)
            else:
                curl_requests = curl_first if case == "first" else curl_unchanged
            for client, user in ACCOUNTS.items():
                if client == "curl":
                    command = self.curl(server, work, case, root, user, curl_requests)
                else:
                    command = self.command(client, server, url, mirrors[client], user, case == "first")
                self.measure(server, proxy, delay, case, client, rep, command,
                             self.download_check(client, mirrors[client], count, downloads[case],
                                                 changed_text if case == "changed" else None))
        for case in ("edits", "new"):
            for client, user in ACCOUNTS.items():
                calendar = server.account(user)["calendars"][0]
                if case == "edits":
                    texts = {uid("event", i) + ".ics": event(i, edited_text) for i in edited_indexes(count)}
                else:
                    texts = {new_uid(round_, k) + ".ics": event_with_uid(new_uid(round_, k), k)
                             for k in range(EDITS)}
                if client == "curl":
                    etags = self.etags(server, user, calendar) if case == "edits" else {}
                    command = self.put_requests(server, work, "%s-put" % case, root, user,
                                                {calendar + name: (text, etags.get(name))
                                                 for name, text in texts.items()},
                                                "match" if case == "edits" else "none")
                else:
                    target = item_folder(mirrors[client], uid("event", 0) + ".ics")
                    for name, text in texts.items():
                        with open(os.path.join(target, name), "w", newline="") as f:
                            f.write(text)
                    command = self.command(client, server, url, mirrors[client], user, False)
                events = count + (EDITS if case == "new" else 0)
                self.measure(server, proxy, delay, case, client, rep, command,
                             self.upload_check(server, user, calendar, events, edited_text))
        # The next round starts from accounts of N events again.
        for user in ACCOUNTS.values():
            calendar = server.account(user)["calendars"][0]
            for k in range(EDITS):
                server.request("DELETE", calendar + new_uid(round_, k) + ".ics", b"", None, user)
        shutil.rmtree(work, ignore_errors=True)

    def many_round(self, server, proxy, delay, rep, calendars):
        url = server.url.replace(":%d/" % server.port, ":%d/" % proxy.port)
        root = "http://127.0.0.1:%d/" % proxy.port
        work = os.path.join(self.disk, "%s-%d-%d-many" % (server.name, delay, rep))
        os.makedirs(work)
        account = server.account(MANY)
        items = calendars * EVENTS_PER_CALENDAR
        queries = [("REPORT", path, "1", curl_queries.CALENDAR_QUERY) for path in account["calendars"]]
        queries.append(("REPORT", account["contacts"], "1", curl_queries.ADDRESSBOOK_QUERY))
        for case, curl_requests in (("first", queries), ("unchanged", curl_queries.unchanged_sync(account["homeSets"]))):
            for client in ACCOUNTS:
                mirror = os.path.join(work, client)
                if client == "curl":
                    command = self.curl(server, work, "many-" + case, root, MANY, curl_requests)
                else:
                    command = self.command(client, server, url, mirror, MANY, case == "first")
                self.measure(server, proxy, delay, "%d calendars %s" % (calendars, case), client, rep, command,
                             self.download_check(client, mirror, None, items if case == "first" else 0, None,
                                                 mirror_items=items))
        shutil.rmtree(work, ignore_errors=True)

    def sync_token(self, server, user, path):
        status, body = server.request("PROPFIND", path, curl_queries.TOKEN_PROPFIND,
                                      {"Depth": "0", "Content-Type": "application/xml; charset=utf-8"}, user)
        token = ElementTree.fromstring(body).findtext(".//{DAV:}sync-token")
        if status != 207 or not token:
            raise RuntimeError("%s gave no sync token for %s" % (server.name, path))
        return token

    # -- checks -------------------------------------------------------------

    def download_check(self, client, mirror, count, expected, changed_text, mirror_items=None):
        """What the client says it fetched (quenor, python-caldav) and what
        its folder holds: every item, the changed ones with their text."""
        def check(figures):
            if client == "curl":
                return {"ok": figures["status"] == 0}
            found = {"mirrorItems": item_count(mirror)}
            want = mirror_items if mirror_items is not None else 2 * count
            ok = found["mirrorItems"] == want
            out = figures["stdout"].strip()
            try:
                doc = json.loads(out)  # quenor's --json document
            except ValueError:
                try:
                    doc = json.loads(out.splitlines()[-1])  # the peer's last line
                except (ValueError, IndexError):
                    doc = {}
            if client == "quenor":
                found["fetched"] = (doc.get("new") or 0) + (doc.get("changed") or 0)
                ok = ok and found["fetched"] == expected
            elif client == "python-caldav":
                found["fetched"] = doc.get("fetched")
                ok = ok and found["fetched"] == expected
            if changed_text:
                found["changedInFolder"] = sum(
                    1 for root, dirs, files in os.walk(mirror) for n in files if n.endswith(".ics")
                    and changed_text in open(os.path.join(root, n), errors="replace").read())
                ok = ok and found["changedInFolder"] == 10
            found["ok"] = ok
            return found
        return check

    def upload_check(self, server, user, calendar, events, edited_text):
        def check(figures):
            total, edited = self.server_events(server, user, calendar, edited_text)
            return {"serverEvents": total, "serverEdited": edited,
                    "ok": figures["status"] == 0 and total == events and edited == min(EDITS, server.count)}
        return check

    # -- part 2 -----------------------------------------------------------

    def run_scale(self):
        for count in self.args.scale_items:
            folder = tempfile.mkdtemp(prefix="scale-%d-" % count, dir=self.server_root)
            log("scale: radicale with %d events + %d contacts" % (count, count))
            server = SERVERS["radicale"](folder, count)
            try:
                self.warm_user(server, USER, 2 * count)
                self.scale_runs(server, USER, "%d items" % (2 * count), 2 * count)
            finally:
                server.stop()
        if self.args.scale_calendars:
            folder = tempfile.mkdtemp(prefix="scale-calendars-", dir=self.server_root)
            users = tuple("many%d" % c for c in self.args.scale_calendars)
            log("scale: radicale with %s calendars of %d events"
                % (" and ".join(map(str, self.args.scale_calendars)), EVENTS_PER_CALENDAR))
            server = SERVERS["radicale"](folder, 1, users=users)
            try:
                for calendars, user in zip(self.args.scale_calendars, users):
                    server.add_account(user, EVENTS_PER_CALENDAR, calendars=calendars)
                    self.warm_user(server, user, calendars * EVENTS_PER_CALENDAR)
                    self.scale_runs(server, user, "%d calendars" % calendars, calendars * EVENTS_PER_CALENDAR)
            finally:
                server.stop()

    def warm_user(self, server, user, expected):
        account = server.account(user)
        got = 0
        for path in account["calendars"] + [account["contacts"]]:
            query = curl_queries.ADDRESSBOOK_QUERY if path == account["contacts"] else curl_queries.CALENDAR_QUERY
            _, body = server.request("REPORT", path, query,
                                     {"Depth": "1", "Content-Type": "application/xml; charset=utf-8"}, user)
            got += body.count(b"BEGIN:VCALENDAR") + body.count(b"BEGIN:VCARD")
        if got != expected:
            raise RuntimeError("scale: %d items on the server, expected %d" % (got, expected))

    def scale_runs(self, server, user, size, items):
        for rep in range(self.args.repetitions):
            work = os.path.join(self.disk, "scale-%s-%d" % (size.replace(" ", "-"), rep))
            os.makedirs(work)
            for case in ("first", "unchanged"):
                for client in ("quenor", "python-caldav"):
                    mirror = os.path.join(work, client)
                    self.measure(server, None, None, "scale %s %s" % (size, case), client, rep,
                                 self.command(client, server, server.url, mirror, user, case == "first"),
                                 self.download_check(client, mirror, None, items if case == "first" else 0, None,
                                                     mirror_items=items))
            shutil.rmtree(work, ignore_errors=True)


def event_with_uid(identifier, k):
    return event(0, "New local event %d" % k).replace("UID:%s" % uid("event", 0), "UID:%s" % identifier)


def main():
    global EDITS
    parser = argparse.ArgumentParser()
    parser.add_argument("--quenor", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--chart", help="SVG chart (default: wan-chart.svg beside the JSON)")
    parser.add_argument("--servers", default="radicale,cyrus")
    parser.add_argument("--delays", default="0,15,50", help="one-way delays in ms")
    parser.add_argument("--items", type=int, default=1000, help="events and contacts per account")
    parser.add_argument("--calendars", type=int, default=200, help="calendars of the many-calendar account (0: none)")
    parser.add_argument("--many-everywhere", action="store_true", help="that account on every server, not only Radicale")
    parser.add_argument("--edits", type=int, default=EDITS, help="local edits and new files per case")
    parser.add_argument("--repetitions", type=int, default=1)
    parser.add_argument("--scale", action="store_true", help="also part 2")
    parser.add_argument("--no-wan", action="store_true", help="part 2 only")
    parser.add_argument("--scale-items", default="2000,20000", help="events (and as many contacts) per run")
    parser.add_argument("--scale-calendars", default="20,200")
    parser.add_argument("--workdir", help="folder on a disk file system for the mirrors (default: here)")
    parser.add_argument("--label", help="what was measured, e.g. the commit")
    args = parser.parse_args()
    args.delays = [int(d) for d in args.delays.split(",") if d]
    EDITS = args.edits
    args.scale_items = [int(n) // 2 for n in args.scale_items.split(",") if n]
    args.scale_calendars = [int(n) for n in args.scale_calendars.split(",") if n]
    chart = args.chart or os.path.join(os.path.dirname(os.path.abspath(args.json)), "wan-chart.svg")
    if shutil.which("vdirsyncer") is None:
        parser.error("vdirsyncer is not installed (scripts/install-deps.sh --all)")

    bench = Bench(args)
    started = time.time()
    load_before = os.getloadavg()
    failures = []

    def save():
        # After every part: a run cut short (a full disk, a server that
        # would not start) keeps what it measured.
        result = {"wanRuns": bench.runs, "servers": bench.servers, "repetitions": args.repetitions,
                  "delaysMs": args.delays, "items": args.items, "edits": EDITS, "failures": failures,
                  **run_facts(bench.quenor, filesystem_of(bench.disk), load_before, started, args.label)}
        result["wan"] = wan_report.summarise(bench.runs)
        result["targets"] = wan_report.targets(result["wan"])
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
        return result

    result = save()
    parts = []
    if not args.no_wan:
        for kind in [k for k in args.servers.split(",") if k]:
            if kind == "cyrus" and not SERVERS["cyrus"].installed():
                log("note: Cyrus is not installed; left out")
                continue
            parts.append((kind, lambda kind=kind: bench.run_wan(kind)))
    if args.scale or args.no_wan:
        parts.append(("scale", bench.run_scale))
    try:
        for name, part in parts:
            try:
                part()
            except Exception as error:  # noqa: BLE001 - the other parts still run
                log("%s failed: %s" % (name, error))
                failures.append({"part": name, "error": str(error)[-1000:]})
            result = save()
    finally:
        bench.cleanup()
    print(wan_report.markdown(result))
    for failure in failures:
        print("\nFAILED: %s: %s" % (failure["part"], failure["error"]))
    wan_report.write_chart(result, chart)
    print("\nwritten to %s and %s" % (args.json, chart))
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
