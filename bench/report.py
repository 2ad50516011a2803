#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""Prints the benchmark table from the in-process, end-to-end and upload
figures, with each target and whether it is met, and writes everything to one
JSON file.

usage: report.py [INPROCESS.json] [--e2e E2E.json] [--upload UPLOAD.json] --out bench-results.json
"""
import argparse
import json
import os
import platform
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
import e2e_report  # noqa: E402
import upload_report  # noqa: E402


def fmt(value, digits=1, suffix=""):
    if value is None:
        return "-"
    return ("%." + str(digits) + "f%s") % (value, suffix)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("inprocess", nargs="?")
    parser.add_argument("--e2e")
    parser.add_argument("--upload")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    inprocess = json.load(open(args.inprocess)) if args.inprocess else None
    e2e = json.load(open(args.e2e)) if args.e2e else None
    upload = json.load(open(args.upload)) if args.upload else None
    targets = []
    if inprocess:
        in_process_part(inprocess, targets)
        print("Targets (in-process)")
        for name, met, detail in targets:
            print("  [%s] %s: %s" % ("met    " if met else "NOT MET", name, detail))
        print()
    if e2e:
        e2e_report.print_table(e2e)
    if upload:
        if e2e:
            print()
        upload_report.print_table(upload)

    with open(args.out, "w") as f:
        json.dump({"inProcess": inprocess, "endToEnd": e2e, "upload": upload,
                   "targets": [{"target": n, "met": m, "detail": d} for n, m, d in targets]
                   + (e2e["targets"] if e2e else []) + (upload["targets"] if upload else [])}, f, indent=1)
    print("\nwritten to %s" % args.out)


def in_process_part(inprocess, targets):
    print("Quenor benchmarks on %s (%s), median of %d runs" % (platform.node(), platform.processor() or platform.machine(), inprocess.get("repetitions", 0)))
    print()
    print("1. In-process: one listing answer (DavItemsListJob) and one multiget answer (DavItemsFetchJob)")
    print("   from the scripted loopback server, each run in a fresh child process.")
    header = "%-8s %7s %9s %9s %9s %10s %9s %9s %9s %9s %9s %10s %7s %9s %9s" % (
        "job", "items", "answer MB", "wall ms", "CPU ms", "items/s", "peak MB", "growth", "heap", "wire ms",
        "DOM ms", "stream ms", "job/LB", "parse/LB", "per-item")
    print(header)
    print("-" * len(header))
    for row in inprocess["inProcess"]:
        print("%-8s %7d %9.2f %9.1f %9.1f %10.0f %9.1f %9s %9s %9.1f %9.1f %10.1f %7.2f %9.2f %9s" % (
            row["op"], row["count"], row["answerBytes"] / 1e6, row["jobWallMs"], row["jobCpuMs"],
            row["itemsPerSecond"], row["peakRssKiB"] / 1024, fmt(row["rssGrowthPerAnswerByte"], 2, "x"),
            fmt(row.get("heapPeakGrowthPerAnswerByte"), 2, "x"), row["wireCpuMs"], row["domCpuMs"], row["streamCpuMs"], row["jobOverLowerBound"],
            row["parseOverLowerBound"], fmt(row["perItemCpuVsSmallest"], 2, "x")))
    print("   CPU figures are the client process's user+sys. LB = one QXmlStreamReader pass over the same bytes")
    print("   (href, etag, data). wire = the same requests through the transfer layer without parsing;")
    print("   parse/LB = (job CPU - wire CPU) / LB. growth = (peak RSS - RSS before the job) / answer size;")
    print("   heap = (peak of the bytes in use by malloc - in use before the job) / answer size.")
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


if __name__ == "__main__":
    main()
