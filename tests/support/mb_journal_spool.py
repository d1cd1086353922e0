"""Reads the backup service's journal spool the way the service writes it: each file sealed
with AES-256-GCM (12-byte nonce in front) under HMAC-SHA256(master key, "lokal|state|" +
customer id), the name relative to the customer's folder as associated data, gzip inside, and
the message as a JSON string in standard base64."""
import base64
import gzip
import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def spool_dir(data, customer):
    return os.path.join(data, "kunden", customer, "journal-spool")


def spool_names(data, customer):
    d = spool_dir(data, customer)
    return sorted(n for n in os.listdir(d) if n.endswith(".enc")) if os.path.isdir(d) else []


def read_spooled(data, customer, name):
    with open(os.path.join(data, "hauptschluessel.key"), "rb") as f:
        master = base64.b64decode(f.read().strip())
    key = hmac.new(master, b"lokal|state|" + customer.encode(), hashlib.sha256).digest()
    with open(os.path.join(spool_dir(data, customer), name), "rb") as f:
        sealed = f.read()
    rel = ("journal-spool/" + name).encode()
    plain = AESGCM(key).decrypt(sealed[:12], sealed[12:], rel)
    return base64.b64decode(json.loads(gzip.decompress(plain)))
