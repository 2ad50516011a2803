# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT

"""Summary, targets and table of the upload figures (upload_e2e.py)."""
import statistics

import e2e_report

SCENARIOS = ("new", "edits")
CLIENTS = ("quenor", "python-caldav")
FIGURES = ("wallMs", "cpuMs", "userMs", "sysMs", "peakRssKiB", "requestCount", "serverMsTotal",
           "savesOnlyWallMs", "savesOnlyCpuMs")
# What a sync may send besides one request per uploaded item: the PROPFIND
# of the home set it knows (an unchanged sync's whole cost, one home set with
# --protocol caldav), the authentication challenge plain http costs on
# Radicale, and the listing of the collection its uploads changed (a
# sync-collection report, and one multiget or etag listing where a server
# asks for one).
SYNC_OVERHEAD = 4


def title(scenario, count):
    return {"new": "%s new events" % "{:,}".format(count), "edits": "%s edits" % "{:,}".format(count)}[scenario]


def collapse(requests):
    """{"METHOD path": n} with the item names of a collection folded into
    one "METHOD collection/*"."""
    folded = {}
    for key, n in requests.items():
        method, _, path = key.partition(" ")
        if not path.endswith("/"):
            path = path[: path.rfind("/") + 1] + "*"
        folded["%s %s" % (method, path)] = folded.get("%s %s" % (method, path), 0) + n
    return folded


def summarise(runs):
    groups, order = {}, []
    for run in runs:
        key = (run["server"], run["scenario"], run["client"])
        if key not in groups:
            order.append(key)
        groups.setdefault(key, []).append(run)
    table = []
    for key in order:
        runs_of = groups[key]
        line = {"server": key[0], "scenario": key[1], "client": key[2], "count": runs_of[0]["count"],
                "runs": len(runs_of), "requestCounts": [r["requestCount"] for r in runs_of],
                "timing": runs_of[0]["timing"]}
        for figure in FIGURES:
            if all(figure in r for r in runs_of):
                line[figure] = statistics.median(r[figure] for r in runs_of)
        median_run = min(runs_of, key=lambda r: abs(r["requestCount"] - line["requestCount"]))
        line["requests"] = collapse(median_run["requests"])
        line["wallMsRange"] = [min(r["wallMs"] for r in runs_of), max(r["wallMs"] for r in runs_of)]
        checks = [r["check"] for r in runs_of]
        line["checksOk"] = all(c.get("ok") for c in checks)
        line["check"] = next((c for c in checks if not c.get("ok")), checks[0])
        table.append(line)
    return table


def find(table, server, scenario, client):
    return next((line for line in table if (line["server"], line["scenario"], line["client"])
                 == (server, scenario, client)), None)


def targets(table):
    found = []
    for server in dict.fromkeys(line["server"] for line in table):
        for scenario, what in (("new", "new event"), ("edits", "edit")):
            quenor = find(table, server, scenario, "quenor")
            if not quenor:
                continue
            count = quenor["count"]
            limit = count + SYNC_OVERHEAD
            uploaded = quenor["check"].get("uploaded")
            detail = ("%s requests in the runs (%s) for %d, limit %d (+%d for the home set, Radicale's "
                      "authentication challenge and the collection's listing)" % (
                          "/".join(map(str, quenor["requestCounts"])),
                          ", ".join("%s x%d" % kv for kv in sorted(quenor["requests"].items())), count, limit,
                          SYNC_OVERHEAD))
            if not uploaded:
                detail = "nothing uploaded (the tool reports %s); %s" % (uploaded, detail)
            found.append(e2e_report.target("%s: at most about one request per %s (<= %d + %d)"
                                           % (title(scenario, count), what, count, SYNC_OVERHEAD), server, count,
                                           uploaded == count and max(quenor["requestCounts"]) <= limit, detail))
    bad = [line for line in table if not line["checksOk"]]
    found.append(e2e_report.target("every run left the server as it should (items and their text)", "all", 0,
                                   not bad, "; ".join("%s %s %s: %s" % (l["server"], l["scenario"], l["client"],
                                                                         l["check"]) for l in bad)
                                   or "all checks passed"))
    return found


