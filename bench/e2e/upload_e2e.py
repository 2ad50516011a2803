#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""Upload benchmark of two-way `quenor sync` beside python-caldav's saves,
against throwaway servers on loopback.

Per server and repetition, into a fresh empty calendar each (the server also
holds a default calendar with a few events):

- new: the mirror was synced once; N new .ics files are written into the
  calendar's folder, then `quenor sync --protocol caldav` uploads them. The
  peer (peers/caldav_upload_peer.py) saves the same N events with
  `Calendar.save_event()` into a calendar of a second account, which alice's
  sync never sees.
- edits: K of those files get a new SUMMARY, then `quenor sync`; the peer
  loads the same K events (untimed) and saves each after setting its data.

quenor is timed as a whole process (wall around it, CPU from wait4(), peak
RSS from /usr/bin/time); so is the peer for new events. For edits the peer
times its saves alone and the requests are counted from the moment it has
loaded the events. Requests from the server's log. Every run is checked
against the server: the calendar holds N events, K of them with the edited
text, and quenor's --json counts say what it uploaded.

usage: upload_e2e.py --quenor PATH --json FILE [--servers radicale,xandikos] [--events 1000]
                     [--edits 100] [--repetitions 3] [--workdir DIR] [--label TEXT]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import upload_report  # noqa: E402
from measuring import disk_workdir, filesystem_of, run_facts, timed  # noqa: E402
from servers import PASSWORD, PEER_USER, SERVERS, USER, event, log, uid  # noqa: E402

PEER = os.path.join(HERE, "..", "peers", "caldav_upload_peer.py")
# The default calendar and address book hold a few items, as a used account does.
SEEDED = 5
MKCALENDAR = (
    '<?xml version="1.0"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set>'
    "<D:prop><D:displayname>Uploads</D:displayname><C:supported-calendar-component-set>"
    '<C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set></D:prop></D:set>'
    "</C:mkcalendar>"
)
EVENTS_QUERY = (
    '<?xml version="1.0"?><C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
    "<D:prop><C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
    '<C:comp-filter name="VEVENT"/></C:comp-filter></C:filter></C:calendar-query>'
)


def name_of(index):
    return uid("event", index) + ".ics"


