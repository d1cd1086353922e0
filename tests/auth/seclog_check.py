#!/usr/bin/python3
"""Reads what the server wrote with nothing but the documented formats.

  seclog_check.py log DATAKEY_HEX MONTHFILE...
      Opens every line of the month files (in the order given) with the log key, checks
      each line's "prev" against the SHA-256 of the line before it and prints one line per
      entry: seq, event and the JSON keys in their stored order; then "Kette intakt N".
  seclog_check.py password STORED PASSWORD
      Derives the key of a stored password hash and prints "passt" or "passt nicht".
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def log_key(data_key):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                info=b"pelkar-subkey:protokoll").derive(data_key)


def check_log(data_key_hex, paths):
    aead = AESGCM(log_key(bytes.fromhex(data_key_hex)))
    prev = None
    count = 0
    for path in paths:
        with open(path, "rb") as f:
            raw = f.read()
        assert b"\r" not in raw, "CR in " + path
        assert raw.endswith(b"\n"), "last line without LF in " + path
        for line in raw.split(b"\n")[:-1]:
            sealed = base64.b64decode(line, validate=True)
            plain = aead.decrypt(sealed[:12], sealed[12:], b"protokoll")
            pairs = json.loads(plain, object_pairs_hook=lambda p: p)
            entry = dict(pairs)
            if prev is not None and entry["prev"] != prev:
                print("Kette unterbrochen bei", entry["seq"])
                return
            prev = hashlib.sha256(line).hexdigest()
            count += 1
            print(entry["seq"], entry["event"], ",".join(k for k, _ in pairs))
    print("Kette intakt", count)


def check_password(stored, password):
    tag, iterations, salt, key = stored.split("$")
    assert tag == "p2"
    derived = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt.encode("ascii"),
                                  int(iterations), 32)
    print("passt" if derived.hex() == key else "passt nicht")


if __name__ == "__main__":
    if sys.argv[1] == "log":
        check_log(sys.argv[2], sys.argv[3:])
    else:
        check_password(sys.argv[2], sys.argv[3])
