#!/usr/bin/python3
"""Export files of a previous mail system, written independently of the program under test.

  import_fixture.py write DIR      DIR/import.json and the attachment files below DIR/files
  import_fixture.py settings DIR   DIR/settings.json: only settings
  import_fixture.py hostile DIR    DIR/num-max.json, DIR/num-neg.json: numbers out of range;
                                   DIR/odd.json: attachments that are no regular file or
                                   have no name; DIR/small.json, DIR/big.json: one ticket
                                   with a file of 1 KiB or of 50 MiB
  import_fixture.py check EML MBOX reads two downloaded attachments back; prints "ok"
"""
import email
import email.message
import email.policy
import json
import mailbox
import os
import sys

SUBJECT = "Rechnung März 2024"
PDF = b"%PDF-1.4\n% Rechnung 2024-03\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"


def eml_bytes():
    msg = email.message.EmailMessage()
    msg["From"] = "Anna Sonne <anna@sonne.example>"
    msg["To"] = "buchhaltung@mond.example"
    msg["Subject"] = SUBJECT
    msg["Message-ID"] = "<rechnung-1@sonne.example>"
    msg.set_content("Anbei die Rechnung.\n")
    msg.add_attachment(PDF, maintype="application", subtype="pdf", filename="Rechnung.pdf")
    return msg.as_bytes(policy=email.policy.SMTP)


def write_mbox(path):
    box = mailbox.mbox(path)
    for n in (1, 2):
        m = email.message.EmailMessage()
        m["From"] = "max@mond.example"
        m["Subject"] = f"Postfach {n}"
        m.set_content(f"Nachricht {n}\nFrom the start of a line\n")
        box.add(m)
    box.flush()
    box.close()


