# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT

"""Summary, targets, Markdown tables and chart of wan_e2e.py's figures."""
import math
import statistics
from xml.sax.saxutils import escape

CLIENTS = ("quenor", "python-caldav", "vdirsyncer", "curl")
COLOURS = {"quenor": "#1f6fb4", "python-caldav": "#e08a1e", "vdirsyncer": "#8e5ab5", "curl": "#4a9a4a"}
CASES = ("first", "unchanged", "changed", "edits", "new")
TITLES = {"first": "first sync", "unchanged": "unchanged sync", "changed": "10 server changes",
          "edits": "local edits sent", "new": "new local files"}
TARGET_DELAY = 50


def summarise(runs):
    groups, order = {}, []
    for run in runs:
        key = (run["server"], run["delayMs"], run["case"], run["client"])
        if key not in groups:
            order.append(key)
        groups.setdefault(key, []).append(run)
    table = []
    for key in order:
        of = groups[key]
        line = {"server": key[0], "delayMs": key[1], "case": key[2], "client": key[3], "runs": len(of),
                "ok": all(r["check"].get("ok") for r in of)}
        for figure in ("wallMs", "cpuMs", "peakRssKiB", "requestCount"):
            line[figure] = statistics.median(r[figure] for r in of)
        connections = [r["connections"] for r in of if r["connections"] is not None]
        line["connections"] = statistics.median(connections) if connections else None
        table.append(line)
    return table


def find(table, server, delay, case, client):
    for line in table:
        if (line["server"], line["delayMs"], line["case"], line["client"]) == (server, delay, case, client):
            return line
    return None


def targets(table):
    """[{server, what, ratio or value, limit, holds}] at D = 50 ms, and
    those of the scale run."""
    found = []

    def ratio(server, case, other, figure, limit, what):
        mine, theirs = find(table, server, TARGET_DELAY, case, "quenor"), find(table, server, TARGET_DELAY, case,
                                                                                 other)
        if mine and theirs and theirs[figure]:
            value = mine[figure] / theirs[figure]
            found.append({"server": server, "target": what, "value": value, "limit": limit,
                          "holds": value <= limit, "unit": "x"})

    servers = []
    for line in table:
        if line["delayMs"] is not None and line["server"] not in servers:
            servers.append(line["server"])
    for server in servers:
        ratio(server, "first", "curl", "wallMs", 1.5, "first sync / the two bare queries")
        ratio(server, "unchanged", "curl", "wallMs", 1.15, "unchanged sync / bare PROPFINDs")
        ratio(server, "changed", "curl", "wallMs", 1.5, "10 server changes / bare requests")
        for case in ("edits", "new"):
            ratio(server, case, "vdirsyncer", "wallMs", 0.8, "%s / vdirsyncer" % TITLES[case])
            ratio(server, case, "curl", "wallMs", 0.35, "%s / the PUTs one at a time" % TITLES[case])
        many = []
        for line in table:
            if line["server"] == server and line["case"].endswith("calendars first") and line["case"] not in many:
                many.append(line["case"])
        for case in many:
            ratio(server, case, "vdirsyncer", "wallMs", 0.5, "%s / vdirsyncer" % case)
    scale = {l["case"]: l for l in table if l["delayMs"] is None and l["client"] == "quenor"}
    calendars = sorted(int(c.split()[1]) for c in scale if c.endswith("calendars unchanged"))
    if calendars:
        most = scale["scale %d calendars unchanged" % calendars[-1]]
        found.append({"server": most["server"], "target": "unchanged sync of %d calendars, CPU" % calendars[-1],
                      "value": most["cpuMs"] / 1000, "limit": 0.3, "holds": most["cpuMs"] <= 300, "unit": "s"})
        if len(calendars) > 1:
            least = scale["scale %d calendars unchanged" % calendars[0]]
            growth = most["cpuMs"] / least["cpuMs"]
            found.append({"server": most["server"], "unit": "x",
                          "target": "unchanged CPU growth, %d to %d calendars" % (calendars[0], calendars[-1]),
                          "value": growth, "limit": 12, "holds": growth <= 12})
    return found


