# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT

"""Summary, targets, table and chart of the end-to-end figures (sync_e2e.py).

The peers only fetch; their rows "+ floor" add the write floor measured in
the same repetition and scenario (wall and CPU summed, peak memory the
peer's, requests the peer's).
"""
import math
import statistics
from xml.sax.saxutils import escape

SCENARIOS = ("first", "unchanged", "changed")
SCENARIO_TITLES = {"first": "first sync", "unchanged": "unchanged sync", "changed": "sync after 10 changes"}
# "quenor-before": another build run beside it (sync_e2e.py --quenor-before).
CLIENTS = ("quenor", "quenor-before", "python-caldav+floor", "curl+floor", "python-caldav", "curl", "floor")
CHARTED = ("quenor", "quenor-before", "python-caldav+floor", "curl+floor")
COLOURS = {"quenor": "#1f6fb4", "quenor-before": "#a3adb8", "python-caldav+floor": "#e08a1e", "curl+floor": "#4a9a4a"}
FIGURES = ("wallMs", "cpuMs", "userMs", "sysMs", "peakRssKiB", "requestCount")
# Peak memory counts as independent of the item count while the largest
# size takes at most this much more than the smallest.
MEMORY_GROWTH_ALLOWED = 1.2


def key_of(run):
    return (run["server"], run["count"], run["scenario"])


def summarise(runs):
    groups = {}
    order = []
    for run in runs:
        if key_of(run) not in groups:
            order.append(key_of(run))
        groups.setdefault(key_of(run), {}).setdefault(run["client"], []).append(run)
    table = []
    for key in order:
        by_client = groups[key]
        floors = {r["repetition"]: r for r in by_client.get("floor", [])}
        combined = {}
        for peer in ("python-caldav", "curl"):
            for r in by_client.get(peer, []):
                floor = floors.get(r["repetition"], {})
                row = dict(r)
                for figure in ("wallMs", "cpuMs", "userMs", "sysMs"):
                    row[figure] = r[figure] + floor.get(figure, 0)
                row["floorWallMs"] = floor.get("wallMs", 0)
                row["floorCpuMs"] = floor.get("cpuMs", 0)
                combined.setdefault(peer + "+floor", []).append(row)
        by_client.update(combined)
        for client in CLIENTS:
            runs_of = by_client.get(client)
            if not runs_of:
                continue
            line = {"server": key[0], "count": key[1], "scenario": key[2], "client": client,
                    "runs": len(runs_of), "requestCounts": [r["requestCount"] for r in runs_of]}
            for figure in FIGURES + ("floorWallMs", "floorCpuMs"):
                if figure in runs_of[0]:
                    line[figure] = statistics.median(r[figure] for r in runs_of)
            # The requests of a run that sent the median number of them.
            median_run = min(runs_of, key=lambda r: abs(r["requestCount"] - line["requestCount"]))
            line["requests"] = median_run["requests"]
            if "serverMs" in median_run:
                line["serverMs"] = median_run["serverMs"]
            line["wallMsRange"] = [min(r["wallMs"] for r in runs_of), max(r["wallMs"] for r in runs_of)]
            line["cpuMsRange"] = [min(r["cpuMs"] for r in runs_of), max(r["cpuMs"] for r in runs_of)]
            checks = [r.get("check") for r in runs_of if isinstance(r.get("check"), dict)]
            if checks:
                line["checksOk"] = all(c.get("ok") for c in checks)
                line["check"] = checks[0]
            if client == "floor":
                line["files"] = runs_of[0].get("files")
                line["bytes"] = runs_of[0].get("bytes")
            table.append(line)
    return table


def find(table, server, count, scenario, client):
    return next((line for line in table if (line["server"], line["count"], line["scenario"], line["client"])
                 == (server, count, scenario, client)), None)


def target(name, server, count, met, detail):
    return {"target": name, "server": server, "count": count, "met": bool(met), "detail": detail}