def edited_indexes(count, edits):
    """K indexes spread over the N events."""
    return [k * count // edits for k in range(edits)]


def edited_text(rep):
    return "Edited in round %d" % rep


def write_events(folder, texts):
    os.makedirs(folder, exist_ok=True)
    for name, text in texts.items():
        with open(os.path.join(folder, name), "w", newline="") as f:
            f.write(text)


def item_files(folder):
    return [n for n in os.listdir(folder) if n.endswith(".ics") and not n.startswith(".")]


class Bench:
    def __init__(self, args):
        self.quenor = os.path.abspath(args.quenor)
        self.count = args.events
        self.edits = args.edits
        self.repetitions = args.repetitions
        self.runs = []
        self.servers = []
        self.disk = disk_workdir(args.workdir)
        # The servers' storage on tmpfs when there is one: their disk is not
        # what is measured.
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.server_root = tempfile.mkdtemp(prefix="quenor-upload-servers-", dir=shm)
        self.env = dict(os.environ, QUENOR_PASSWORD=PASSWORD, LC_ALL="C.UTF-8")

    def cleanup(self):
        shutil.rmtree(self.disk, ignore_errors=True)
        shutil.rmtree(self.server_root, ignore_errors=True)

    def record(self, server, scenario, client, rep, figures, mark, count, check):
        time.sleep(0.2)  # Xandikos logs a request once answered; let the last line land
        requests, server_ms = server.requests_since(mark)
        # After the count: the check's own requests are not the client's.
        figures["check"] = check()
        for key in ("stdout", "stderr", "status"):
            figures.pop(key, None)
        figures.update({"server": server.name, "scenario": scenario, "client": client, "repetition": rep,
                        "count": count, "requests": requests, "requestCount": sum(requests.values())})
        if server_ms:
            figures["serverMsTotal"] = sum(server_ms.values())
        self.runs.append(figures)
        log("  %-8s %-6s %-13s rep %d: wall %7.0f ms  cpu %6.0f ms  %5d requests  %s"
            % (server.name, scenario, client, rep, figures["wallMs"], figures["cpuMs"], figures["requestCount"],
               figures["check"]))

    def server_events(self, server, path, user, marker):
        """(events in the calendar, how many of them hold `marker`), read
        with one calendar-query."""
        status, body = server.request("REPORT", path, EVENTS_QUERY,
                                      {"Depth": "1", "Content-Type": "application/xml; charset=utf-8"}, user)
        if status != 207:
            raise RuntimeError("%s answered %d to the check's query of %s" % (server.name, status, path))
        text = body.decode(errors="replace")
        return text.count("BEGIN:VEVENT"), text.count(marker)

    def quenor_sync(self, server, scenario, rep, mirror, calendar, expected_edited):
        command = [self.quenor, "sync", "--json", "--protocol", "caldav", "--user", USER, server.url, mirror]
        mark = server.log_mark()
        figures = timed(command, self.env, check=False)
        figures["timing"] = "process"
        count = self.count if scenario == "new" else self.edits
        folder = os.path.join(mirror, calendar.rstrip("/").rsplit("/", 1)[-1])

        def check():
            status, out, err = figures["status"], figures["stdout"], figures["stderr"]
            try:
                doc = json.loads(out)
            except ValueError:
                doc = {}
            uploaded = doc.get("serverNew" if scenario == "new" else "serverChanged") or 0
            events, edited = self.server_events(server, calendar, USER, edited_text(rep))
            files = len(item_files(folder))
            ok = (status == 0 and uploaded == count and events == self.count and edited == expected_edited
                  and files == self.count)
            found = {"status": status, "uploaded": uploaded, "downloaded": (doc.get("new") or 0)
                     + (doc.get("changed") or 0), "serverEvents": events, "serverEdited": edited,
                     "mirrorFiles": files, "ok": ok}
            if "serverNew" not in doc:
                found["note"] = "no serverNew in --json: this quenor does not upload"
            if status != 0:
                found["stderr"] = err[-300:]
            return found

        self.record(server, scenario, "quenor", rep, figures, mark, count, check)

    def peer_save(self, server, scenario, rep, calendar, folder, expected_edited):
        command = ["/usr/bin/python3", PEER, server.url, PEER_USER, PASSWORD, server.url.rstrip("/") + calendar,
                   scenario, folder]
        count = self.count if scenario == "new" else self.edits
        if scenario == "new":
            mark = server.log_mark()
            figures = timed(command)
            figures["timing"] = "process"
            saves = json.loads(figures["stdout"].strip().splitlines()[-1])
            figures["savesOnlyWallMs"], figures["savesOnlyCpuMs"] = saves["saveWallMs"], saves["saveCpuMs"]
        else:
            # Loads the events, then is told to save them: the requests of
            # the saves alone are those after the mark.
            child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if child.stdout.readline().strip() != "ready":
                child.kill()
                raise RuntimeError("the peer did not load the events: %d" % child.wait())
            time.sleep(0.2)
            mark = server.log_mark()
            out, _ = child.communicate("go\n")
            if child.returncode != 0:
                raise RuntimeError("the peer failed (%d)" % child.returncode)
            saves = json.loads(out.strip().splitlines()[-1])
            figures = {"wallMs": saves["saveWallMs"], "cpuMs": saves["saveCpuMs"], "timing": "saves"}

        def check():
            events, edited = self.server_events(server, calendar, PEER_USER, edited_text(rep))
            return {"uploaded": saves["saved"], "serverEvents": events, "serverEdited": edited,
                    "ok": saves["saved"] == count and events == self.count and edited == expected_edited}

        self.record(server, scenario, "python-caldav", rep, figures, mark, count, check)

    def make_calendar(self, server, path, user):
        status, _ = server.request("MKCALENDAR", path, MKCALENDAR, {"Content-Type": "application/xml"}, user)
        if status != 201:
            raise RuntimeError("%s made no calendar %s (%d)" % (server.name, path, status))

    def run_server(self, kind):
        folder = tempfile.mkdtemp(prefix="%s-" % kind, dir=self.server_root)
        log("%s: %d new events, then %d edits" % (kind, self.count, self.edits))
        server = SERVERS[kind](folder, SEEDED)
        try:
            self.servers.append(server.describe())
            server.make_peer_home()
            new = {name_of(i): event(i) for i in range(self.count)}
            for rep in range(self.repetitions):
                calendar = server.home_sets["caldav"] + "uploads-%d/" % rep
                peer_calendar = server.peer_home + "uploads-%d/" % rep
                self.make_calendar(server, calendar, USER)
                self.make_calendar(server, peer_calendar, PEER_USER)
                mirror = os.path.join(self.disk, "mirror-%s-%d" % (kind, rep))
                timed([self.quenor, "sync", "--protocol", "caldav", "--user", USER, server.url, mirror], self.env)
                target = os.path.join(mirror, "uploads-%d" % rep)
                if not os.path.isdir(target):
                    raise RuntimeError("the first sync made no folder %s" % target)

                write_events(target, new)
                peer_folder = os.path.join(self.disk, "peer-%s-%d-new" % (kind, rep))
                write_events(peer_folder, new)
                self.quenor_sync(server, "new", rep, mirror, calendar, 0)
                self.peer_save(server, "new", rep, peer_calendar, peer_folder, 0)

                edits = {name_of(i): event(i, edited_text(rep)) for i in edited_indexes(self.count, self.edits)}
                write_events(target, edits)
                peer_folder = os.path.join(self.disk, "peer-%s-%d-edits" % (kind, rep))
                write_events(peer_folder, edits)
                self.quenor_sync(server, "edits", rep, mirror, calendar, self.edits)
                self.peer_save(server, "edits", rep, peer_calendar, peer_folder, self.edits)

                # The next repetition starts from an account as this one did.
                for path, user in ((calendar, USER), (peer_calendar, PEER_USER)):
                    server.request("DELETE", path, b"", None, user)
                shutil.rmtree(mirror, ignore_errors=True)
                for scenario in ("new", "edits"):
                    shutil.rmtree(os.path.join(self.disk, "peer-%s-%d-%s" % (kind, rep, scenario)),
                                  ignore_errors=True)
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quenor", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--servers", default="radicale,xandikos")
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--edits", type=int, default=100)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--workdir", help="folder on a disk file system for the mirrors (default: here)")
    parser.add_argument("--label", help="what was measured, e.g. the commit")
    args = parser.parse_args()
    if not 0 < args.edits <= args.events:
        parser.error("--edits must be between 1 and --events")

    bench = Bench(args)
    started = time.time()
    load_before = os.getloadavg()
    try:
        for kind in [k for k in args.servers.split(",") if k]:
            bench.run_server(kind)
        mirror_fs = filesystem_of(bench.disk)
    finally:
        bench.cleanup()
    summary = upload_report.summarise(bench.runs)
    result = {
        "upload": summary,
        "uploadRuns": bench.runs,
        "servers": bench.servers,
        "targets": upload_report.targets(summary),
        "syncOverhead": upload_report.SYNC_OVERHEAD,
        "events": args.events,
        "edits": args.edits,
        "repetitions": args.repetitions,
        **run_facts(bench.quenor, mirror_fs, load_before, started, args.label),
    }
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1)
    upload_report.print_table(result)
    print()
    print(upload_report.markdown(result))
    print("\nwritten to %s" % args.json)


if __name__ == "__main__":
    main()