def cell(line):
    if not line:
        return ""
    text = "%.0f" % line["wallMs"]
    return text if line["ok"] else text + " (check failed)"


def markdown(result):
    table = result["wan"]
    delays = result.get("delaysMs", [])
    out = []
    servers = []
    for line in table:
        if line["delayMs"] is not None and line["server"] not in servers:
            servers.append(line["server"])
    for server in servers:
        cases = []
        for line in table:
            if line["server"] == server and line["delayMs"] is not None and line["case"] not in cases:
                cases.append(line["case"])
        out.append("\n%s, %d events + %d contacts per account, %d edits and new files: wall ms at D = %s ms "
                   "one way; requests / connections and CPU at D = %d ms\n"
                   % (server, result.get("items", 0), result.get("items", 0), result.get("edits", 0),
                      ", ".join(map(str, delays)), delays[-1] if delays else 0))
        out.append("| case | client | " + " | ".join("D=%d" % d for d in delays) + " | requests / conn | CPU ms |")
        out.append("|---|---|" + "--:|" * (len(delays) + 2))
        for case in cases:
            for client in CLIENTS:
                lines = [find(table, server, d, case, client) for d in delays]
                if not any(lines):
                    continue
                last = next((l for l in reversed(lines) if l), None)
                conn = "%d" % last["connections"] if last["connections"] is not None else "-"
                name = "**quenor**" if client == "quenor" else client
                out.append("| %s | %s | %s | %d / %s | %.0f |" % (TITLES.get(case, case), name,
                                                                  " | ".join(cell(l) for l in lines),
                                                                  last["requestCount"], conn, last["cpuMs"]))
    scale = [l for l in table if l["delayMs"] is None]
    if scale:
        out.append("\nBig accounts, straight to Radicale (no proxy)\n")
        out.append("| case | client | wall ms | CPU ms | peak MB | requests |")
        out.append("|---|---|--:|--:|--:|--:|")
        for line in scale:
            out.append("| %s | %s | %s | %.0f | %.1f | %d |" % (line["case"].replace("scale ", ""), line["client"],
                                                                cell(line), line["cpuMs"], line["peakRssKiB"] / 1024,
                                                                line["requestCount"]))
    if result.get("targets"):
        out.append("\nTargets (D = %d ms, one run)\n" % TARGET_DELAY)
        out.append("| server | target | measured | limit | holds |")
        out.append("|---|---|--:|--:|---|")
        for t in result["targets"]:
            out.append("| %s | %s | %.2f %s | %.2f %s | %s |" % (t["server"], t["target"], t["value"], t["unit"],
                                                                 t["limit"], t["unit"], "yes" if t["holds"] else "**no**"))
    return "\n".join(out)


def nice_step(top):
    if top <= 0:
        return 1
    raw = top / 4
    power = 10 ** math.floor(math.log10(raw))
    for m in (1, 2, 2.5, 5, 10):
        if raw <= m * power:
            return m * power
    return 10 * power


