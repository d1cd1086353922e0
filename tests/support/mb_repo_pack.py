#!/usr/bin/python3
"""Reads a backup repository's index files and packs with the data key alone, from the
written format: the labels and associated data come from docs/formats.md.

usage: mb_repo_pack.py FORMATS_MD DATA_KEY_HEX REPO_DIR [OUT_DIR]
For every blob of every index file, in index order, prints "<id> <type> <sha256 of content>"
(and, with OUT_DIR, writes its content to OUT_DIR/<id>);
exits 1 with a message on the first thing that does not check out."""

import hashlib
import hmac
import json
import os
import re
import subprocess
import sys
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def label(doc, name):
    m = re.search(r"^\s*- " + name + r" label: `([^`]+)`", doc, re.M)
    if not m:
        fail(f"{name} label not found")
    return m.group(1).encode("ascii")


def aad(doc, item):
    m = re.search(r"^\| " + re.escape(item) + r" \| encryption key \| `([^`]+)` \|", doc, re.M)
    if not m:
        fail(f"associated data of {item} not found")
    return m.group(1).encode("ascii")


def opened(key, sealed, ad):
    return AESGCM(key).decrypt(sealed[:12], sealed[12:], ad)


def main():
    doc = open(sys.argv[1], encoding="utf-8").read()
    data_key = bytes.fromhex(sys.argv[2])
    root = sys.argv[3]
    enc = hmac.new(data_key, label(doc, "Encryption"), hashlib.sha256).digest()
    idk = hmac.new(data_key, label(doc, "Id"), hashlib.sha256).digest()
    index_dir = os.path.join(root, "index")
    for name in sorted(os.listdir(index_dir)):
        index = json.loads(opened(enc, open(os.path.join(index_dir, name), "rb").read(),
                                  aad(doc, "an index file")))
        for pack, ents in sorted(index.items()):
            data = open(os.path.join(root, "packs", pack[:2], pack), "rb").read()
            if hashlib.sha256(data).hexdigest() != pack:
                fail(f"pack {pack} does not hash to its name")
            t = int.from_bytes(data[-4:], "big")
            toc = json.loads(opened(enc, data[-4 - t:-4], aad(doc, "a pack's table of contents")))
            if toc != ents:
                fail(f"table of {pack} differs from the index")
            for e in ents:
                payload = opened(enc, data[e["o"]:e["o"] + e["l"]], e["id"].encode("ascii"))
                kind, body = payload[0], payload[1:]
                if kind == 0:
                    content = body
                elif kind == 1:
                    content = zlib.decompress(body, -15)
                elif kind == 2:
                    content = subprocess.run(["zstd", "-d", "-c", "-q"], input=body,
                                             capture_output=True, check=True).stdout
                else:
                    fail(f"type {kind}")
                if hmac.new(idk, content, hashlib.sha256).hexdigest() != e["id"]:
                    fail(f"blob {e['id']} does not hash to its id")
                print(e["id"], kind, hashlib.sha256(content).hexdigest())
                if len(sys.argv) > 4:
                    with open(os.path.join(sys.argv[4], e["id"]), "wb") as f:
                        f.write(content)


main()
