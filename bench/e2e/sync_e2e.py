#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""End-to-end sync benchmark: `quenor sync` beside python-caldav and curl
against throwaway servers on loopback.

For each server and size (N events + N contacts): the server is seeded, then
per repetition three scenarios, each run by every client in turn:

- first sync into an empty folder;
- unchanged sync (nothing changed on the server);
- sync after 10 changed events.

Clients: `quenor sync` (mirror on a disk file system, written durably);
python-caldav (peers/caldav_peer.py: discovery, etag listing, multiget of what
changed); curl sending only what a client that knows the account must send
(peers/curl_queries.py). The two peers only fetch, so each is charged the
write floor: the files the sync produced in that scenario, written the
cheapest durable way by quenor-write-floor.

Wall time around the process, CPU time (user + system) from wait4(), peak RSS
from /usr/bin/time; requests from the server's own log. Prints the table and
the targets, writes the figures to JSON and a chart to SVG.

usage: sync_e2e.py --quenor PATH --floor PATH --json FILE [--chart FILE]
                   [--runs radicale:1000,radicale:5000,xandikos:1000] [--repetitions 3]
                   [--workdir DIR] [--label TEXT] [--quenor-before PATH] [--no-peers]

--quenor-before runs a second build of the tool (client "quenor-before") in
each scenario beside the first, into a mirror of its own, on the same server
data; which of the two goes first alternates per repetition, so that neither
always meets the server's caches warmed by the other. --no-peers leaves out
python-caldav, curl and the floor (for comparing two builds quickly).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))

import e2e_report  # noqa: E402
from measuring import disk_workdir, filesystem_of, run_facts, timed  # noqa: E402
import curl_queries  # noqa: E402
from servers import PASSWORD, SERVERS, USER, log  # noqa: E402

PEER = os.path.join(HERE, "..", "peers", "caldav_peer.py")
SCENARIOS = ("first", "unchanged", "changed")


