#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""The uploads of a two-way sync, done with python-caldav: the client is given
the calendar's URL (no discovery) and saves each event the way the library's
users do.

- `new FOLDER`: saves every *.ics file of FOLDER as a new event with
  `Calendar.save_event(ical)` (one PUT each, to the URL the library makes
  from the event's UID).
- `edits FOLDER`: loads the events named like the files of FOLDER from the
  server (one calendar-multiget), prints "ready" and waits for a line on
  stdin, then sets each event's data to its file's text and calls
  `Event.save()` (one PUT each). The caller counts the requests from that
  line on; the saves alone are timed here.

Either way the last line printed is JSON: how many were saved and the wall
and CPU time (user + system, this process) of the saves alone.

usage: caldav_upload_peer.py URL USER PASSWORD CALENDAR_URL new|edits FOLDER
"""
import json
import os
import resource
import sys
import time

import caldav


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def read_files(folder):
    texts = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".ics"):
            with open(os.path.join(folder, name), newline="") as f:
                texts[name] = f.read()
    return texts


def main():
    url, user, password, calendar_url, mode, folder = sys.argv[1:7]
    texts = read_files(folder)
    client = caldav.DAVClient(url, username=user, password=password)
    calendar = client.calendar(url=calendar_url)
    if mode == "new":
        wall, cpu = time.monotonic(), cpu_seconds()
        for text in texts.values():
            calendar.save_event(text)
    elif mode == "edits":
        loaded = calendar.calendar_multiget([calendar.url.join(name) for name in texts])
        events = {str(event.url).rsplit("/", 1)[-1]: event for event in loaded}
        missing = set(texts) - set(events)
        if missing:
            raise SystemExit("not on the server: %s" % ", ".join(sorted(missing)[:5]))
        print("ready", flush=True)
        sys.stdin.readline()
        wall, cpu = time.monotonic(), cpu_seconds()
        for name, text in texts.items():
            event = events[name]
            event.data = text
            event.save()
    else:
        raise SystemExit("mode is new or edits")
    print(json.dumps({"saved": len(texts), "saveWallMs": (time.monotonic() - wall) * 1000,
                      "saveCpuMs": (cpu_seconds() - cpu) * 1000}))


if __name__ == "__main__":
    main()