def print_table(result):
    table = result["upload"]
    print("Uploads (%s): N new events, then K of them edited, into a calendar on a throwaway server on loopback;"
          " median of %d runs" % (result.get("label") or result.get("quenorVersion", "?"),
                                  result.get("repetitions", 0)))
    print("(cpus %s, load average before %s, after %s; mirror on %s)" % (
        e2e_report.compact_cpus(result.get("cpus", [])),
        "/".join("%.1f" % x for x in result["loadAverage"]["before"]),
        "/".join("%.1f" % x for x in result["loadAverage"]["after"]),
        result.get("mirrorFilesystem", {}).get("fstype")))
    header = "%-9s %-17s %-14s %8s %8s %8s %6s %7s %9s %s" % (
        "server", "scenario", "client", "wall ms", "CPU ms", "peak MB", "reqs", "req/item", "server ms",
        "wall range")
    print(header)
    print("-" * len(header))
    previous = None
    for line in table:
        if previous and (line["server"], line["scenario"]) != previous:
            print()
        previous = (line["server"], line["scenario"])
        print("%-9s %-17s %-14s %8.0f %8.0f %8s %6d %7.2f %9s %.0f-%.0f%s" % (
            line["server"], title(line["scenario"], line["count"]), line["client"], line["wallMs"], line["cpuMs"],
            "%.1f" % (line["peakRssKiB"] / 1024) if line.get("peakRssKiB") else "-", line["requestCount"],
            line["requestCount"] / max(1, line["count"]),
            "%.0f" % line["serverMsTotal"] if "serverMsTotal" in line else "-", line["wallMsRange"][0],
            line["wallMsRange"][1], saves_note(line)))
    print("quenor: the whole `quenor sync` process. python-caldav: the whole process for new events (its saves")
    print("alone in the JSON as savesOnlyWallMs); for edits its saves alone, loading the events before is not")
    print("counted. Requests from the server's log; server ms: the server's own time for them (Radicale's log).")
    print()
    print("Requests (a run with the median count; the counts of all runs in brackets):")
    for line in table:
        print("  %-9s %-17s %-14s %s  %s" % (line["server"], title(line["scenario"], line["count"]), line["client"],
                                             ", ".join("%s x%d" % kv for kv in sorted(line["requests"].items())),
                                             line["requestCounts"]))
    idle = [line for line in table if line["client"] == "quenor" and not line["check"].get("uploaded")]
    if idle:
        print()
        print("NOTE: quenor uploaded nothing in %s (%s)" % (
            ", ".join("%s %s" % (l["server"], title(l["scenario"], l["count"])) for l in idle),
            idle[0]["check"].get("note") or "see the checks below"))
    problems = [line for line in table if not line["checksOk"]]
    if problems:
        print()
        print("Runs that did not do what they should:")
        for line in problems:
            print("  %-9s %-17s %-14s %s" % (line["server"], title(line["scenario"], line["count"]), line["client"],
                                             line["check"]))
    print()
    e2e_report.print_targets(result["targets"])


def saves_note(line):
    if line["timing"] != "process":
        return "  (saves only)"
    if "savesOnlyWallMs" in line:
        return "  (saves alone %.0f ms, CPU %.0f ms)" % (line["savesOnlyWallMs"], line["savesOnlyCpuMs"])
    return ""


def markdown(result):
    lines = ["| server | scenario | client | wall ms | CPU ms | requests | requests per item | server ms |",
             "|---|---|---|--:|--:|--:|--:|--:|"]
    for line in result["upload"]:
        saves = " (saves only)" if line["timing"] != "process" else ""
        if "savesOnlyWallMs" in line:
            saves = " (saves alone %.0f)" % line["savesOnlyWallMs"]
        lines.append("| %s | %s | %s | %.0f%s | %.0f | %d | %.2f | %s |" % (
            line["server"], title(line["scenario"], line["count"]), line["client"], line["wallMs"], saves,
            line["cpuMs"], line["requestCount"], line["requestCount"] / max(1, line["count"]),
            "%.0f" % line["serverMsTotal"] if "serverMsTotal" in line else ""))
    return "\n".join(lines)


def main():
    import argparse
    import json

    parser = argparse.ArgumentParser(description="Prints the table of an upload result again.")
    parser.add_argument("result")
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()
    result = json.load(open(args.result))
    if args.markdown:
        print(markdown(result))
    else:
        print_table(result)


if __name__ == "__main__":
    main()