def targets(table, servers):
    found = []
    sizes = {}
    for line in table:
        sizes.setdefault(line["server"], set()).add(line["count"])
    home_sets = {s["server"]: s["homeSets"] for s in servers}
    for server, counts in sizes.items():
        for count in sorted(counts):
            quenor = find(table, server, count, "first", "quenor")
            curl = find(table, server, count, "first", "curl+floor")
            peer = find(table, server, count, "first", "python-caldav+floor")
            if quenor and curl:
                limit = 1.5 * curl["wallMs"]
                found.append(target("first sync wall within 1.5x curl's two queries + floor", server, count,
                                    quenor["wallMs"] <= limit,
                                    "%.0f ms vs limit %.0f ms (curl %.0f + floor %.0f)"
                                    % (quenor["wallMs"], limit, curl["wallMs"] - curl["floorWallMs"],
                                       curl["floorWallMs"])))
            if quenor and peer:
                limit = 0.5 * peer["wallMs"]
                found.append(target("first sync wall at most half of python-caldav + floor", server, count,
                                    quenor["wallMs"] <= limit, "%.0f ms vs limit %.0f ms" % (quenor["wallMs"], limit)))
                limit = 0.5 * peer["cpuMs"]
                found.append(target("first sync CPU at most half of python-caldav + floor", server, count,
                                    quenor["cpuMs"] <= limit, "%.0f ms vs limit %.0f ms" % (quenor["cpuMs"], limit)))
            unchanged = find(table, server, count, "unchanged", "quenor")
            if unchanged:
                homes = home_sets.get(server, {})
                found.append(target("unchanged sync at most one request per home set", server, count,
                                    max(unchanged["requestCounts"]) <= len(homes),
                                    "%s requests in the runs (%s) for %d home sets (%s)"
                                    % ("/".join(map(str, unchanged["requestCounts"])),
                                       ", ".join("%s x%d" % kv for kv in sorted(unchanged["requests"].items())),
                                       len(homes), ", ".join("%s %s" % kv for kv in sorted(homes.items())))))
        if len(counts) >= 2:
            small, big = min(counts), max(counts)
            for scenario in SCENARIOS:
                a = find(table, server, small, scenario, "quenor")
                b = find(table, server, big, scenario, "quenor")
                if a and b:
                    found.append(target("peak memory independent of the item count (%s, growth <= %.1fx)"
                                        % (SCENARIO_TITLES[scenario], MEMORY_GROWTH_ALLOWED), server, big,
                                        b["peakRssKiB"] <= MEMORY_GROWTH_ALLOWED * a["peakRssKiB"],
                                        "%.1f MB at %d vs %.1f MB at %d (%.2fx)"
                                        % (b["peakRssKiB"] / 1024, big, a["peakRssKiB"] / 1024, small,
                                           b["peakRssKiB"] / a["peakRssKiB"])))
    bad = [line for line in table if line.get("checksOk") is False]
    found.append(target("every run got what it should (items fetched and written)", "all", 0, not bad,
                        "; ".join("%s %d %s %s: %s" % (l["server"], l["count"], l["scenario"], l["client"],
                                                        l.get("check")) for l in bad) or "all checks passed"))
    return found


def print_table(result):
    table = result["endToEnd"]
    print("End to end (%s): N events + N contacts on a throwaway server on loopback; median of %d runs"
          % (result.get("label") or result.get("quenorVersion", "?"), result.get("repetitions", 0)))
    print("(cpus %s, load average before %s, after %s; mirror on %s)" % (
        compact_cpus(result.get("cpus", [])), "/".join("%.1f" % x for x in result["loadAverage"]["before"]),
        "/".join("%.1f" % x for x in result["loadAverage"]["after"]), result.get("mirrorFilesystem", {}).get("fstype")))
    header = "%-9s %5s %-10s %-20s %8s %8s %8s %8s %5s %s" % (
        "server", "N", "scenario", "client", "wall ms", "CPU ms", "floor ms", "peak MB", "reqs", "wall range")
    print(header)
    print("-" * len(header))
    previous = None
    for line in table:
        if line["client"] not in CHARTED and line["client"] != "floor":
            continue
        key = key_of(line)
        if previous and key != previous:
            print()
        previous = key
        floor = ("%.0f/%.0f" % (line["floorWallMs"], line["floorCpuMs"])) if "floorWallMs" in line else ""
        if line["client"] == "floor":
            floor = "%d files" % (line.get("files") or 0)
        print("%-9s %5d %-10s %-20s %8.0f %8.0f %8s %8s %5s %s" % (
            line["server"], line["count"], line["scenario"], line["client"], line["wallMs"], line["cpuMs"], floor,
            "%.1f" % (line["peakRssKiB"] / 1024) if line["client"] != "floor" else "",
            "%d" % line["requestCount"] if line["client"] != "floor" else "",
            "%.0f-%.0f" % tuple(line["wallMsRange"])))
    print("floor ms = the write floor's wall/CPU included in the peer's figures. Requests counted from the server's log.")
    print()
    print("Requests of quenor (a run with the median count; the counts of all runs in brackets):")
    for line in table:
        if line["client"] in ("quenor", "quenor-before"):
            server_ms = line.get("serverMs", {})
            print("  %-9s %5d %-10s %-13s %s  %s" % (
                line["server"], line["count"], line["scenario"], line["client"],
                ", ".join("%s x%d%s" % (k, n, " (%.0f ms)" % server_ms[k] if k in server_ms else "")
                          for k, n in sorted(line["requests"].items())), line["requestCounts"]))
    print("  (ms: the server's own time for those requests, from its log, where it tells)")
    print()
    print_targets(result["targets"])


