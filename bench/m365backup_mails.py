#!/usr/bin/python3
"""Writes the mail benchmark's messages: COUNT messages carrying DISTINCT different PDF-like
attachments of 1 to 3 MB, each in one of several base64 layouts, built with the standard
library's email package.

usage: m365backup_mails.py DIR COUNT DISTINCT"""

import base64
import os
import random
import sys
from email import policy
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

LAYOUTS = [(76, "\r\n"), (72, "\n"), (76, "\n"), (64, "\r\n")]


def main():
    out, count, distinct = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(7)
    docs = [b"%PDF-1.5\n" + random.Random(i).randbytes(rng.randint(1_000_000, 3_000_000))
            for i in range(distinct)]
    for n in range(count):
        line, eol = LAYOUTS[n % len(LAYOUTS)]
        doc = docs[n % distinct]

        def encoder(part, doc=doc, line=line, eol=eol):
            text = base64.b64encode(doc).decode("ascii")
            part.set_payload(eol.join(text[i:i + line] for i in range(0, len(text), line)) + eol)
            part["Content-Transfer-Encoding"] = "base64"

        m = MIMEMultipart()
        m["From"] = f"absender{n % 17}@example.com"
        m["To"] = f"postfach{n}@example.com"
        m["Subject"] = f"Unterlagen {n}"
        m.attach(MIMEText(f"Guten Tag,\nanbei Nummer {n}.\n", "plain", "utf-8"))
        m.attach(MIMEApplication(doc, "pdf", _encoder=encoder))
        data = m.as_bytes(policy=policy.compat32.clone(linesep=eol))
        with open(os.path.join(out, f"{n:03d}.eml"), "wb") as f:
            f.write(data)


main()
