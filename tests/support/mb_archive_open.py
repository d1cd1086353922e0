#!/usr/bin/python3
"""Reads a mail archive back with its recovery code and the storage folder alone, from the
written format: the associated data of every sealed item comes from the table of the section
"GoBD-Archiv" in docs/formats.md, everything else from the storage.

usage: mb_archive_open.py FORMATS_MD STORE_DIR CODE [--kunde ID] [--out DIR] [--sha SHA]

STORE_DIR is the root of a local store. Without --kunde the one "<prefix>archiv.json" below
it is used. Prints one line "<no> <sha> <month> <size>" per entry of the newest index copy of
each month; with --out the raw messages are written as DIR/<sha>.eml, with --sha only that
message is written raw to standard output. Exits 1 when the code does not open the archive or
an object does not open."""

import base64
import glob
import hashlib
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


def aad_table(doc):
    """Associated-data templates by the item's name, from the archive's sealed-item table."""
    sec = doc.split("\n## GoBD-Archiv\n", 1)
    if len(sec) != 2:
        fail("section GoBD-Archiv not found in the format description")
    body = sec[1].split("\n## ", 1)[0]
    rows = {}
    for line in body.splitlines():
        if not line.startswith("| ") or "\\|" not in line:
            continue
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        if len(cells) != 4:
            continue
        # The first template of the cell is the one new objects are written with.
        m = re.search(r"`([^`]+)`", cells[2])
        if m:
            rows[cells[0]] = m.group(1).replace("\\|", "|")
    return rows


def template(rows, item):
    if item not in rows:
        fail(f"no associated data for {item!r} in the format description")
    return rows[item]


def open_sealed(key, sealed, aad):
    if len(sealed) < 12 + 16:
        raise ValueError("sealed value too short")
    return AESGCM(key).decrypt(sealed[:12], sealed[12:], aad.encode("utf-8"))


def unpayload(data):
    kind, rest = data[:1], data[1:]
    if kind == b"\x00":
        return rest
    if kind == b"\x01":
        return zlib.decompress(rest, -15)
    if kind == b"\x02":
        r = subprocess.run(["zstd", "-d", "-q", "-c"], input=rest, capture_output=True)
        if r.returncode != 0:
            raise ValueError("zstd: " + r.stderr.decode("utf-8", "replace"))
        return r.stdout
    raise ValueError(f"unknown payload type {data[:1]!r}")


def safe_name(cid):
    return re.sub(r"[^A-Za-z0-9._-]", "_", cid)


def main():
    args = sys.argv[1:]
    opts = {}
    for name in ("--kunde", "--out", "--sha"):
        if name in args:
            i = args.index(name)
            opts[name] = args[i + 1]
            del args[i : i + 2]
    if len(args) != 3:
        fail(__doc__)
    doc_file, root, code = args
    rows = aad_table(open(doc_file, encoding="utf-8").read())

    if "--kunde" in opts:
        prefix = safe_name(opts["--kunde"]) + "/"
    else:
        heads = glob.glob(os.path.join(glob.escape(root), "*", "archiv.json"))
        if len(heads) != 1:
            fail(f"{len(heads)} archives below {root}: name one with --kunde")
        prefix = os.path.basename(os.path.dirname(heads[0])) + "/"
    head = json.load(open(os.path.join(root, prefix, "archiv.json"), encoding="utf-8"))
    if head.get("format") != "tolvi-mail-archiv/1" or head.get("kdf") != "pbkdf2-sha256":
        fail("not an archive head of the known format")

    norm = code.strip().replace("-", "").replace(" ", "").upper()
    salt = base64.b64decode(head["salt"], validate=True)
    rkey = hashlib.pbkdf2_hmac("sha256", norm.encode("utf-8"), salt, int(head["iter"]), 32)
    try:
        ak = open_sealed(rkey, base64.b64decode(head["wrapRecovery"], validate=True),
                         template(rows, "archive key in `wrapRecovery`"))
    except Exception:
        fail("recovery wrap does not open")

    # The newest copy per month: the stamp is fixed width, so the greatest key is the latest.
    base = os.path.join(root, prefix, "index")
    newest = {}
    for month in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        names = [n for n in os.listdir(os.path.join(base, month))
                 if not n.endswith(".sperre") and ".tmp" not in n]
        if names:
            newest[month] = os.path.join(base, month, max(names))

    entries = []
    for month, path in sorted(newest.items()):
        aad = template(rows, "month index copy").replace("<Monat>", month)
        try:
            entries += json.loads(open_sealed(ak, open(path, "rb").read(), aad))
        except Exception as e:
            fail(f"index copy {path} does not open: {e}")

    want = opts.get("--sha")
    for e in entries:
        sha, month = e["sha"], e["month"]
        print(e["no"], sha, month, e["size"], file=sys.stderr if want else sys.stdout)
        if not (want == sha or (want is None and "--out" in opts)):
            continue
        try:
            dek = open_sealed(ak, base64.b64decode(e["dek"], validate=True),
                              template(rows, "message key in an entry's `dek`").replace("<sha>", sha))
            year, mon = month.split("-")
            obj = open(os.path.join(root, prefix, "mail", year, mon, sha + ".eml"), "rb").read()
            raw = unpayload(open_sealed(dek, obj, template(rows, "message `.eml`").replace("<sha>", sha)))
        except Exception as ex:
            fail(f"message {sha} does not open: {ex}")
        if want:
            sys.stdout.buffer.write(raw)
        else:
            with open(os.path.join(opts["--out"], sha + ".eml"), "wb") as f:
                f.write(raw)


main()