def print_targets(found):
    print("Targets (measured, never failing the run)")
    for t in found:
        where = "" if t["server"] == "all" else "%s %d: " % (t["server"], t["count"])
        print("  [%s] %s%s: %s" % ("met    " if t["met"] else "NOT MET", where, t["target"], t["detail"]))


def compact_cpus(cpus):
    if not cpus:
        return "?"
    if cpus == list(range(cpus[0], cpus[-1] + 1)):
        return "%d-%d" % (cpus[0], cpus[-1]) if len(cpus) > 1 else str(cpus[0])
    return ",".join(map(str, cpus))


def nice_step(value, ticks=4):
    """A round step (1, 2 or 5 times a power of ten) so that `ticks` steps
    reach `value`."""
    if value <= 0:
        return 1
    raw = value / ticks
    magnitude = 10 ** math.floor(math.log10(raw))
    for step in (1, 2, 5, 10):
        if raw <= step * magnitude:
            return step * magnitude
    return 10 * magnitude


def label(value, unit):
    if unit == "ms" and value >= 1000:
        return "%.1f s" % (value / 1000)
    if unit == "MB":
        return "%.0f" % value
    return "%.0f" % value


def write_chart(result, path, before=None):
    """A grid of bar charts: one row per figure, one column per scenario; in
    each panel a group of bars per server and size. The floor's share of a
    peer's wall and CPU time is the lighter top of its bar. With `before`
    (an earlier result), quenor's figures there are a grey bar in front."""
    table = list(result["endToEnd"])
    present = {l["client"] for l in table}
    clients = [c for c in CHARTED if c in present]
    colours = dict(COLOURS)
    if before:
        old = "quenor, " + (before.get("label") or "before").replace("quenor at ", "")
        table += [dict(l, client=old) for l in before["endToEnd"] if l["client"] == "quenor"]
        clients.insert(0, old)
        colours[old] = "#a3adb8"
    groups = []
    for line in table:
        key = (line["server"], line["count"])
        if key not in groups:
            groups.append(key)
    rows = (("wallMs", "wall time", "ms", 1), ("cpuMs", "CPU, user + system", "ms", 1),
            ("peakRssKiB", "peak memory", "MB", 1 / 1024), ("requestCount", "requests", "", 1))
    panel_w, panel_h, left, top, gap_x, gap_y = 330, 170, 60, 70, 30, 60
    width = left + len(SCENARIOS) * (panel_w + gap_x)
    height = top + len(rows) * (panel_h + gap_y) + 10
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="11">' % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="20" font-size="15" font-weight="bold">quenor sync end to end (median of %d runs; '
           '%s)</text>' % (left, result.get("repetitions", 0),
                           escape(result.get("label") or result.get("quenorVersion", ""))),
           '<defs><pattern id="floor" width="4" height="4" patternUnits="userSpaceOnUse">'
           '<rect width="4" height="4" fill="white"/><path d="M0,4 L4,0" stroke="#555" stroke-width="1"/>'
           '</pattern></defs>']
    x = left
    for client in clients:
        out.append('<rect x="%d" y="32" width="12" height="12" fill="%s"/><text x="%d" y="42">%s</text>'
                   % (x, colours[client], x + 16, escape(client)))
        x += 24 + 7 * len(client)
    out.append('<rect x="%d" y="32" width="12" height="12" fill="url(#floor)" stroke="#555"/>'
               '<text x="%d" y="42">write floor share</text>' % (x, x + 16))
    for row_index, (figure, title, unit, scale) in enumerate(rows):
        for col_index, scenario in enumerate(SCENARIOS):
            px = left + col_index * (panel_w + gap_x)
            py = top + row_index * (panel_h + gap_y)
            lines = {(l["server"], l["count"], l["client"]): l for l in table if l["scenario"] == scenario}
            values = [lines[(g[0], g[1], c)][figure] * scale for g in groups for c in clients
                      if (g[0], g[1], c) in lines]
            step = nice_step(max(values) if values else 1)
            ticks = max(1, math.ceil((max(values) if values else 1) / step))
            top_value = step * ticks
            out.append('<text x="%d" y="%d" font-weight="bold">%s: %s%s</text>'
                       % (px, py - 8, escape(SCENARIO_TITLES[scenario]), escape(title),
                          " (%s)" % unit if unit else ""))
            for tick in range(ticks + 1):
                value = step * tick
                ty = py + panel_h - panel_h * tick / ticks
                out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (px, ty, px + panel_w, ty))
                out.append('<text x="%d" y="%.1f" text-anchor="end" fill="#555">%s</text>'
                           % (px - 4, ty + 4, ("%g" % value)))
            group_w = panel_w / max(1, len(groups))
            bar_w = min(26, (group_w - 16) / len(clients))
            for g_index, (server, count) in enumerate(groups):
                gx = px + g_index * group_w + (group_w - bar_w * len(clients)) / 2
                for c_index, client in enumerate(clients):
                    line = lines.get((server, count, client))
                    if not line:
                        continue
                    value = line[figure] * scale
                    h = panel_h * value / top_value
                    bx = gx + c_index * bar_w
                    out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"><title>%s %d %s %s: '
                               '%s</title></rect>' % (bx, py + panel_h - h, bar_w - 2, h, colours[client], server,
                                                      count, scenario, client, label(value, unit)))
                    floor_key = {"wallMs": "floorWallMs", "cpuMs": "floorCpuMs"}.get(figure)
                    if floor_key and line.get(floor_key):
                        fh = panel_h * line[floor_key] * scale / top_value
                        out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="url(#floor)" '
                                   'opacity="0.8"/>' % (bx, py + panel_h - h, bar_w - 2, fh))
                    out.append('<text x="%.1f" y="%.1f" text-anchor="middle" font-size="9">%s</text>'
                               % (bx + (bar_w - 2) / 2, py + panel_h - h - 3, label(value, unit)))
                out.append('<text x="%.1f" y="%d" text-anchor="middle">%s %s</text>'
                           % (px + (g_index + 0.5) * group_w, py + panel_h + 14, escape(server),
                              "{:,}".format(count)))
            out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#333"/>'
                       % (px, py + panel_h, px + panel_w, py + panel_h))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def markdown(result, before=None):
    """The table as Markdown, with quenor's figures of an earlier result
    beside the current ones when `before` is given."""
    old = {key_of(l): l for l in (before or {}).get("endToEnd", []) if l["client"] == "quenor"}
    head = "| server | N | scenario | client | wall ms | CPU ms | peak MB | requests |"
    if before:
        head += " wall before | CPU before | peak before | requests before |"
    columns = head.count("|") - 1
    lines = [head, "|" + "|".join("---" if i < 4 else "--:" for i in range(columns)) + "|"]
    for line in result["endToEnd"]:
        if line["client"] not in CHARTED:
            continue
        floor = " (floor %.0f)" % line["floorWallMs"] if line.get("floorWallMs") else ""
        cpu_floor = " (floor %.0f)" % line["floorCpuMs"] if line.get("floorCpuMs") else ""
        row = "| %s | %s | %s | %s | %.0f%s | %.0f%s | %.1f | %d |" % (
            line["server"], "{:,}".format(line["count"]), SCENARIO_TITLES[line["scenario"]], line["client"],
            line["wallMs"], floor, line["cpuMs"], cpu_floor, line["peakRssKiB"] / 1024, line["requestCount"])
        if before:
            b = old.get(key_of(line)) if line["client"] == "quenor" else None
            row += (" %.0f | %.0f | %.1f | %d |" % (b["wallMs"], b["cpuMs"], b["peakRssKiB"] / 1024, b["requestCount"])
                    if b else " | | | |")
        lines.append(row)
    return "\n".join(lines)


def main():
    import argparse
    import json

    parser = argparse.ArgumentParser(description="Prints the table of an end-to-end result again.")
    parser.add_argument("result")
    parser.add_argument("--before", help="an earlier result: quenor's figures beside the current ones")
    parser.add_argument("--markdown", action="store_true")
    parser.add_argument("--chart", help="write the chart to this SVG file")
    args = parser.parse_args()
    result = json.load(open(args.result))
    result = result.get("endToEnd") if "endToEndRuns" not in result else result
    before = json.load(open(args.before)) if args.before else None
    if before and "endToEndRuns" not in before:
        before = before.get("endToEnd")
    if args.markdown:
        print(markdown(result, before))
    else:
        print_table(result)
    if args.chart:
        write_chart(result, args.chart, before)


if __name__ == "__main__":
    main()
