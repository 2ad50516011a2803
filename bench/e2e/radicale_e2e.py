#!/usr/bin/python3
"""End-to-end sync benchmark against a Radicale started on loopback.

For each account size: a throwaway Radicale (htpasswd, plain user alice) whose
storage folder is seeded directly with N events and N contacts. Then, three
times: `quenor sync` into an empty folder, again with nothing changed, again
after 10 changed events; python-caldav doing discovery, listing and multiget;
and curl sending only the listing REPORT and the multiget per collection.
Requests are counted from Radicale's own log ("<METHOD> request for ...").

usage: radicale_e2e.py --quenor PATH --json FILE [--sizes 1000,5000] [--repetitions 3]
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "peers", "caldav_peer.py")
USER, PASSWORD = "alice", "secret"
REQUEST_LINE = re.compile(r"\[INFO\] ([A-Z]+) request for '([^']*)'")
RESPONSE_LINE = re.compile(r"\[INFO\] [A-Z]+ response status for '[^']*'.*? in ([0-9.]+) seconds")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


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


class Radicale:
    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.storage = os.path.join(folder, "collections")
        self.log_path = os.path.join(folder, "radicale.log")
        with open(os.path.join(folder, "users"), "w") as f:
            f.write("%s:%s\n" % (USER, PASSWORD))
        with open(os.path.join(folder, "config"), "w") as f:
            f.write(
                "[server]\nhosts = 127.0.0.1:%d\n[auth]\ntype = htpasswd\nhtpasswd_filename = %s\n"
                "htpasswd_encryption = plain\ndelay = 0\n[rights]\ntype = owner_only\n"
                "[storage]\nfilesystem_folder = %s\n[web]\ntype = none\n[logging]\nlevel = info\n"
                % (self.port, os.path.join(folder, "users"), self.storage)
            )
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(
            ["radicale", "--config", os.path.join(folder, "config")],
            stdout=self.log_file,
            stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("Radicale did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log_file.close()

    def request(self, method, path, body=b"", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        import base64

        all_headers = {"Authorization": "Basic " + base64.b64encode(b"alice:secret").decode()}
        all_headers.update(headers or {})
        connection.request(method, path, body, all_headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, data

    def collection_dir(self, name):
        return os.path.join(self.storage, "collection-root", USER, name)

    def log_mark(self):
        self.log_file.flush()
        return os.path.getsize(self.log_path)

    def requests_since(self, mark):
        """Requests by "METHOD path" and the server's own time spent on them."""
        with open(self.log_path, errors="replace") as f:
            f.seek(mark)
            methods = {}
            server_seconds = 0.0
            for line in f:
                answered = RESPONSE_LINE.search(line)
                if answered:
                    server_seconds += float(answered.group(1))
                match = REQUEST_LINE.search(line)
                if match:
                    key = "%s %s" % (match.group(1), match.group(2))
                    methods[key] = methods.get(key, 0) + 1
        return methods, server_seconds * 1000


def create_and_check_layout(server):
    """Creates both collections over HTTP and one item in each, to learn the
    layout Radicale writes before seeding it directly."""
    mkcol = (
        '<?xml version="1.0"?><D:mkcol xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:set><D:prop>'
        "<D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype><D:displayname>Contacts</D:displayname>"
        "</D:prop></D:set></D:mkcol>"
    )
    mkcalendar = (
        '<?xml version="1.0"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop>'
        "<D:displayname>Calendar</D:displayname><C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
        "<C:comp name=\"VTODO\"/></C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>"
    )
    xml = {"Content-Type": "application/xml; charset=utf-8"}
    assert server.request("MKCALENDAR", "/alice/calendar/", mkcalendar, xml)[0] == 201
    assert server.request("MKCOL", "/alice/contacts/", mkcol, xml)[0] == 201
    probe_event = event(999999)
    probe_contact = contact(999999)
    assert server.request("PUT", "/alice/calendar/probe.ics", probe_event, {"Content-Type": "text/calendar"})[0] == 201
    assert server.request("PUT", "/alice/contacts/probe.vcf", probe_contact, {"Content-Type": "text/vcard"})[0] == 201
    for name, item, text in (("calendar", "probe.ics", probe_event), ("contacts", "probe.vcf", probe_contact)):
        folder = server.collection_dir(name)
        props = json.load(open(os.path.join(folder, ".Radicale.props")))
        stored = open(os.path.join(folder, item), newline="").read()
        if "tag" not in props or stored.replace("\r\n", "\n").strip() != text.replace("\r\n", "\n").strip():
            log("note: Radicale stored %s/%s differently from what was sent" % (name, item))
        os.remove(os.path.join(folder, item))
    log("layout: %s/{.Radicale.props, <name>.ics|.vcf}" % os.path.join(server.storage, "collection-root", USER))


