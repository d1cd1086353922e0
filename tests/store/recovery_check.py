#!/usr/bin/python3
"""Opens a recovery file with nothing but its documented format.

  recovery_check.py FILE CODE
      Derives the key from the code as typed (trimmed, "-" and blanks removed, upper-cased)
      with PBKDF2-HMAC-SHA256 over the file's salt and "iter", opens "data" with AES-GCM
      (associated data "wiederherstellung") and prints "v iter hint", then the data key and
      the vault key as hex, one per line (an empty line for no vault key).
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main(path, code):
    with open(path, "rb") as f:
        blob = json.load(f)
    norm = code.strip().replace("-", "").replace(" ", "").upper()
    salt = base64.b64decode(blob["salt"], validate=True)
    kek = hashlib.pbkdf2_hmac("sha256", norm.encode(), salt, blob["iter"], 32)
    sealed = base64.b64decode(blob["data"], validate=True)
    doc = json.loads(AESGCM(kek).decrypt(sealed[:12], sealed[12:], b"wiederherstellung"))
    print(blob["v"], blob["iter"], blob["hint"])
    print(base64.b64decode(doc["data"], validate=True).hex())
    print(base64.b64decode(doc["vault"], validate=True).hex())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
