#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""A reverse proxy on 127.0.0.1 that passes requests to a DAV server and
spoils chosen answers, for tests that show what a client does with them.

    faultproxy.py UPSTREAM_PORT RULES_FILE [PORT]

Prints "PORT n" once it listens (on PORT if given, so a test can stop the
proxy and start it again where the client expects it). RULES_FILE is read again for every request,
so a test changes the faults between runs by rewriting it. It holds a JSON
list of rules; the first rule that matches a request decides its fault:

    {"method": "REPORT",        optional, exact
     "path": "^/alice/cal",     optional, a regular expression
     "depth": "1",              optional, the Depth header
     "body": "addressbook",     optional, a text the request body holds
     "kind": "-query$",         optional, a regular expression for a REPORT's
                                root element (see the log below)
     "fault": "...",            optional, see FAULTS
     "delay": 0.2,              optional: seconds to wait before forwarding
     "hold": 0.2,               optional: seconds to wait with the server's answer
     "await": true,             optional: keep the server's answer until released
     "times": 1}                optional: only the first n matching requests
                                since the file's content last changed

The limits of hosted servers take a "limit" (a number of results):

    {"fault": "toomany", "limit": 50, "status": 403}
        an answer with more than 50 results becomes a 403 (or the status
        given, such as 507) whose DAV:error body holds
        number-of-matches-within-limits
    {"fault": "slowbig", "limit": 50, "wait": 3}
        an answer with more than 50 results becomes a 500 sent after 3
        seconds, as a server that gave up on a big query
    {"fault": "shorten", "limit": 30, "drop": "/item-7\\.ics$"}
        an answer keeps its first 30 results and leaves out those whose href
        matches "drop" (both optional), without a word
    {"fault": "status", "status": 404}
        that status with a short text body, nothing forwarded

"delay" slows a server down; "hold" lets the server act while the client
still waits for the answer, so a test can stop the client in between.
"await" makes that point exact: the server has acted, the client has heard
nothing, and the test kills the client or changes files or the server, then
releases the answer (with "lostanswer", the connection closes instead). An
answer nobody releases goes out after 60 seconds.

Every request is logged to RULES_FILE + ".log" as one line

    METHOD PATH [REPORT-KIND] -> STATUS c=CONNECTION d=DEPTH im=IF-MATCH inm=IF-NONE-MATCH ae=ACCEPT-ENCODING

where REPORT-KIND is the local name of a REPORT body's root element
(sync-collection, calendar-query, addressbook-multiget, ...) and CONNECTION
numbers the client's connections, so a test sees which requests shared one.