def write_chart(result, path):
    """One row of panels per server, one panel per case: per delay a group
    of bars, one per client, wall time in seconds."""
    table = [l for l in result["wan"] if l["delayMs"] is not None]
    delays = result.get("delaysMs", [])
    servers, cases = [], []
    for line in table:
        if line["server"] not in servers:
            servers.append(line["server"])
        if line["case"] not in cases:
            cases.append(line["case"])
    panel_w, panel_h, left, top, gap_x, gap_y = 210, 150, 50, 70, 40, 60
    width = left + max(1, len(cases)) * (panel_w + gap_x)
    height = top + max(1, len(servers)) * (panel_h + gap_y) + 10
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="11">' % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="20" font-size="15" font-weight="bold">quenor sync through a delay of D ms each way: '
           'wall time, s (%s)</text>' % (left, escape(result.get("label") or result.get("quenorVersion", "")))]
    x = left
    for client in CLIENTS:
        out.append('<rect x="%d" y="32" width="12" height="12" fill="%s"/><text x="%d" y="42">%s</text>'
                   % (x, COLOURS[client], x + 16, escape(client)))
        x += 24 + 7 * len(client)
    for row, server in enumerate(servers):
        for col, case in enumerate(cases):
            px, py = left + col * (panel_w + gap_x), top + row * (panel_h + gap_y)
            lines = [l for l in table if l["server"] == server and l["case"] == case]
            if not lines:
                continue
            top_value = max(l["wallMs"] for l in lines) / 1000
            step = nice_step(top_value)
            ticks = max(1, math.ceil(top_value / step))
            scale = panel_h / (step * ticks)
            out.append('<text x="%d" y="%d" font-weight="bold">%s: %s</text>'
                       % (px, py - 8, escape(server), escape(TITLES.get(case, case))))
            for tick in range(ticks + 1):
                ty = py + panel_h - tick * step * scale
                out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (px, ty, px + panel_w, ty))
                out.append('<text x="%d" y="%.1f" text-anchor="end" fill="#555">%g</text>'
                           % (px - 4, ty + 4, step * tick))
            group_w = panel_w / max(1, len(delays))
            bar_w = (group_w - 12) / len(CLIENTS)
            for g, delay in enumerate(delays):
                gx = px + g * group_w + 6
                for c, client in enumerate(CLIENTS):
                    line = find(table, server, delay, case, client)
                    if not line:
                        continue
                    h = line["wallMs"] / 1000 * scale
                    out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"><title>%s D=%d: %.0f ms'
                               ', %d requests</title></rect>' % (gx + c * bar_w, py + panel_h - h, bar_w - 1, h,
                                                                COLOURS[client], client, delay, line["wallMs"],
                                                                line["requestCount"]))
                out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#333">D=%d</text>'
                           % (gx + (group_w - 12) / 2, py + panel_h + 14, delay))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def comparison(before, after):
    """quenor's figures of two results side by side, per server and case,
    at the largest delay both have, and in the big-account run."""
    delay = max(set(before.get("delaysMs", [])) & set(after.get("delaysMs", [])), default=None)
    out = ["| server | case | wall before | wall after | CPU before | CPU after | requests before / after |",
           "|---|---|--:|--:|--:|--:|--:|"]
    for line in after["wan"]:
        if line["client"] != "quenor" or line["delayMs"] not in (delay, None):
            continue
        old = find(before["wan"], line["server"], line["delayMs"], line["case"], "quenor")
        if not old:
            continue
        out.append("| %s | %s%s | %s | %s | %.0f | %.0f | %d / %d |"
                   % (line["server"], TITLES.get(line["case"], line["case"]).replace("scale ", ""),
                      "" if line["delayMs"] is not None else " (no proxy)", cell(old), cell(line), old["cpuMs"],
                      line["cpuMs"], old["requestCount"], line["requestCount"]))
    return "D = %s ms\n\n" % delay + "\n".join(out)


def main():
    import argparse
    import json
    parser = argparse.ArgumentParser(description="Prints a wan_e2e.py result again.")
    parser.add_argument("result")
    parser.add_argument("--before", help="an earlier result: quenor's figures of both side by side")
    parser.add_argument("--chart", help="write the chart to this SVG file")
    args = parser.parse_args()
    with open(args.result) as f:
        result = json.load(f)
    result["targets"] = targets(result["wan"])
    print(markdown(result))
    if args.before:
        with open(args.before) as f:
            print("\n" + comparison(json.load(f), result))
    if args.chart:
        write_chart(result, args.chart)


if __name__ == "__main__":
    main()
