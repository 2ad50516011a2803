#!/usr/bin/python3
"""Prints the benchmark table from the in-process and end-to-end figures, with
each target and whether it is met, and writes everything to one JSON file.

usage: report.py INPROCESS.json E2E.json --out bench-results.json
"""
import argparse
import json
import platform


def fmt(value, digits=1, suffix=""):
    if value is None:
        return "-"
    return ("%." + str(digits) + "f%s") % (value, suffix)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("inprocess")
    parser.add_argument("e2e", nargs="?")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    inprocess = json.load(open(args.inprocess))
    e2e = json.load(open(args.e2e)) if args.e2e else {"endToEnd": []}
    targets = []

    print("Quenor benchmarks on %s (%s), median of %d runs" % (platform.node(), platform.processor() or platform.machine(), inprocess.get("repetitions", 0)))
    print()
    print("1. In-process: one listing answer (DavItemsListJob) and one multiget answer (DavItemsFetchJob)")
    print("   from the scripted loopback server, each run in a fresh child process.")
    header = "%-6s %7s %9s %9s %9s %10s %9s %9s %9s %9s %10s %7s %9s %9s" % (
        "job", "items", "answer MB", "wall ms", "CPU ms", "items/s", "peak MB", "growth", "wire ms", "DOM ms",
        "stream ms", "job/LB", "parse/LB", "per-item")
    print(header)
    print("-" * len(header))
    for row in inprocess["inProcess"]:
        print("%-6s %7d %9.2f %9.1f %9.1f %10.0f %9.1f %9s %9.1f %9.1f %10.1f %7.2f %9.2f %9s" % (
            row["op"], row["count"], row["answerBytes"] / 1e6, row["jobWallMs"], row["jobCpuMs"],
            row["itemsPerSecond"], row["peakRssKiB"] / 1024, fmt(row["rssGrowthPerAnswerByte"], 2, "x"),
            row["wireCpuMs"], row["domCpuMs"], row["streamCpuMs"], row["jobOverLowerBound"],
            row["parseOverLowerBound"], fmt(row["perItemCpuVsSmallest"], 2, "x")))
    print("   CPU figures are the client process's user+sys. LB = one QXmlStreamReader pass over the same bytes")
    print("   (href, etag, data). wire = the same requests through the transfer layer without parsing;")
    print("   parse/LB = (job CPU - wire CPU) / LB. growth = (peak RSS - RSS before the job) / answer size.")
    print("   per-item = CPU per item relative to the smallest size (1.00 = linear).")
    print()

    rows = inprocess["inProcess"]
    worst_parse = max((r["parseOverLowerBound"] for r in rows), default=None)
    targets.append(("listing and multiget parsing within 3x of the stream lower bound",
                    worst_parse is not None and worst_parse <= 3, "worst parse/LB %s" % fmt(worst_parse, 2, "x")))
    fetch10k = next((r for r in rows if r["op"] == "fetch" and r["count"] == 10000), None)
    if fetch10k:
        targets.append(("peak RSS of a 10,000-item multiget within 4x the answer",
                        fetch10k["rssGrowthPerAnswerByte"] <= 4,
                        "growth %s of %.1f MB (absolute peak %.1f MB = %.1fx)" % (
                            fmt(fetch10k["rssGrowthPerAnswerByte"], 2, "x"), fetch10k["answerBytes"] / 1e6,
                            fetch10k["peakRssKiB"] / 1024, fetch10k["peakRssKiB"] * 1024 / fetch10k["answerBytes"])))
    worst_growth = max((r["perItemCpuVsSmallest"] for r in rows), default=None)
    targets.append(("linear growth from 1,000 to 50,000 items (per-item CPU within 1.5x)",
                    worst_growth is not None and worst_growth <= 1.5, "worst per-item %s" % fmt(worst_growth, 2, "x")))

    table = e2e.get("endToEnd", [])
    if table:
        print("2. End to end against Radicale on loopback (N events + N contacts); client process figures.")
        header = "%-19s %5s %8s %8s %8s %8s %7s %5s %9s %8s %9s %8s %8s %7s %7s" % (
            "client", "N", "wall ms", "server", "CPU ms", "user ms", "RSS MB", "reqs", "wall/peer", "CPU/peer",
            "CPU/peer+f", "RSS/peer", "wall/LB", "CPU/LB", "reqs/LB")
        print(header)
        print("-" * len(header))
        for line in table:
            print("%-19s %5d %8.0f %8.0f %8.0f %8.0f %7.1f %5d %9s %8s %9s %8s %8s %7s %7s" % (
                line["client"], line["count"], line["wallMs"], line.get("serverMs", 0), line["cpuMs"],
                line.get("userMs", 0), line["peakRssKiB"] / 1024, line["requestCount"],
                fmt(line.get("wallMsVsPeer"), 2), fmt(line.get("cpuMsVsPeer"), 3),
                fmt(line.get("cpuMsVsPeerWithFiles"), 3), fmt(line.get("peakRssKiBVsPeer"), 2),
                fmt(line.get("wallMsVsLowerBound"), 2), fmt(line.get("cpuMsVsLowerBound"), 1),
                fmt(line.get("requestCountVsLowerBound"), 2)))
        print("   peer = python-caldav (discover, list with etags, multiget), in memory; peer+f = the same writing")
        print("   every body to a file. LB = curl sending only the listing REPORT and the multiget per collection on")
        print("   one connection. server = Radicale's own time for the requests (summed, they may overlap).")
        print("   CPU = user + system of the client process; requests counted from Radicale's log.")
        print()
        print("   Requests of the quenor runs (first run of each kind):")
        for line in table:
            if line["client"].startswith("quenor"):
                print("   %-18s %6d: %s  %s" % (line["client"], line["count"],
                                            ", ".join("%s x%d" % kv for kv in sorted(line["requests"].items())),
                                            line.get("check", "")))
        print()
        biggest = max(line["count"] for line in table)
        first = next((l for l in table if l["client"] == "quenor-first" and l["count"] == biggest), None)
        if first and first.get("cpuMsVsPeer") is not None:
            targets.append(("client CPU of a first sync of %d events at most 1/10 of python-caldav's" % biggest,
                            first["cpuMsVsPeer"] <= 0.1, "ratio %s" % fmt(first["cpuMsVsPeer"], 3)))
        unchanged = next((l for l in table if l["client"] == "quenor-unchanged" and l["count"] == biggest), None)
        changed = next((l for l in table if l["client"] == "quenor-10-changed" and l["count"] == biggest), None)
        if unchanged and changed:
            def split(requests):
                # "METHOD /alice/name/" is a collection; shorter paths are discovery.
                discovery, per_collection = 0, {}
                for key, n in requests.items():
                    method, path = key.split(" ", 1)
                    if len([p for p in path.split("/") if p]) >= 2:
                        per_collection[path] = per_collection.get(path, 0) + n
                    elif method == "PROPFIND":
                        discovery += n
                return discovery, per_collection

            discovery, listings = split(unchanged["requests"])
            _, after_change = split(changed["requests"])
            check = unchanged.get("check") or {}
            home_sets = 2  # calendar and address-book home set of alice
            targets.append(("unchanged second sync: no multiget",
                            check.get("new") == 0 and check.get("changed") == 0
                            and all(after_change.get(c, 0) > n for c, n in listings.items() if c.endswith("calendar/")),
                            "requests per collection %s; after 10 changes %s (one multiget more)" % (listings, after_change)))
            targets.append(("unchanged second sync: one discovery PROPFIND per home set",
                            discovery <= home_sets, "%d discovery PROPFINDs for %d home sets" % (discovery, home_sets)))
            targets.append(("unchanged second sync: one listing per collection",
                            all(n == 1 for n in listings.values()), "listings per collection %s" % listings))

    print("Targets")
    for name, met, detail in targets:
        print("  [%s] %s: %s" % ("met " if met else "MISS", name, detail))

    with open(args.out, "w") as f:
        json.dump({"inProcess": inprocess, "endToEnd": e2e,
                   "targets": [{"target": n, "met": m, "detail": d} for n, m, d in targets]}, f, indent=1)
    print("\nwritten to %s" % args.out)


if __name__ == "__main__":
    main()
