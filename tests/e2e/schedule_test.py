#!/usr/bin/env python3
"""The technician schedule against the binary in Europe/Berlin: a booking with confirmation
mail to the aiosmtpd peer, the history it leaves, a conflicting second booking, the board
and its pending tickets, cancelling, and the iCalendar download as python3-icalendar and a
calendar program read it.

Usage: schedule_test.py PATH-TO-PELKAR
"""
import datetime
import json
import os
import re
import subprocess
import sys
import time

import icalendar

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-schedule-")
HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "support", "smtp_peer.py")
RECORD = os.path.join(TMP, "mails.jsonl")


def start_peer():
    certs = os.path.join(TMP, "certs")
    os.makedirs(certs)
    proc = subprocess.Popen(["/usr/bin/python3", PEER, "--record", RECORD, "--certs", certs],
                            stdout=subprocess.PIPE, text=True)
    m = re.match(r"PORT (\d+)", proc.stdout.readline())
    if not m:
        proc.kill()
        raise SystemExit("SMTP-Gegenstelle startet nicht")
    return proc, int(m.group(1))


def mails(n, limit=120):
    """The appointment mails so far (the notifier's own left out), once there are `n`."""
    deadline = time.time() + limit
    while True:
        out = []
        if os.path.exists(RECORD):
            with open(RECORD, encoding="utf-8") as f:
                out = [json.loads(line) for line in f if line.strip()]
        out = [m for m in out if "Termin am" in m["subject"]]
        if len(out) >= n or time.time() > deadline:
            return out
        time.sleep(0.1)