def seed(server, count):
    for name, make, suffix, prefix in (("calendar", event, ".ics", "event"), ("contacts", contact, ".vcf", "contact")):
        folder = server.collection_dir(name)
        for i in range(count):
            with open(os.path.join(folder, uid(prefix, i) + suffix), "w", newline="") as f:
                f.write(make(i))
        # Radicale rebuilds its item cache for files it has not seen.
        shutil.rmtree(os.path.join(folder, ".Radicale.cache"), ignore_errors=True)


def timed(command, env=None):
    """Runs `command` and returns its wall time, its user + system CPU time
    (wait4() of the /usr/bin/time wrapper, which includes the command it
    waited for) and its peak resident set (from /usr/bin/time: a child forked
    straight from this interpreter would count the interpreter's pages)."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.monotonic()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out, err = child.communicate()
        wall = time.monotonic() - start
        peak = int(report.read().strip().splitlines()[-1])
    usage = child_usage.pop(child.pid, None)
    if child.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (command[0], child.returncode, err.decode()[-2000:]))
    return {
        "wallMs": wall * 1000,
        "cpuMs": (usage.ru_utime + usage.ru_stime) * 1000,
        "userMs": usage.ru_utime * 1000,
        "sysMs": usage.ru_stime * 1000,
        "peakRssKiB": peak,
        "stdout": out.decode(errors="replace"),
    }


# Popen reaps its children with waitpid(); wait4() keeps each child's own
# resource usage, so route the reaping through it.
child_usage = {}
_original_waitpid = os.waitpid


def _waitpid_with_usage(pid, options):
    if pid <= 0:
        return _original_waitpid(pid, options)
    reaped, status, usage = os.wait4(pid, options)
    if reaped:
        child_usage[reaped] = usage
    return reaped, status


os.waitpid = _waitpid_with_usage


def curl_config(server, folder, count):
    """One curl process, one connection: listing REPORT and multiget for each
    collection, bodies as a client would send them."""
    lines = []
    base = "http://127.0.0.1:%d" % server.port
    collections = (
        ("calendar", "event", ".ics", "urn:ietf:params:xml:ns:caldav", "C",
         '<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/>'
         '<D:resourcetype/></D:prop><C:filter><C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT"/>'
         "</C:comp-filter></C:filter></C:calendar-query>",
         "calendar-multiget", "calendar-data"),
        ("contacts", "contact", ".vcf", "urn:ietf:params:xml:ns:carddav", "CR",
         '<CR:addressbook-query xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:prop><D:getetag/>'
         "<D:resourcetype/></D:prop></CR:addressbook-query>",
         "addressbook-multiget", "address-data"),
    )
    for name, prefix, suffix, ns, p, listing, multiget, data in collections:
        path = "/alice/%s/" % name
        list_file = os.path.join(folder, name + "-list.xml")
        get_file = os.path.join(folder, name + "-multiget.xml")
        with open(list_file, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n' + listing)
        with open(get_file, "w") as f:
            f.write(
                '<?xml version="1.0" encoding="UTF-8"?>\n<%s:%s xmlns:D="DAV:" xmlns:%s="%s"><D:prop><D:getetag/>'
                "<%s:%s/></D:prop>" % (p, multiget, p, ns, p, data)
                + "".join("<D:href>%s%s%s</D:href>" % (path, uid(prefix, i), suffix) for i in range(count))
                + "</%s:%s>\n" % (p, multiget)
            )
        for depth, body in (("1", list_file), ("0", get_file)):
            if lines:
                lines.append("next")
            lines += [
                'url = "%s%s"' % (base, path),
                'request = "REPORT"',
                'user = "%s:%s"' % (USER, PASSWORD),
                'header = "Depth: %s"' % depth,
                'header = "Content-Type: application/xml; charset=utf-8"',
                'data-binary = "@%s"' % body,
                'output = "/dev/null"',
                "silent",
                "fail",
            ]
    config = os.path.join(folder, "curl.conf")
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    return config


def change_events(server, count, repetition):
    """Rewrites 10 event files in place; Radicale notices changed files."""
    folder = server.collection_dir("calendar")
    for k in range(10):
        i = (repetition * 10 + k) % count
        with open(os.path.join(folder, uid("event", i) + ".ics"), "w", newline="") as f:
            f.write(event(i, "Changed in round %d" % repetition))


def run_size(quenor, count, repetitions, workroot):
    folder = tempfile.mkdtemp(prefix="radicale-%d-" % count, dir=workroot)
    server = Radicale(folder)
    results = []
    try:
        create_and_check_layout(server)
        seed(server, count)
        url = "http://127.0.0.1:%d/" % server.port
        env = dict(os.environ, QUENOR_PASSWORD=PASSWORD, LC_ALL="C.UTF-8")
        curl = curl_config(server, folder, count)
        # Warm Radicale's item cache once so no client pays for the rebuild.
        timed(["curl", "-K", curl])

        def measure(label, command, check=None, env=None, rep=0):
            mark = server.log_mark()
            figures = timed(command, env)
            time.sleep(0.2)  # the log line of the last request is written on arrival; be safe
            figures["requests"], figures["serverMs"] = server.requests_since(mark)
            figures["requestCount"] = sum(figures["requests"].values())
            figures["client"] = label
            figures["count"] = count
            figures["repetition"] = rep
            out = figures.pop("stdout")
            if check:
                figures["check"] = check(out)
            results.append(figures)
            log("  %-16s %5d rep %d: wall %7.0f ms (server %6.0f ms)  cpu %7.0f ms  rss %6.1f MB  %d requests %s  %s"
                % (label, count, rep, figures["wallMs"], figures["serverMs"], figures["cpuMs"], figures["peakRssKiB"] / 1024,
                   figures["requestCount"], figures["requests"], figures.get("check", "")))

        def sync_summary(out):
            try:
                doc = json.loads(out)
                return {"new": doc.get("new"), "changed": doc.get("changed"), "deleted": doc.get("deleted")}
            except ValueError:
                return {"output": out[-300:]}

        for rep in range(repetitions):
            target = os.path.join(folder, "mirror-%d" % rep)
            sync = [quenor, "sync", "--json", "--user", USER, url, target]
            measure("quenor-first", sync, sync_summary, env, rep)
            measure("quenor-unchanged", sync, sync_summary, env, rep)
            change_events(server, count, rep)
            measure("quenor-10-changed", sync, sync_summary, env, rep)
            measure("python-caldav", ["/usr/bin/python3", PEER, url, USER, PASSWORD], lambda o: o.strip(), None, rep)
            measure("python-caldav+files",
                    ["/usr/bin/python3", PEER, url, USER, PASSWORD, os.path.join(folder, "peer-%d" % rep)],
                    lambda o: o.strip(), None, rep)
            measure("curl", ["curl", "-K", curl], None, None, rep)
    finally:
        server.stop()
    return results


def summarise(results):
    rows = {}
    for r in results:
        rows.setdefault((r["count"], r["client"]), []).append(r)
    table = []
    for (count, client), runs in sorted(rows.items(), key=lambda kv: (kv[0][0], order(kv[0][1]))):
        line = {"count": count, "client": client}
        for key in ("wallMs", "serverMs", "cpuMs", "userMs", "sysMs", "peakRssKiB", "requestCount"):
            line[key] = statistics.median(r[key] for r in runs)
        line["requests"] = runs[0]["requests"]
        if "check" in runs[0]:
            line["check"] = runs[0]["check"]
        table.append(line)
    # Ratios of quenor's first sync against the peer and the lower bound.
    for line in table:
        if line["client"] != "quenor-first":
            continue
        for other, name in (("python-caldav", "Peer"), ("python-caldav+files", "PeerWithFiles"),
                            ("curl", "LowerBound")):
            ref = next((l for l in table if l["count"] == line["count"] and l["client"] == other), None)
            if not ref:
                continue
            for key in ("wallMs", "cpuMs", "peakRssKiB", "requestCount"):
                line[key + "Vs" + name] = line[key] / ref[key] if ref[key] else None
    return table


def order(client):
    return ["quenor-first", "quenor-unchanged", "quenor-10-changed", "python-caldav", "python-caldav+files",
            "curl"].index(client)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quenor", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--sizes", default="1000,5000")
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    # On tmpfs when there is one: the server's storage and the mirrors then
    # cost what the clients do, not what the disk's journal and inode
    # allocator happen to cost after earlier runs.
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    workroot = tempfile.mkdtemp(prefix="quenor-bench-", dir=shm)
    results = []
    try:
        for count in [int(s) for s in args.sizes.split(",") if s]:
            log("Radicale with %d events and %d contacts" % (count, count))
            results += run_size(os.path.abspath(args.quenor), count, args.repetitions, workroot)
    finally:
        shutil.rmtree(workroot, ignore_errors=True)
    with open(args.json, "w") as f:
        json.dump({"endToEnd": summarise(results), "endToEndRuns": results, "repetitions": args.repetitions}, f,
                  indent=1)


if __name__ == "__main__":
    main()