GET /.faultproxy/in-flight is answered by the proxy itself, not logged: the
number of other requests it is handling, so a test that stopped a client
waits until what the client had sent is done. So are GET /.faultproxy/held,
the number of answers kept by "await" rules now, and GET
/.faultproxy/release, which lets every one of them go on.
"""

import http.client
import http.server
import json
import re
import sys
import threading
import time

FAULTS = {
    "status503",  # 503 Service Unavailable, nothing forwarded
    "faked201",  # 201 Created with a fresh ETag, nothing forwarded (a server that keeps nothing)
    "faked204",  # 204 No Content with a fresh ETag, nothing forwarded
    "html",  # the status kept, an HTML page as the body, text/html
    "empty207",  # 207 with an empty body
    "emptymultistatus",  # 207 with a multistatus that lists nothing
    "truncate",  # the body cut in the middle, with a matching length
    "dropconnection",  # half the body announced in full, then the connection closed
    "lostanswer",  # forwarded, then the connection closed before any answer
    "stripetags",  # no getetag elements, no ETag headers
    "loginpage",  # 200 text/html, as a web server's login page after a redirect
    "toomany",  # more results than "limit": refused as too many
    "slowbig",  # more results than "limit": a 500 after "wait" seconds
    "shorten",  # results past "limit", and those matching "drop", left out
    "status",  # the rule's "status", nothing forwarded
}

HTML = b"<!DOCTYPE html><html><head><title>Sign in</title></head><body><form>Password: <input></form></body></html>"
ROOT_ELEMENT = re.compile(rb"<(?:[A-Za-z0-9_]+:)?([A-Za-z][A-Za-z0-9_-]*)[\s/>]")
RESPONSE_ELEMENT = re.compile(rb"<(?:[A-Za-z0-9_]+:)?response[\s>].*?</(?:[A-Za-z0-9_]+:)?response\s*>", re.S)
HREF_ELEMENT = re.compile(rb"<(?:[A-Za-z0-9_]+:)?href[^>]*>(.*?)</", re.S)
TOO_MANY = (b'<?xml version="1.0" encoding="utf-8"?>\n<D:error xmlns:D="DAV:">'
            b"<D:number-of-matches-within-limits/></D:error>\n")
ETAG_ELEMENT = re.compile(rb"<([A-Za-z0-9_]+:)?getetag(\s[^>]*)?(/>|>.*?</([A-Za-z0-9_]+:)?getetag>)", re.S)

upstream_port = 0
rules_file = ""
counts = {}
counted_rules = None
connections = 0
in_flight = 0
held = 0
lock = threading.Lock()
released = threading.Condition(lock)
release_generation = 0


def load_rules():
    global counted_rules
    try:
        with open(rules_file, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return []
    with lock:
        if text != counted_rules:
            counted_rules = text
            counts.clear()
    try:
        return json.loads(text)
    except ValueError:
        return []


def matching_rule(method, path, headers, body):
    for index, rule in enumerate(load_rules()):
        if "method" in rule and rule["method"] != method:
            continue
        if "path" in rule and not re.search(rule["path"], path):
            continue
        if "depth" in rule and headers.get("Depth", "") != rule["depth"]:
            continue
        if "body" in rule and rule["body"].encode() not in body:
            continue
        if "kind" in rule and not re.search(rule["kind"], report_kind(method, body)):
            continue
        with lock:
            seen = counts.get(index, 0)
            if "times" in rule and seen >= rule["times"]:
                continue
            counts[index] = seen + 1
        return rule
    return {}


def report_kind(method, body):
    if method != "REPORT":
        return ""
    text = re.sub(rb"^\s*<\?xml[^>]*\?>", b"", body)
    match = ROOT_ELEMENT.search(text)
    return match.group(1).decode() if match else ""


def shortened(data, limit, drop):
    """The multistatus `data` without the results past `limit` and those
    whose href matches `drop`."""
    kept = 0
    out = []
    position = 0
    for match in RESPONSE_ELEMENT.finditer(data):
        out.append(data[position:match.start()])
        position = match.end()
        href = HREF_ELEMENT.search(match.group(0))
        if drop and href and re.search(drop, href.group(1).decode("utf-8", "replace")):
            continue
        if limit is not None and kept >= limit:
            continue
        kept += 1
        out.append(match.group(0))
    out.append(data[position:])
    return b"".join(out)


def wait_for_release():
    global held
    with lock:
        held += 1
        generation = release_generation
        released.wait_for(lambda: release_generation != generation, timeout=60)
        held -= 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes: without this, each small
    # answer waits for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1
            self.connection_id = connections
        self.body = b""

    def report_kind(self):
        kind = report_kind(self.command, self.body)
        return " " + kind if kind else ""

    def handle_any(self):
        global in_flight, release_generation
        if self.path in ("/.faultproxy/in-flight", "/.faultproxy/held", "/.faultproxy/release"):
            with lock:
                if self.path == "/.faultproxy/release":
                    release_generation += 1
                    released.notify_all()
                count = str(in_flight if self.path.endswith("in-flight") else held).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(count)))
            self.end_headers()
            self.wfile.write(count)
            return
        with lock:
            in_flight += 1
        try:
            self.forward()
        finally:
            with lock:
                in_flight -= 1

    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.body = body
        rule = matching_rule(self.command, self.path, self.headers, body)
        fault = rule.get("fault")
        if fault == "status503":
            self.reply(503, {"Content-Type": "text/plain", "Retry-After": "0"}, b"busy\n")
            return
        if fault in ("faked201", "faked204"):
            etag = '"faked-%d"' % time.monotonic_ns()
            self.reply(201 if fault == "faked201" else 204, {"ETag": etag}, b"")
            return
        if fault == "status":
            self.reply(int(rule["status"]), {"Content-Type": "text/plain"}, b"refused by the test\n")
            return
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("host", "connection", "accept-encoding")}
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        connection = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
        connection.request(self.command, self.path, body=body, headers=headers)
        answer = connection.getresponse()
        status = answer.status
        data = answer.read()
        out = {k: v for k, v in answer.getheaders()
               if k.lower() not in ("content-length", "transfer-encoding", "connection")}
        connection.close()
        if rule.get("hold"):
            time.sleep(float(rule["hold"]))
        if rule.get("await"):
            wait_for_release()

        if fault == "lostanswer":
            self.log(status)
            self.close_connection = True
            return
        if fault == "html" or fault == "loginpage":
            status = status if fault == "html" else 200
            out = {"Content-Type": "text/html; charset=utf-8"}
            data = HTML
        elif fault == "empty207":
            status, data = 207, b""
        elif fault == "emptymultistatus":
            status = 207
            data = b'<?xml version="1.0"?>\n<multistatus xmlns="DAV:"/>\n'
        elif fault in ("toomany", "slowbig") and len(RESPONSE_ELEMENT.findall(data)) > int(rule["limit"]):
            if fault == "toomany":
                status = int(rule.get("status", 403))
                out = {"Content-Type": "application/xml; charset=utf-8"}
                data = TOO_MANY
            else:
                time.sleep(float(rule.get("wait", 1)))
                status = 500
                out = {"Content-Type": "text/plain"}
                data = b"the query took too long\n"
        elif fault == "shorten":
            data = shortened(data, rule.get("limit"), rule.get("drop"))
        elif fault == "truncate":
            data = data[: len(data) // 2]
        elif fault == "stripetags":
            out = {k: v for k, v in out.items() if k.lower() != "etag"}
            data = ETAG_ELEMENT.sub(b"", data)
        elif fault == "dropconnection":
            self.log(status)
            self.send_response(status)
            for k, v in out.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(status, out, data)

    def log(self, status):
        with lock, open(rules_file + ".log", "a", encoding="utf-8") as f:
            f.write(f"{self.command} {self.path}{self.report_kind()} -> {status} c={self.connection_id} "
                    f"d={self.headers.get('Depth', '')} im={self.headers.get('If-Match', '')} "
                    f"inm={self.headers.get('If-None-Match', '')} ae={self.headers.get('Accept-Encoding', '')}\n")

    def reply(self, status, headers, data):
        self.log(status)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_PUT = do_DELETE = do_PROPFIND = do_REPORT = do_PROPPATCH = do_OPTIONS = do_HEAD = handle_any
    do_MKCOL = do_MKCALENDAR = do_POST = do_MOVE = do_COPY = handle_any


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], ConnectionError):
            return  # a client that went away: a test stopped it
        super().handle_error(request, client_address)


def main():
    global upstream_port, rules_file
    upstream_port = int(sys.argv[1])
    rules_file = sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = Server(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