def main():
    peer, port = start_peer()
    srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        status, _ = admin.call("PUT", "/api/settings", {
            "smtpHost": "127.0.0.1", "smtpPort": port, "smtpFrom": "service@example.test",
            "companyName": "Muster IT GmbH"})
        check(status == 200, "Einstellungen")
        _, session = admin.call("GET", "/api/session")
        tech = session["me"]["id"]
        tech_name = session["me"].get("name") or "Erika Muster"
        org = admin.create("Organisation", {"displayName": "Kunde A"})["id"]
        user = admin.create("User", {"displayName": "Lena Kraus", "firstName": "Lena",
                                     "email": "lena@kunde.example", "phone": "+49 30 1234", "org": org})["id"]
        first = admin.create("Incident", {"title": "Drucker defekt", "affectedUser": user, "classification": "cls.print"})
        second = admin.create("Incident", {"title": "Monitor flackert", "affectedUser": user, "classification": "cls.print"})

        # The board of that week: kinds in key order, the admin among the technicians.
        status, board = admin.call("GET", "/api/schedule?from=2030-04-29&days=7")
        check(status == 200 and board["from"] == "2030-04-29" and board["days"] == 7, f"Wochenplan {status} {board}")
        check(list(board["kinds"]) == ["internal", "onsite", "phone", "remote"], f"Arten {board['kinds']}")
        check(any(t["id"] == tech for t in board["techs"]), "Techniker")

        status, r = admin.call("POST", "/api/schedule", {
            "workItem": first["id"], "technician": tech, "start": "2030-05-03T07:00:00Z",
            "minutes": 90, "kind": "onsite", "notify": True, "notes": "Schlüssel\r\nam Empfang; Tor 2, links",
            "location": "Halle 2"})
        check(status == 200 and r["conflicts"] is None and r["notified"] == "lena@kunde.example",
              f"Buchung {status} {r}")
        appt = r["id"]
        got = mails(1)
        check(len(got) == 1, f"Bestätigung {got}")
        if got:
            m = got[0]
            check(re.fullmatch(r"\[IR\d+\] Termin am 03\.05\.2030 um 09:00 Uhr", m["subject"]), m["subject"])
            body = m["body"].replace("\r\n", "\n")
            check("  Wann:     Freitag, 03.05.2030, 09:00–10:30 Uhr\n" in body, body)
            check("Bitte sorgen Sie dafür, dass der Arbeitsplatz zugänglich ist und eine Ansprechperson vor Ort ist." in body, body)
            check("  Ort:      Halle 2\n" in body, body)
            check(body.rstrip("\n").endswith("Viele Grüße\nMuster IT GmbH"), body)
        _, wi = admin.call("GET", "/api/objects/" + first["id"])
        texts = [h.get("what", "") for h in wi.get("history", [])]
        check(f"Termin geplant: 03.05.2030 09:00–10:30, Vor Ort ({tech_name})" in texts, texts)
        check([x["id"] for x in wi["r"].get("assignedTo", [])] == [tech], wi["r"])

        status, r2 = admin.call("POST", "/api/schedule", {
            "workItem": second["id"], "technician": tech, "start": "2030-05-03T08:00:00Z", "minutes": 60})
        check(status == 200 and r2["conflicts"] == ["03.05. 09:00–10:30 Vor Ort: Drucker defekt"], f"Konflikt {r2}")
        check(r2["notified"] == "", r2)
        status, board = admin.call("GET", "/api/schedule?from=2030-04-29")
        check([a["id"] for a in board["appointments"]] == [appt, r2["id"]], board["appointments"])
        check(board["appointments"][0]["contactPhone"] == "+49 30 1234", board["appointments"][0])

        # The calendar file.
        status, raw, resp = admin.raw("GET", f"/api/schedule/{appt}/ics")
        check(status == 200, f"ics {status}")
        check(resp.getheader("Content-Type") == "text/calendar; charset=utf-8", resp.getheader("Content-Type"))
        check(resp.getheader("Content-Disposition") == 'attachment; filename="Termin-2030-05-03-0900.ics"',
              resp.getheader("Content-Disposition"))
        check(raw.endswith(b"\r\n") and all(len(line) <= 75 for line in raw.split(b"\r\n")), raw)
        check(b"\n" not in raw.replace(b"\r\n", b""), "nur CR LF")
        cal = icalendar.Calendar.from_ical(raw)
        events = [c for c in cal.walk() if c.name == "VEVENT"]
        check(len(events) == 1, events)
        ev = events[0]
        start = ev.decoded("dtstart")
        check(start.utcoffset() == datetime.timedelta(0) and start.replace(tzinfo=None) == datetime.datetime(2030, 5, 3, 7, 0), start)
        check(str(ev["uid"]) == appt + "@pelkar", ev["uid"])
        check(str(ev["status"]) == "CONFIRMED" and str(ev["location"]) == "Halle 2", ev)
        desc = str(ev["description"])
        check(desc.startswith("Vor Ort – Kunde A\n") and "Ansprechpartner: Lena Kraus +49 30 1234" in desc, desc)
        check(desc.endswith("\n\nSchlüssel\nam Empfang; Tor 2, links"), desc)
        alarms = [c for c in ev.walk() if c.name == "VALARM"]
        check(len(alarms) == 1 and alarms[0].decoded("trigger") == datetime.timedelta(minutes=-30), alarms)

        # Long titles come back whole; "ü" across byte 75 is not split.
        for title in ["A" * 80, "B" * 66 + "ü" + "C" * 20]:
            status, r3 = admin.call("POST", "/api/schedule", {"id": appt, "technician": tech, "start": "2030-05-03T07:00:00Z",
                                                            "minutes": 90, "title": title})
            _, raw, _ = admin.raw("GET", f"/api/schedule/{appt}/ics")
            ev = [c for c in icalendar.Calendar.from_ical(raw).walk() if c.name == "VEVENT"][0]
            check(str(ev["summary"]) == title, (title, ev["summary"]))
            line = [l for l in raw.split(b"\r\n") if l.startswith(b"SUMMARY:")][0]
            check(len(line) == (75 if title[0] == "A" else 74), (title, len(line)))
            check("LOCATION" not in raw.decode(), "kein Ort nach dem Speichern ohne Ort")

        # Cancelling: history on both, the file says so, the ticket waits again.
        status, _ = admin.call("POST", f"/api/schedule/{appt}/status", {"status": "cancelled"})
        check(status == 200, "Absage")
        _, raw, _ = admin.raw("GET", f"/api/schedule/{appt}/ics")
        check(b"STATUS:CANCELLED\r\n" in raw, raw)
        _, wi = admin.call("GET", "/api/objects/" + first["id"])
        check("Termin abgesagt: 03.05.2030 09:00" in [h.get("what", "") for h in wi.get("history", [])], wi.get("history"))
        status, err = admin.call("POST", f"/api/schedule/{appt}/status", {"status": "x"})
        check(status == 400 and err == {"error": "ungültige Anfrage"}, err)
        status, err = admin.call("POST", "/api/schedule/gibt-es-nicht/status", {"status": "done"})
        check(status == 404 and err == {"error": "Termin nicht gefunden"}, err)
        status, raw, _ = admin.raw("GET", f"/api/schedule/{org}/ics")
        check(status == 404 and raw == b"nicht gefunden\n", raw)
    finally:
        srv.stop()
        peer.kill()
    e2e.finish()


if __name__ == "__main__":
    main()