def write(d):
    files = os.path.join(d, "files")
    os.makedirs(files, exist_ok=True)
    eml = os.path.join(files, "Rechnung.eml")
    with open(eml, "wb") as f:
        f.write(eml_bytes())
    mbox = os.path.join(files, "postfach.mbox")
    write_mbox(mbox)
    doc = {
        "source": "altsystem",
        "customers": [
            {"Key": "k-sonne", "Name": "BÄCKEREI SONNE "},
            {"Key": "k-mond", "Name": "Kanzlei Mond", "Domain": "mond.example",
             "Phone": "+49 30 1234"},
            {"Key": "k-stern", "Name": "Praxis Stern"},
        ],
        "contacts": [
            {"Name": "Anna", "Email": "ANNA@sonne.example", "Customer": "k-sonne"},
            {"Name": "Max Mond", "Email": "max@mond.example", "Customer": "k-mond"},
            {"Email": "lea@stern.example", "Customer": "k-stern"},
            {"Name": "Niemand", "Email": ""},
            {"Name": "Tom", "Email": "tom@mond.example", "Customer": "k-mond"},
        ],
        "tickets": [
            {
                "ticketNo": "A-100", "num": 100, "title": "  Rechnung fehlt ",
                "description": "Die Rechnung für März fehlt.",
                "created": "2024-03-01T08:00:00+01:00", "status": "Closed",
                "resolution": "Rechnung erneut gesendet",
                "customer": "k-sonne", "contact": "anna@sonne.example",
                "conversation": "conv-100", "mailbox": "support@alt.example",
                "mails": [
                    {"dir": "in", "from": "anna@sonne.example", "fromName": "Anna Sonne",
                     "to": "support@alt.example", "subject": SUBJECT, "body": "Bitte prüfen.",
                     "at": "2024-03-01T08:00:00+01:00", "internetMessageId": "<in-100@sonne>",
                     "conversationId": "conv-100", "mailbox": "support@alt.example",
                     "files": [{"name": "C:\\Users\\anna\\Rechnung.eml", "path": eml}]},
                    {"dir": "out", "from": "support@alt.example", "to": "anna@sonne.example",
                     "subject": "AW: " + SUBJECT, "body": "Erledigt.",
                     "at": "2024-03-02T10:15:00Z", "conversationId": "conv-100"},
                ],
            },
            {
                "ticketNo": "A-101", "num": 101, "title": "Postfach voll", "status": "closed",
                "customer": "k-mond", "contact": " max@mond.example ",
                "created": "2024-04-01T09:00:00Z",
                "mails": [
                    {"dir": "in", "from": "max@mond.example", "subject": "Postfach",
                     "at": "2024-04-01T09:00:00Z",
                     "files": [{"name": "postfach.mbox", "path": mbox}]},
                ],
            },
            {
                "ticketNo": "", "num": 250, "title": "Ohne Nummer",
                "created": "2024-05-01T09:00:00Z",
                "mails": [
                    {"dir": "in", "from": "lea@stern.example", "at": "2024-05-01T09:00:00Z",
                     "files": [{"name": "weg.pdf", "path": os.path.join(files, "weg.pdf")}]},
                ],
            },
            {"ticketNo": "", "num": 251, "title": "Auch ohne Nummer"},
            {"ticketNo": "A-103", "num": 103, "title": "Doppelt (später)", "dupOf": "A-104"},
            {
                "TicketNo": "A-104", "num": 104, "title": "Doppelt", "dupOf": "A-100",
                "extra": "unbekannt",
                "MAILS": [{"Dir": "out", "from": "support@alt.example",
                           "at": "2024-03-05T12:00:00Z", "subject": "Dublette"}],
            },
        ],
    }
    with open(os.path.join(d, "import.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)


def settings(d):
    doc = {"source": "altsystem", "settings": {
        "ticketFormat": "cas", "companyName": "Alt GmbH", "allowedNetworks": "0.0.0.0/0",
        "smtpHost": "mail.example.test", "heartbeatInterval": "x",
        "attachmentMaxKB": 99999999999}}
    with open(os.path.join(d, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f)


def hostile(d):
    files = os.path.join(d, "files")
    os.makedirs(files, exist_ok=True)

    def ticket(no, num, attachments):
        return {"tickets": [{"ticketNo": no, "num": num, "title": no, "mails": [
            {"dir": "in", "from": "anna@sonne.example", "at": "2024-06-01T09:00:00Z",
             "files": [{"name": n, "path": p} for n, p in attachments]}]}]}

    def dump(name, doc):
        with open(os.path.join(d, name), "w", encoding="utf-8") as f:
            json.dump(doc, f)

    note = os.path.join(files, "notiz.txt")
    with open(note, "wb") as f:
        f.write(b"Notiz ohne Namen\n")
    fifo = os.path.join(files, "fifo")
    os.mkfifo(fifo)
    dump("num-max.json", ticket("H-1", 9223372036854775807, []))
    dump("num-neg.json", ticket("H-2", -5, []))
    dump("odd.json", ticket("H-3", 120, [("null.bin", "/dev/zero"), ("fifo", fifo),
                                         ("", note)]))
    small = os.path.join(files, "klein.bin")
    with open(small, "wb") as f:
        f.write(os.urandom(1024))
    big = os.path.join(files, "gross.bin")
    with open(big, "wb") as f:
        for _ in range(50):
            f.write(os.urandom(1 << 20))
    dump("small.json", ticket("H-4", 121, [("klein.bin", small)]))
    dump("big.json", ticket("H-5", 122, [("gross.bin", big)]))


def check(eml_path, mbox_path):
    with open(eml_path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    assert msg["Subject"] == SUBJECT, msg["Subject"]
    pdfs = [p for p in msg.iter_attachments() if p.get_content_type() == "application/pdf"]
    assert len(pdfs) == 1, [p.get_content_type() for p in msg.iter_attachments()]
    assert pdfs[0].get_content() == PDF
    assert pdfs[0].get_filename() == "Rechnung.pdf"
    box = mailbox.mbox(mbox_path, create=False)
    subjects = [m["Subject"] for m in box]
    assert subjects == ["Postfach 1", "Postfach 2"], subjects
    print("ok")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "write":
        write(sys.argv[2])
    elif mode == "settings":
        settings(sys.argv[2])
    elif mode == "hostile":
        hostile(sys.argv[2])
    elif mode == "check":
        check(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown mode " + mode)
