#!/usr/bin/env python3
"""The quarterly customer report through the running server: the PDF of a past quarter and of
the current one, checked with qpdf and read with pdftotext, its download name, and the refusals
for a customer outside the caller's scope and for an unknown id.

Usage: orgreport_test.py PATH-TO-PELKAR
"""
import datetime
import os
import re
import subprocess
import sys
import zoneinfo

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-orgreport-")
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")


def today():
    return datetime.datetime.now(BERLIN).date().isoformat()


def report(client, oid, quarter, stem):
    """The report's text in drawing order with single blanks, after qpdf and the name check."""
    before = today()
    path = f"/api/orgreport/{oid}/pdf?quarter={quarter}"
    status, body, r = client.raw("GET", path)
    if status != 200:
        check(False, f"{path}: {status} {body[:200]}")
        return ""
    check(r.getheader("Content-Type") == "application/pdf", f"{path}: {r.getheader('Content-Type')}")
    m = re.search(r'filename="([^"]+)"', r.getheader("Content-Disposition") or "")
    names = {f"{stem}-{day}.pdf" for day in (before, today())}
    check(m is not None and m.group(1) in names,
          f"{path}: Dateiname {r.getheader('Content-Disposition')} statt {names}")
    pdf = os.path.join(TMP, "bericht.pdf")
    with open(pdf, "wb") as f:
        f.write(body)
    qpdf = subprocess.run(["qpdf", "--check", pdf], capture_output=True, text=True)
    check(qpdf.returncode == 0, f"{path}: qpdf {qpdf.stdout} {qpdf.stderr}")
    text = subprocess.run(["pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"], capture_output=True,
                          check=True, text=True).stdout
    return " ".join(text.split())


def main():
    srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        praxis = admin.create("Organisation", {"displayName": "Praxis Müller & Söhne",
                                               "contractMinutes": 600})["id"]
        other = admin.create("Organisation", {"displayName": "Kanzlei Berg"})["id"]

        # --- a past quarter without tickets ---
        text = report(admin, praxis, "2025-Q3", "Kundenbericht-Praxis-Mueller-und-Soehne-Q3-2025")
        for want in ("Kundenbericht Q3/2025", "Praxis Müller & Söhne",
                     "Zeitraum 01.07.2025 – 30.09.2025 · erstellt am", "von Muster GmbH",
                     "0 neu · 0 gelöst · Ø Lösungszeit –", "(Kontingent 10,00 Std. je Monat)",
                     "keine Bewertungen im Zeitraum", "Rücksicherung getestet nicht dokumentiert",
                     "07/2025", "08/2025", "09/2025", "Arbeitszeit je Monat",
                     "Keine Geräte mit abgelaufenem Support"):
            check(want in text, f"Q3/2025 ohne {want!r}: {text[:1500]}")
        check("Tickets nach Art" not in text, "Q3/2025 ohne Tickets zeigt Tickets nach Art")
        check(text.count("10,00 Std.") >= 4, f"Kontingent je Monat: {text[:1500]}")

        # --- the current quarter with one new incident; a lower-case key names it too ---
        lena = admin.create("User", {"displayName": "Lena Kraus", "org": praxis})["id"]
        admin.create("Incident", {"title": "Drucker offline", "affectedUser": lena,
                                  "classification": "cls.hw"})
        now = datetime.datetime.now(BERLIN)
        year, q = now.year, (now.month - 1) // 3 + 1
        stem = f"Kundenbericht-Praxis-Mueller-und-Soehne-Q{q}-{year}"
        text = report(admin, praxis, f"{year}-q{q}", stem)
        check(f"Kundenbericht Q{q}/{year}" in text, f"aktuelles Quartal: {text[:300]}")
        check("1 neu · 0 gelöst" in text, f"neues Ticket: {text[:1500]}")
        check("Tickets nach Art" in text and "Hardwareprobleme 1" in text,
              f"Tickets nach Art: {text[:1500]}")
        # No or a malformed key is the current quarter as well.
        for key in ("", "2025Q3"):
            check(f"Kundenbericht Q{q}/{year}" in report(admin, praxis, key, stem),
                  f"Schlüssel {key!r}")

        # --- refusals ---
        role = admin.create("UserRole", {"displayName": "Techniker Berg", "profile": "author",
                                         "orgs": [other]})["id"]
        admin.create("User", {"displayName": "Tina Technik", "userName": "tina",
                              "loginEnabled": True, "roles": [role]}, password=e2e.PASSWORD)
        tina = e2e.login(srv, "tina")
        status, body = tina.call("GET", f"/api/orgreport/{praxis}/pdf?quarter=2025-Q3")
        check(status == 404 and body == {"error": "Kunde nicht gefunden"},
              f"fremder Kunde: {status} {body}")
        status, body, r = tina.raw("GET", f"/api/orgreport/{other}/pdf")
        check(status == 200 and body.startswith(b"%PDF-"), f"eigener Kunde: {status} {body[:100]}")
        status, body = admin.call("GET", "/api/orgreport/gibt-es-nicht/pdf?quarter=2025-Q3")
        check(status == 404 and body == {"error": "Objekt nicht gefunden"},
              f"unbekannte Id: {status} {body}")
        user = admin.create("User", {"displayName": "Kein Kunde", "userName": "keinkunde"})["id"]
        status, body = admin.call("GET", f"/api/orgreport/{user}/pdf")
        check(status == 404 and body == {"error": "Objekt nicht gefunden"},
              f"Id eines Benutzers: {status} {body}")
        status, _ = e2e.Client(srv).call("GET", f"/api/orgreport/{praxis}/pdf")
        check(status == 401, f"ohne Sitzung: {status}")
    finally:
        srv.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
