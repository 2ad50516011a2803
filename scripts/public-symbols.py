#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT
"""Prints the exported symbols that belong to no public declaration.

    c++filt <names | public-symbols.py HEADER...

Reads demangled symbol names, one a line, and the public headers. A symbol is
public when it is a member (or the vtable, type information, thunk...) of a
class declared with the export macro, or an exported function, in one of the
namespaces those headers open. Exits 1 when any symbol is not.
"""
import re
import sys

EXPORT = r"(?:QUENOR_EXPORT|ORVEL_EXPORT)"
CLASS = re.compile(r"\b(?:class|struct)\s+" + EXPORT + r"\s+(\w+)")
FUNCTION = re.compile(EXPORT + r"\s+(?!class\b|struct\b)[^;{}()]*?(operator\s*[^\s(]+|\w+)\s*\(")
NAMESPACE = re.compile(r"\bnamespace\s+(\w+)")
# What the compiler emits beside a class or function, under its name.
SPECIAL = re.compile(
    r"^(?:vtable for |VTT for |construction vtable for .*?-in-|typeinfo for |typeinfo name for "
    r"|non-virtual thunk to |virtual thunk to |covariant return thunk to |guard variable for )"
)


def public_names(headers):
    names, namespaces = set(), set()
    for path in headers:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
        names.update(CLASS.findall(text))
        names.update(re.sub(r"\s+", "", name) for name in FUNCTION.findall(text))
        namespaces.update(NAMESPACE.findall(text))
        if "Q_NAMESPACE_EXPORT" in text:
            names.add("staticMetaObject")
    return names, namespaces


def main():
    names, namespaces = public_names(sys.argv[1:])
    if not names:
        print("public-symbols.py: no exported declaration in the headers", file=sys.stderr)
        return 2
    scope = "|".join(map(re.escape, sorted(namespaces)))
    public = re.compile(
        r"^(?:(?:" + scope + r")::)*(?:" + "|".join(map(re.escape, sorted(names, key=len, reverse=True)))
        + r")(?:::|\(|<|\[|$)"
    )
    stray = []
    for line in sys.stdin:
        symbol = line.strip()
        if symbol and not public.match(SPECIAL.sub("", symbol)):
            stray.append(symbol)
    for symbol in stray:
        print(symbol)
    return 1 if stray else 0


if __name__ == "__main__":
    sys.exit(main())
