#!/usr/bin/python3
"""Opens a backup repository's head with its recovery code alone, from the written format:
the labels come from docs/formats.md, everything else from repo.json.

usage: mb_repo_keys.py FORMATS_MD REPO_JSON CODE [--data]
Prints "enc <hex>" and "id <hex>", the two working keys (with --data the data key itself as
"data <hex>", for mb_repo_pack.py); exits 1 when the code does not open the recovery wrap."""

import base64
import hashlib
import hmac
import json
import re
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def label(doc, name):
    m = re.search(r"^\s*- " + name + r" label: `([^`]+)`", doc, re.M)
    if not m:
        sys.exit(f"{name} label not found in the format description")
    return m.group(1).encode("ascii")


def main():
    doc = open(sys.argv[1], encoding="utf-8").read()
    head = json.load(open(sys.argv[2], encoding="utf-8"))
    code = sys.argv[3].strip().replace("-", "").replace(" ", "").upper()
    wrap = head["wraps"]["recovery"]
    assert wrap["kdf"] == "pbkdf2-sha256", wrap["kdf"]
    salt = base64.b64decode(wrap["salt"], validate=True)
    key = hashlib.pbkdf2_hmac("sha256", code.encode("utf-8"), salt, wrap["iter"], 32)
    nonce = base64.b64decode(wrap["nonce"], validate=True)
    ct = base64.b64decode(wrap["ct"], validate=True)
    try:
        data_key = AESGCM(key).decrypt(nonce, ct, b"repo-key|recovery")
    except Exception:
        print("recovery wrap does not open", file=sys.stderr)
        sys.exit(1)
    if "--data" in sys.argv[4:]:
        print("data", data_key.hex())
        return
    print("enc", hmac.new(data_key, label(doc, "Encryption"), hashlib.sha256).hexdigest())
    print("id", hmac.new(data_key, label(doc, "Id"), hashlib.sha256).hexdigest())


main()
