#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""A tiny DNS server for the tests: UDP on 127.0.0.1, answers SRV and TXT
questions from a fixed zone, NXDOMAIN for any other name.

    python3 dnsserver.py ZONE.json

The zone maps names to record lists:
    {"_caldavs._tcp.example.test": {"SRV": [[priority, weight, port, "target"]],
                                    "TXT": [["path=/dav/"]]},
     "_carddavs._tcp.example.test": {"SERVFAIL": true}}
It prints the port on its first line once it listens, and ends when its
standard input closes (the test that started it is gone) or after 60 s.
"""

import json
import select
import socket
import struct
import sys
import time

TYPE_TXT = 16
TYPE_SRV = 33


def read_name(packet, offset):
    labels = []
    while True:
        length = packet[offset]
        offset += 1
        if length == 0:
            return ".".join(labels), offset
        labels.append(packet[offset:offset + length].decode("ascii"))
        offset += length


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def rdata(kind, record):
    if kind == "SRV":
        priority, weight, port, target = record
        return struct.pack("!HHH", priority, weight, port) + encode_name(target)
    return b"".join(bytes([len(s.encode())]) + s.encode() for s in record)


def answer(packet, zone):
    ident, _flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        return struct.pack("!HHHHHH", ident, 0x8181, 0, 0, 0, 0)  # FORMERR
    name, offset = read_name(packet, 12)
    qtype, _qclass = struct.unpack("!HH", packet[offset:offset + 4])
    question = packet[12:offset + 4]
    entry = zone.get(name.lower().rstrip("."))
    if entry is None:
        return struct.pack("!HHHHHH", ident, 0x8583, 1, 0, 0, 0) + question  # NXDOMAIN
    if entry.get("SERVFAIL"):
        return struct.pack("!HHHHHH", ident, 0x8182, 1, 0, 0, 0) + question
    kind = {TYPE_SRV: "SRV", TYPE_TXT: "TXT"}.get(qtype)
    records = entry.get(kind, []) if kind else []
    body = b""
    for record in records:
        data = rdata(kind, record)
        # The name as a pointer to the question (offset 12).
        body += struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data
    return struct.pack("!HHHHHH", ident, 0x8580, 1, len(records), 0, 0) + question + body


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        zone = {k.lower().rstrip("."): v for k, v in json.load(f).items()}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        ready, _, _ = select.select([sock, sys.stdin], [], [], 1)
        if sys.stdin in ready and not sys.stdin.buffer.read1(1024):
            return
        if sock in ready:
            packet, peer = sock.recvfrom(4096)
            try:
                sock.sendto(answer(packet, zone), peer)
            except Exception as error:  # a bad question or zone: no answer, keep serving
                print("dnsserver.py:", error, file=sys.stderr)


if __name__ == "__main__":
    main()
