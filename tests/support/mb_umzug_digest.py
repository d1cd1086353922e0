#!/usr/bin/python3
"""Recomputes the digest of a storage move's manifest from the written format alone: the file
is opened as every encrypted state file (mb_state.py), the digest built as docs/formats.md
describes it.

usage: mb_umzug_digest.py FORMATS_MD DATA_DIR CUSTOMER REL
         prints the digest and the number of entries; exits 1 when the file does not open
"""

import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mb_state  # noqa: E402


def digest(entries):
    lines = b"".join(b"%s\x1f%d\x1f%s\n" % (e["key"].encode(), e["size"], e["sha256"].encode())
                     for e in entries)
    return hashlib.sha256(lines).hexdigest()


def main():
    doc = open(sys.argv[1], encoding="utf-8").read()
    entries = mb_state.open_state(doc, sys.argv[2], sys.argv[3], sys.argv[4])
    keys = [e["key"] for e in entries]
    if keys != sorted(keys, key=lambda k: k.encode()):
        sys.exit("entries not sorted by key")
    print(digest(entries), len(entries))


if __name__ == "__main__":
    main()
