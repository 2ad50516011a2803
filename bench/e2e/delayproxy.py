#!/usr/bin/python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""A TCP proxy on loopback that holds every chunk for D ms before passing it
on, in both directions: a network with a round trip of 2 D between client
and server. Connections map one to one (keep-alive passes through), chunks
keep their order, and a chunk read at t leaves at t + D whatever came
before it, so the delay does not pile up on long answers.

It counts the connections and the HTTP requests it carries (request line,
headers, then a Content-Length or chunked body), by "METHOD path", and
answers on a control port: a line "stats" gets one JSON line with the
counts since the last "reset", which zeroes them.

usage: delayproxy.py --listen PORT --upstream PORT --delay-ms D --control PORT
Prints "ready" once both ports listen.
"""
import argparse
import asyncio
import json
import socket
import sys
import time
from urllib.parse import urlsplit

CHUNK = 256 * 1024


class Counts:
    def __init__(self):
        self.reset()

    def reset(self):
        self.connections = 0
        self.requests = {}
        self.bytes_up = 0
        self.bytes_down = 0
        self.most_open = 0
        self.open = 0

    def as_dict(self):
        return {"connections": self.connections, "requests": self.requests,
                "requestCount": sum(self.requests.values()), "bytesUp": self.bytes_up,
                "bytesDown": self.bytes_down, "mostOpenConnections": self.most_open}


class RequestCounter:
    """Follows the client's bytes of one connection, request by request."""

    def __init__(self, counts):
        self.counts = counts
        self.buffer = b""
        self.body_left = 0  # bytes of a Content-Length body still to skip
        self.chunked = False
        self.chunk_left = 0  # of the current chunk, with its CRLF
        self.trailers = False
        self.broken = False

    def feed(self, data):
        if self.broken:
            return
        self.buffer += data
        while self.buffer and not self.broken:
            if self.body_left:
                step = min(self.body_left, len(self.buffer))
                self.body_left -= step
                self.buffer = self.buffer[step:]
            elif self.chunked:
                if not self._chunk():
                    return
            elif not self._head():
                return

    def _head(self):
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buffer) > 1 << 20:
                self.broken = True
            return False
        head = self.buffer[:end].decode("latin-1").split("\r\n")
        self.buffer = self.buffer[end + 4:]
        parts = head[0].split(" ")
        if len(parts) < 2:
            self.broken = True
            return False
        path = urlsplit(parts[1]).path or parts[1]
        key = "%s %s" % (parts[0], path)
        self.counts.requests[key] = self.counts.requests.get(key, 0) + 1
        for line in head[1:]:
            name, _, value = line.partition(":")
            name, value = name.strip().lower(), value.strip()
            if name == "content-length":
                self.body_left = int(value)
            elif name == "transfer-encoding" and "chunked" in value.lower():
                self.chunked = True
        return True

    def _chunk(self):
        if self.chunk_left:
            step = min(self.chunk_left, len(self.buffer))
            self.chunk_left -= step
            self.buffer = self.buffer[step:]
            return True
        if self.trailers:
            # After the last chunk: trailer lines up to an empty one.
            if self.buffer.startswith(b"\r\n"):
                end = -2
            else:
                end = self.buffer.find(b"\r\n\r\n")
                if end < 0:
                    return False
            self.buffer = self.buffer[end + 4:]
            self.chunked = self.trailers = False
            return True
        end = self.buffer.find(b"\r\n")
        if end < 0:
            return False
        size = int(self.buffer[:end].split(b";")[0], 16)
        self.buffer = self.buffer[end + 2:]
        if size:
            self.chunk_left = size + 2
        else:
            self.trailers = True
        return True


async def pump(reader, writer, delay, counter, counts, upward):
    """Reads chunks from `reader` and writes each to `writer` `delay`
    seconds after it was read; EOF passes on the same way."""
    queue = asyncio.Queue()

    async def read():
        while True:
            try:
                data = await reader.read(CHUNK)
            except (ConnectionError, OSError):
                data = b""
            await queue.put((time.monotonic() + delay, data))
            if not data:
                return
            if upward:
                counts.bytes_up += len(data)
                if counter:
                    counter.feed(data)
            else:
                counts.bytes_down += len(data)

    async def write():
        try:
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            return

    reading = asyncio.ensure_future(read())
    await write()
    reading.cancel()


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def make_handler(upstream_port, delay, counts):
    async def handle(client_reader, client_writer):
        counts.connections += 1
        counts.open += 1
        counts.most_open = max(counts.most_open, counts.open)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            counts.open -= 1
            client_writer.close()
            return
        no_delay(client_writer)
        no_delay(server_writer)
        # The connect itself costs a round trip on a real network.
        if delay:
            await asyncio.sleep(2 * delay)
        await asyncio.gather(
            pump(client_reader, server_writer, delay, RequestCounter(counts), counts, True),
            pump(server_reader, client_writer, delay, None, counts, False))
        counts.open -= 1
        for writer in (client_writer, server_writer):
            writer.close()
    return handle


def make_control(counts):
    async def control(reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            command = line.decode().strip()
            if command == "stats":
                writer.write((json.dumps(counts.as_dict()) + "\n").encode())
            elif command == "reset":
                counts.reset()
                writer.write(b"ok\n")
            else:
                writer.write(b"unknown\n")
            await writer.drain()
        writer.close()
    return control


async def serve(args):
    counts = Counts()
    proxy = await asyncio.start_server(make_handler(args.upstream, args.delay_ms / 1000, counts), "127.0.0.1",
                                       args.listen, limit=CHUNK)
    control = await asyncio.start_server(make_control(counts), "127.0.0.1", args.control)
    print("ready", flush=True)
    async with proxy, control:
        await asyncio.gather(proxy.serve_forever(), control.serve_forever())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--control", type=int, required=True)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
