#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""An HTTPS server on 127.0.0.1 for the TLS tests, on Python's own TLS stack,
so a refused client certificate ends with the alert a real server sends.

    tlsserver.py CERT KEY CLIENT_CA

Requires a client certificate signed by CLIENT_CA. Prints "port N" once it
listens, then "request METHOD PATH CN" for every request it answers (CN of
the client certificate). GET gets a small iCalendar item, anything else an
empty multistatus. Ends when its standard input closes.
"""
import http.server
import os
import socket
import ssl
import sys
import threading

ITEM = b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"
EMPTY = b'<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"/>'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, content_type, body):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        subject = dict(x[0] for x in self.connection.getpeercert().get("subject", ()))
        print("request", self.command, self.path, subject.get("commonName", "-"), flush=True)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("ETag", '"tls1"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(200, "text/calendar", ITEM)

    def __getattr__(self, name):
        if name.startswith("do_"):
            return lambda: self.answer(207, "text/xml; charset=utf-8", EMPTY)
        raise AttributeError(name)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        # The handshake in the request's thread: when it fails, the alert is
        # sent, then what the client still sends is read before closing, so
        # the close is no reset that could drop the alert unread (with TLS
        # 1.3 the client's request is on its way by then).
        tls = self.context.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError):
            drain(tls)
            return
        super().finish_request(tls, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that hangs up is no news here


def drain(tls):
    raw = socket.socket(fileno=os.dup(tls.fileno()))
    try:
        raw.shutdown(socket.SHUT_WR)
        raw.settimeout(2)
        while raw.recv(65536):
            pass
    except OSError:
        pass
    finally:
        raw.close()
        tls.close()


def main():
    cert, key, client_ca = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.load_verify_locations(client_ca)
    context.verify_mode = ssl.CERT_REQUIRED
    server = Server(("127.0.0.1", 0), Handler)
    server.context = context
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port", server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
