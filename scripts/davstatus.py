#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""Sends one request without body and prints the HTTP status.

    davstatus.py METHOD URL

The URL's user information goes out as a Basic Authorization header, never
in the request line; PROPFIND is sent with "Depth: 0".
"""
import base64
import sys
import urllib.error
import urllib.parse
import urllib.request


def main():
    method, target = sys.argv[1], urllib.parse.urlsplit(sys.argv[2])
    netloc = target.hostname + (f":{target.port}" if target.port else "")
    headers = {"Depth": "0"} if method == "PROPFIND" else {}
    if target.username:
        pair = f"{urllib.parse.unquote(target.username)}:{urllib.parse.unquote(target.password or '')}"
        headers["Authorization"] = "Basic " + base64.b64encode(pair.encode()).decode()
    request = urllib.request.Request(target._replace(netloc=netloc).geturl(), method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            print(response.status)
    except urllib.error.HTTPError as error:
        print(error.code)


if __name__ == "__main__":
    main()
