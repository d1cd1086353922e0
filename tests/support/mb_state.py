#!/usr/bin/python3
"""Reads the backup service's encrypted state files from the written format alone: the state
label comes from docs/formats.md, the key from the data directory's master key file.

usage: mb_state.py open FORMATS_MD DATA_DIR CUSTOMER REL
         prints the file's JSON; exits 1 with the reason when it does not open
       mb_state.py seal FORMATS_MD DATA_DIR CUSTOMER REL < JSON
         writes the JSON of standard input as the file REL of the customer
       mb_state.py audit FORMATS_MD DATA_DIR CUSTOMER
         recomputes every hash and prev of protokoll.enc; prints "ok N" or "broken at I"
"""

import base64
import gzip
import hashlib
import hmac
import json
import os
import re
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def state_label(doc):
    m = re.search(r"^- State label: `([^`]+)`", doc, re.M)
    if not m:
        sys.exit("state label not found in the format description")
    return m.group(1).encode("ascii")


def state_key(doc, data, customer):
    with open(os.path.join(data, "hauptschluessel.key")) as f:
        master = base64.b64decode(f.read().strip(), validate=True)
    assert len(master) == 32
    return hmac.new(master, state_label(doc) + customer.encode(), hashlib.sha256).digest()


def seal_state(doc, data, customer, rel, value):
    nonce = os.urandom(12)
    sealed = nonce + AESGCM(state_key(doc, data, customer)).encrypt(
        nonce, gzip.compress(value.encode()), rel.encode())
    path = os.path.join(data, "kunden", customer, *rel.split("/"))
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(sealed)


def open_state(doc, data, customer, rel):
    key = state_key(doc, data, customer)
    with open(os.path.join(data, "kunden", customer, *rel.split("/")), "rb") as f:
        sealed = f.read()
    try:
        plain = AESGCM(key).decrypt(sealed[:12], sealed[12:], rel.encode())
    except InvalidTag:
        print("Authentifizierung fehlgeschlagen")
        sys.exit(1)
    return json.loads(gzip.decompress(plain))


def main():
    cmd, doc = sys.argv[1], open(sys.argv[2], encoding="utf-8").read()
    if cmd == "open":
        print(json.dumps(open_state(doc, sys.argv[3], sys.argv[4], sys.argv[5]), ensure_ascii=False))
    elif cmd == "seal":
        seal_state(doc, sys.argv[3], sys.argv[4], sys.argv[5], sys.stdin.read())
    elif cmd == "audit":
        chain = open_state(doc, sys.argv[3], sys.argv[4], "protokoll.enc")
        prev = ""
        for i, e in enumerate(chain):
            assert list(e.keys()) == ["time", "event", "actor", "detail", "prev", "hash"], e.keys()
            text = "\x1f".join([e["prev"], e["time"], e["event"], e["actor"], e["detail"]])
            if e["prev"] != prev or hashlib.sha256(text.encode()).hexdigest() != e["hash"]:
                print(f"broken at {i}")
                return
            prev = e["hash"]
        print(f"ok {len(chain)}")
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
