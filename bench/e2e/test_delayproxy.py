#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""The delaying proxy of the network benchmark: its request counts (the
figures the benchmark reports), that it holds chunks for the delay without
piling it up, and that a kept-alive connection stays one connection.

    python3 bench/e2e/test_delayproxy.py
"""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import delayproxy  # noqa: E402


def counted(*pieces):
    counts = delayproxy.Counts()
    counter = delayproxy.RequestCounter(counts)
    for piece in pieces:
        counter.feed(piece)
    return counts.requests


class RequestCounterTest(unittest.TestCase):
    def test_requests(self):
        put = b"PUT /c/a.ics HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nGET / HTTP/"
        chunked = (b"REPORT /c/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"5\r\nGET /\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: 1\r\n\r\n")
        table = [
            # A body that looks like a request line is not one.
            ("body holding a request line", [put, b"PROPFIND /x/ HTTP/1.1\r\n\r\n"], {"PUT /c/a.ics": 1,
                                                                                   "PROPFIND /x/": 1}),
            ("pipelined, split anywhere", [b"GET /a HTTP/1.1\r\n\r\nGE", b"T /b HTTP/1.1\r", b"\n\r\n"],
             {"GET /a": 1, "GET /b": 1}),
            ("chunked body with trailers, then another", [chunked, b"GET /z HTTP/1.1\r\n\r\n"],
             {"REPORT /c/": 1, "GET /z": 1}),
            ("chunked body fed byte by byte", [bytes([b]) for b in chunked + b"DELETE /d HTTP/1.1\r\n\r\n"],
             {"REPORT /c/": 1, "DELETE /d": 1}),
            ("chunked without trailers", [b"PUT /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                                          b"GET /q HTTP/1.1\r\n\r\n"], {"PUT /p": 1, "GET /q": 1}),
            ("absolute URL and query", [b"GET http://h:1/a/b?x=1 HTTP/1.1\r\n\r\n"], {"GET /a/b": 1}),
            ("the same twice", [b"GET /a HTTP/1.1\r\n\r\n" * 2], {"GET /a": 2}),
        ]
        for name, pieces, expected in table:
            with self.subTest(name):
                self.assertEqual(counted(*pieces), expected)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps connections alive

    def do_PUT(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        answer = b"x" * (4 * len(body))
        self.send_response(201)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class ProxyTest(unittest.TestCase):
    DELAY_MS = 40

    def setUp(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        ports = []
        for _ in range(2):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                ports.append(s.getsockname()[1])
        self.port, control = ports
        self.proxy = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "delayproxy.py"), "--listen", str(self.port), "--upstream",
             str(self.server.server_address[1]), "--delay-ms", str(self.DELAY_MS), "--control", str(control)],
            stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.proxy.stdout.readline().strip(), "ready")
        self.control = socket.create_connection(("127.0.0.1", control)).makefile("rw")

    def tearDown(self):
        self.control.close()
        self.proxy.terminate()
        self.proxy.wait(10)
        self.proxy.stdout.close()
        self.server.shutdown()
        self.server.server_close()

    def stats(self):
        self.control.write("stats\n")
        self.control.flush()
        return json.loads(self.control.readline())

    def test_round_trips_on_one_kept_connection(self):
        import http.client
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        times = []
        body = b"y" * 1200000  # many chunks each way
        for index in range(3):
            start = time.monotonic()
            connection.request("PUT", "/item-%d" % index, body)
            answer = connection.getresponse()
            self.assertEqual(len(answer.read()), 4 * len(body))
            times.append(time.monotonic() - start)
        connection.close()
        delay = self.DELAY_MS / 1000
        # The first pays for the connect too; none piles the delay up per chunk.
        self.assertGreaterEqual(times[0], 4 * delay * 0.9)
        for later in times[1:]:
            self.assertGreaterEqual(later, 2 * delay * 0.9)
            self.assertLess(later, 2 * delay + 0.4)
        time.sleep(delay + 0.05)
        stats = self.stats()
        self.assertEqual(stats["connections"], 1)
        self.assertEqual(stats["requests"], {"PUT /item-0": 1, "PUT /item-1": 1, "PUT /item-2": 1})
        self.assertGreater(stats["bytesDown"], 12 * len(body))


if __name__ == "__main__":
    unittest.main()
