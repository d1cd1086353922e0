#!/usr/bin/python3
"""Checks one stored mail-archive seal the way an auditor would, knowing only the written
format: the file must be the document indented by one blank, and "sig" must be a valid Ed25519
signature, under the archive's public key file, of the compact document without "sig".

Usage: mb_seal_check.py <seal.json> <schluessel.pub>; prints "ok" and exits 0, else names the
first fault and exits 1.
"""
import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def escaped(text):
    # The writer's escapes beyond plain JSON: HTML-safe and the two line separators.
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def main():
    raw = open(sys.argv[1], "rb").read()
    pub = base64.b64decode(open(sys.argv[2], "rb").read().strip())
    doc = json.loads(raw.decode("utf-8"))  # dicts keep the file's member order
    if escaped(json.dumps(doc, indent=1, ensure_ascii=False)).encode("utf-8") != raw:
        print("Dateiform weicht ab")
        return 1
    sig = base64.b64decode(doc.pop("sig", ""))
    payload = escaped(json.dumps(doc, separators=(",", ":"), ensure_ascii=False))
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, payload.encode("utf-8"))
    except InvalidSignature:
        print("Signatur ungültig")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
