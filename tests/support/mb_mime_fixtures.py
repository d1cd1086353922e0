#!/usr/bin/python3
"""Writes the mail fixtures of the MIME splitting tests into a folder, built with the
standard library's email package.

usage: mb_mime_fixtures.py DIR
The attachments are pseudo-random PDF-like bytes from fixed seeds, so that two runs and two
messages carrying the same attachment agree."""

import base64
import os
import random
import sys
from email import policy
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def pdf(size, seed):
    rng = random.Random(seed)
    return b"%PDF-1.4\n" + rng.randbytes(size - 9)


def wrapped(data, line, eol):
    text = base64.b64encode(data).decode("ascii")
    return eol.join(text[i:i + line] for i in range(0, len(text), line)) + eol


def with_layout(data, line, eol, odd=False):
    """An application/pdf part whose base64 text has the given layout."""

    def encoder(part):
        text = wrapped(data, line, eol)
        if odd:
            lines = text.split(eol)
            mid = len(lines) // 2
            lines[mid:mid + 2] = [lines[mid] + lines[mid + 1][:4], lines[mid + 1][4:]]
            text = eol.join(lines)
        part.set_payload(text)
        part["Content-Transfer-Encoding"] = "base64"

    return MIMEApplication(data, "pdf", _encoder=encoder)


def mail(subject, *parts, eol="\r\n"):
    m = MIMEMultipart()
    m["From"] = "absender@example.com"
    m["To"] = "empfang@example.com"
    m["Subject"] = subject
    m.attach(MIMEText("Guten Tag,\nanbei die Unterlagen.\n", "plain", "utf-8"))
    for p in parts:
        m.attach(p)
    return m.as_bytes(policy=policy.compat32.clone(linesep=eol))


def main():
    out = sys.argv[1]
    doc = pdf(3_000_000, 1)

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    m = EmailMessage(policy=policy.SMTP)
    m["From"] = "absender@example.com"
    m["To"] = "empfang@example.com"
    m["Subject"] = "Vertrag"
    m.set_content("Anbei der Vertrag.")
    m.add_attachment(doc, maintype="application", subtype="pdf", filename="vertrag.pdf")
    write("pdf76crlf.eml", m.as_bytes())
    write("pdf72lf.eml", mail("Weiterleitung", with_layout(doc, 72, "\n"), eol="\n"))
    write("line78.eml", mail("78", with_layout(doc, 78, "\r\n")))
    write("oddline.eml", mail("ungleich", with_layout(doc, 76, "\r\n", odd=True)))
    write("small2047.eml", mail("klein", with_layout(pdf(2047, 2), 76, "\r\n")))
    write("small2048.eml", mail("genug", with_layout(pdf(2048, 2), 76, "\r\n")))

    # The whole message is the attachment, without the blank line after its headers.
    single = EmailMessage(policy=policy.SMTP)
    single["Subject"] = "nur Anhang"
    single.set_content(doc, maintype="application", subtype="pdf")
    write("noblank.eml", single.as_bytes().replace(b"\r\n\r\n", b"\r\n", 1))

    inner = EmailMessage(policy=policy.SMTP)
    inner["Subject"] = "innen"
    inner.set_content("Die weitergeleitete Nachricht.")
    inner.add_attachment(pdf(100_000, 3), maintype="application", subtype="pdf", filename="i.pdf")
    outer = EmailMessage(policy=policy.SMTP)
    outer["Subject"] = "WG: innen"
    outer.set_content("Siehe unten.")
    outer.add_attachment(inner)
    for part in outer.iter_parts():
        if part.get_content_type() == "message/rfc822":
            part.replace_header("Content-Transfer-Encoding", "7bit")
    write("forward.eml", outer.as_bytes())


main()