def snapshot(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            st = os.lstat(path)
            files[os.path.relpath(path, folder)] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return files


def produced(before, after):
    """[(size, relative path)] of the files new or rewritten since `before`:
    the items and the vdir metadata. The tool's own hidden files (its state,
    lock, collection records) are left out: what a sync keeps for itself is
    its own choice, not a cost the peers share."""
    items, own = [], []
    for path, st in sorted(after.items()):
        if before.get(path) != st:
            hidden = any(part.startswith(".") for part in path.split(os.sep))
            (own if hidden else items).append((st[2], path))
    return items, own


class Bench:
    def __init__(self, args):
        self.quenor = os.path.abspath(args.quenor)
        self.floor = os.path.abspath(args.floor)
        self.before = os.path.abspath(args.quenor_before) if args.quenor_before else None
        self.peers = not args.no_peers
        self.repetitions = args.repetitions
        self.runs = []
        self.servers = []
        self.disk = disk_workdir(args.workdir)
        # The servers' storage on tmpfs when there is one: their disk is not
        # what is measured.
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.server_root = tempfile.mkdtemp(prefix="quenor-e2e-servers-", dir=shm)

    def cleanup(self):
        shutil.rmtree(self.disk, ignore_errors=True)
        shutil.rmtree(self.server_root, ignore_errors=True)

    def record(self, server, scenario, client, rep, figures, requests, check=None, server_ms=None):
        figures.pop("stdout", None)
        figures.pop("stderr", None)
        figures.update({"server": server.name, "count": server.count, "scenario": scenario, "client": client,
                        "repetition": rep, "requests": requests, "requestCount": sum(requests.values())})
        if server_ms:
            figures["serverMs"] = server_ms
        if check is not None:
            figures["check"] = check
        self.runs.append(figures)
        log("  %-8s %5d %-9s %-13s rep %d: wall %7.0f ms  cpu %6.0f ms  rss %6.1f MB  %3d requests  %s"
            % (server.name, server.count, scenario, client, rep, figures["wallMs"], figures["cpuMs"],
               figures["peakRssKiB"] / 1024, figures["requestCount"], check if check is not None else ""))

    def measure(self, server, scenario, client, rep, command, check=None, env=None):
        mark = server.log_mark()
        figures = timed(command, env)
        time.sleep(0.2)  # Xandikos logs a request once answered; let the last line land
        out = figures["stdout"]
        requests, server_ms = server.requests_since(mark)
        self.record(server, scenario, client, rep, figures, requests, check(out) if check else None, server_ms)
        return out

    def write_floor(self, server, scenario, rep, produced_files):
        files, own = produced_files
        folder = os.path.join(self.disk, "floor-%s-%d-%s-%d" % (server.name, server.count, scenario, rep))
        listing = folder + ".list"
        with open(listing, "w") as f:
            f.writelines("%d %s\n" % entry for entry in files)
        out = subprocess.run([self.floor, listing, folder], check=True, capture_output=True, text=True).stdout
        figures = json.loads(out)
        figures["peakRssKiB"] = 0
        figures["ownFiles"] = len(own)
        figures["ownBytes"] = sum(size for size, _ in own)
        self.record(server, scenario, "floor", rep, figures, {},
                    "%d files, %d bytes (quenor's own files besides: %d, %d bytes)"
                    % (figures["files"], figures["bytes"], figures["ownFiles"], figures["ownBytes"]))
        shutil.rmtree(folder, ignore_errors=True)
        os.remove(listing)

    def curl_check(self, server, folder, name, requests, expect):
        """Runs a curl configuration untimed with the answers kept and checks
        how many items with data came back."""
        outputs = [os.path.join(folder, "%s-answer-%d.xml" % (name, i)) for i in range(len(requests))]
        config = curl_queries.config(folder, name + "-check", server.url, USER, PASSWORD, requests, outputs)
        subprocess.run(["curl", "-K", config], check=True)
        got = 0
        for path in outputs:
            with open(path, errors="replace") as f:
                text = f.read()
            got += text.count("BEGIN:VCALENDAR") + text.count("BEGIN:VCARD")
            os.remove(path)
        if got != expect:
            raise RuntimeError("%s on %s: %d items with data, expected %d" % (name, server.name, got, expect))

    def sync_token(self, server, path):
        status, body = server.request("PROPFIND", path, curl_queries.TOKEN_PROPFIND,
                                      {"Depth": "0", "Content-Type": "application/xml; charset=utf-8"})
        text = body.decode()
        start = text.find("sync-token>")
        if status != 207 or start < 0:
            raise RuntimeError("%s gave no sync token for %s" % (server.name, path))
        start += len("sync-token>")
        return text[start:text.find("</", start)]

    def run_server(self, kind, count):
        folder = tempfile.mkdtemp(prefix="%s-%d-" % (kind, count), dir=self.server_root)
        log("%s with %d events and %d contacts" % (kind, count, count))
        started = time.monotonic()
        server = SERVERS[kind](folder, count)
        try:
            log("  seeded in %.1f s" % (time.monotonic() - started))
            self.servers.append(server.describe() | {"count": count})
            first = curl_queries.first_sync(server.calendar, server.contacts)
            unchanged = curl_queries.unchanged_sync(server.home_sets)
            # Warms the server's caches (Radicale's item cache) and checks
            # that the queries return every item with its data.
            self.curl_check(server, folder, "first", first, 2 * count)
            first_config = curl_queries.config(folder, "first", server.url, USER, PASSWORD, first)
            unchanged_config = curl_queries.config(folder, "unchanged", server.url, USER, PASSWORD, unchanged)
            env = dict(os.environ, QUENOR_PASSWORD=PASSWORD, LC_ALL="C.UTF-8")
            for rep in range(self.repetitions):
                mirror = os.path.join(self.disk, "mirror-%s-%d-%d" % (kind, count, rep))
                peer_state = os.path.join(self.disk, "peer-%s-%d-%d.json" % (kind, count, rep))
                sync = [self.quenor, "sync", "--json", "--user", USER, server.url, mirror]
                tools = [("quenor", sync, mirror)]
                if self.before:
                    before_mirror = mirror + "-before"
                    tools.append(("quenor-before", [self.before, "sync", "--json", "--user", USER, server.url,
                                                    before_mirror], before_mirror))
                    if rep % 2:
                        tools.reverse()
                peer = ["/usr/bin/python3", PEER, server.url, USER, PASSWORD, peer_state]
                expected = {"first": 2 * count, "unchanged": 0, "changed": 10}
                for scenario in SCENARIOS:
                    if scenario == "changed":
                        token = self.sync_token(server, server.calendar)
                        server.change_events(rep)
                        # Lets the server read the changed items before any
                        # client is timed (Radicale's cache, Xandikos' index).
                        subprocess.run(["curl", "-K", unchanged_config], check=True)
                        changed = curl_queries.changed_sync(
                            server.home_sets, server.calendar, token,
                            None if server.sync_report_has_data else server.changed_hrefs(rep))
                        config = curl_queries.config(folder, "changed", server.url, USER, PASSWORD, changed)
                    else:
                        config = first_config if scenario == "first" else unchanged_config
                    before = snapshot(mirror) if os.path.isdir(mirror) else {}
                    for client, command, folder in tools:
                        self.measure(server, scenario, client, rep, command,
                                     quenor_check(expected[scenario], folder, count,
                                                  "Changed in round %d" % rep if scenario == "changed" else None),
                                     env)
                    if not self.peers:
                        continue
                    self.write_floor(server, scenario, rep, produced(before, snapshot(mirror)))
                    self.measure(server, scenario, "python-caldav", rep, peer, peer_check(expected[scenario]))
                    self.measure(server, scenario, "curl", rep, ["curl", "-K", config])
                    if scenario == "changed" and rep == 0:
                        self.curl_check(server, folder, "changed", changed, 10)
                for _, _, folder in tools:
                    shutil.rmtree(folder, ignore_errors=True)
                if os.path.exists(peer_state):
                    os.remove(peer_state)
        finally:
            server.stop()


def quenor_check(expected, mirror, count, changed_text):
    """What the tool says it did, and what the mirror holds: every item as a
    file, and the 10 changed events with their new text."""
    def check(out):
        try:
            doc = json.loads(out)
        except ValueError:
            return {"ok": False, "output": out[-300:]}
        got = (doc.get("new") or 0) + (doc.get("changed") or 0)
        items = changed = 0
        for root, _, names in os.walk(mirror):
            for name in names:
                if name.endswith((".ics", ".vcf")) and not name.startswith("."):
                    items += 1
                    if changed_text and name.endswith(".ics"):
                        with open(os.path.join(root, name), errors="replace") as f:
                            changed += changed_text in f.read()
        ok = got == expected and not doc.get("deleted") and items == 2 * count
        if changed_text:
            ok = ok and changed == 10
        return {"new": doc.get("new"), "changed": doc.get("changed"), "deleted": doc.get("deleted"),
                "mirrorItems": items, "ok": ok}
    return check


def peer_check(expected):
    def check(out):
        doc = json.loads(out.strip().splitlines()[-1])
        return {"fetched": doc["events"] + doc["contacts"], "ok": doc["events"] + doc["contacts"] == expected}
    return check


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quenor", required=True)
    parser.add_argument("--floor", required=True, help="the quenor-write-floor program")
    parser.add_argument("--json", required=True)
    parser.add_argument("--chart", help="SVG chart (default: e2e-chart.svg beside the JSON)")
    parser.add_argument("--runs", default="radicale:1000,radicale:5000,xandikos:1000")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--workdir", help="folder on a disk file system for the mirrors (default: here)")
    parser.add_argument("--label", help="what was measured, e.g. the commit (shown in the chart)")
    parser.add_argument("--quenor-before", help="another build of the tool, run beside --quenor in every scenario")
    parser.add_argument("--no-peers", action="store_true", help="only the tool (and --quenor-before)")
    args = parser.parse_args()
    chart = args.chart or os.path.join(os.path.dirname(os.path.abspath(args.json)), "e2e-chart.svg")

    bench = Bench(args)
    started = time.time()
    load_before = os.getloadavg()
    try:
        for run in [r for r in args.runs.split(",") if r]:
            kind, count = run.split(":")
            bench.run_server(kind, int(count))
        mirror_fs = filesystem_of(bench.disk)
    finally:
        bench.cleanup()
    summary = e2e_report.summarise(bench.runs)
    targets = e2e_report.targets(summary, bench.servers)
    result = {
        "endToEnd": summary,
        "endToEndRuns": bench.runs,
        "servers": bench.servers,
        "targets": targets,
        "repetitions": args.repetitions,
        **run_facts(bench.quenor, mirror_fs, load_before, started, args.label),
    }
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1)
    e2e_report.print_table(result)
    e2e_report.write_chart(result, chart)
    print("\nwritten to %s and %s" % (args.json, chart))


if __name__ == "__main__":
    main()
