"""An independent reader of gateway recordings (python3-cryptography): derives the session's
key from the recording key, opens every record on its own and prints one JSON line per
record: {"ms": time stamp, "frame": hex} or {"error": reason}.

  rec_check.py FILE RECKEY_HEX SESSION_ID
"""
import json
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

path, rec_key, sid = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3].encode()
aad = b"rec|" + sid
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=aad).derive(rec_key)
data = open(path, "rb").read()
pos = 0
while pos + 4 <= len(data):
    (length,) = struct.unpack(">I", data[pos:pos + 4])
    body = data[pos + 4:pos + 4 + length]
    pos += 4 + length
    try:
        plain = AESGCM(key).decrypt(body[:12], body[12:], aad)
    except InvalidTag:
        print(json.dumps({"error": "InvalidTag"}))
        continue
    (ms,) = struct.unpack(">Q", plain[:8])
    print(json.dumps({"ms": ms, "frame": plain[8:].hex()}))
if pos != len(data):
    print(json.dumps({"error": "trailing"}))
