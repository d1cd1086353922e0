#!/usr/bin/python3
"""Prints what python's own mail reader finds in each message file named on the command line,
as one JSON list: the bare sender and recipient addresses in lower case, the decoded subject,
the date in UTC and the file names of the parts, an attached message's own parts left out.
The mail parser's tests compare their expectations with it."""
import datetime
import email
import email.policy
import json
import sys


def addresses(msg, name):
    header = msg[name]
    if header is None:
        return []
    return [a.addr_spec.lower() for a in header.addresses]


def file_names(part, out):
    if part.get_content_type() != "message/rfc822" and part.is_multipart():
        for sub in part.get_payload():
            file_names(sub, out)
        return
    name = part.get_filename()
    if name:
        out.append(name)


def fields(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    sender = addresses(msg, "From")
    date = msg["Date"]
    when = ""
    if date is not None and date.datetime is not None:
        when = date.datetime.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    names = []
    file_names(msg, names)
    return {
        "from": sender[0] if len(sender) == 1 else None,
        "to": addresses(msg, "To") + addresses(msg, "Cc") + addresses(msg, "Bcc"),
        "subject": str(msg["Subject"] or ""),
        "date": when,
        "files": names,
    }


def main():
    out = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            out.append(fields(f.read()))
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
