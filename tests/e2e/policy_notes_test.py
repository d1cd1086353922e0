#!/usr/bin/env python3
"""The policy notes and the ISO export tables through the running server: the seven kinds in
the organisation portal's overview and tables (a stored vault secret shows only as "Ja"), the
console's list with its override and reset, the portal's list, and the PDFs of all topics and
of one, read back with qpdf and pdftotext.

Usage: policy_notes_test.py PATH-TO-PELKAR
"""
import datetime
import os
import sys
import zoneinfo

import e2e_support as e2e
from e2e_support import check, collapse, filename, pdf_pages
import org_portal_test as op

PELKAR = sys.argv[1]
SECRET = "Tresor-Test-4711"
TITLES = ["Kennwörter und Anmeldung", "Administrative Konten und privilegierte Zugriffe",
          "Änderungsmanagement", "Patch- und Schwachstellenmanagement",
          "Datensicherung und Wiederherstellung", "Protokollierung und Überwachung",
          "Sicherheitsvorfälle und Meldewege", "Fernwartung und Zugriffe des Dienstleisters",
          "Endgeräte, Verschlüsselung und Virenschutz", "Ein- und Austritt von Beschäftigten",
          "E-Mail-Sicherheit", "Mobile Geräte und private Nutzung"]
ISO_KINDS = ["aenderungen", "probleme", "vorfaelle-sla", "wartung", "termine", "zugangsdaten",
             "ablaufdaten"]


def today():
    return datetime.datetime.now(zoneinfo.ZoneInfo("Europe/Berlin")).date()


def portal_tables(portal):
    status, o = portal.call("GET", "/api/portal/org/overview")
    keys = [k["Key"] for k in o.get("kinds", [])] if status == 200 else []
    check(len(keys) == 30 and keys[1:9] == ["ticket-protokoll"] + ISO_KINDS,
          f"Übersicht: {status} {keys}")
    status, t = portal.call("GET", "/api/portal/org/table/aenderungen")
    check(status == 200 and t.get("title") == "Änderungsregister (Change Management)"
          and len(t.get("columns", [])) == 21 and t["columns"][0] == "ID"
          and t["columns"][-1] == "Zugewiesen an" and t.get("rows") == [],
          f"aenderungen: {status} {t}")
    status, raw, _ = portal.raw("GET", "/api/portal/org/table/zugangsdaten?format=csv")
    lines = raw.decode("utf-8-sig").split("\r\n")
    head = lines[0].split(";")
    col = head.index("Kennwort hinterlegt") if "Kennwort hinterlegt" in head else -1
    check(status == 200 and col >= 0 and len(lines) >= 2 and lines[1].split(";")[col] == "Ja",
          f"zugangsdaten CSV: {status} {lines}")
    check(SECRET.encode() not in raw, "Kennwort in der CSV")
    status, raw, _ = portal.raw("GET", "/api/portal/org/table/zugangsdaten")
    check(status == 200 and SECRET.encode() not in raw, "Kennwort in der Tabelle")


def console_notes(admin, org):
    status, ans = admin.call("GET", "/api/policynotes")
    notes = ans.get("notes", []) if status == 200 else []
    check(len(notes) == 12 and notes[0]["key"] == "kennwort" and notes[-1]["key"] == "mobil"
          and all("default" in n and "evidence" not in n for n in notes),
          f"Liste: {status} {[n.get('key') for n in notes]}")
    status, ans = admin.call("GET", f"/api/policynotes?org={org}")
    check(status == 200 and all("evidence" in n for n in ans["notes"])
          and ans["notes"][0]["evidence"][0]["text"] == "Notfallkonten im Tresor: 0 von 2",
          f"Liste mit Kunde: {status}")
    status, body = admin.call("PUT", "/api/policynotes/kennwort",
                              {"customer": "Regeln für {{Kunde}} von {{Dienstleister}}."})
    check((status, body) == (200, {"ok": True}), f"Speichern: {status} {body}")
    status, ans = admin.call("GET", "/api/policynotes")
    check(ans["notes"][0]["customer"] == "Regeln für {{Kunde}} von Muster GmbH."
          and ans["notes"][0]["custom"] is True, f"ohne Kunde: {ans['notes'][0]['customer']}")


def portal_notes(portal):
    status, ans = portal.call("GET", "/api/portal/org/policynotes")
    notes = ans.get("notes", []) if status == 200 else []
    check(len(notes) == 12 and all("default" not in n for n in notes)
          and notes[0]["evidence"] and notes[0]["customer"] == "Regeln für Kanzlei Süd & Co von Muster GmbH.",
          f"Portal-Liste: {status} {notes[:1]}")
    status, raw, r = portal.raw("GET", "/api/portal/org/policynotes.pdf?key=backup")
    check(status == 200 and raw.startswith(b"%PDF-")
          and filename(r) == f"Hinweis-Datensicherung-und-Wiederherstellung-Kanzlei-Sued-und-Co-{today().isoformat()}.pdf",
          f"Portal-PDF: {status} {filename(r)}")


def pdfs(tmp, admin, org):
    day = today()
    status, raw, r = admin.raw("GET", f"/api/policynotes/pdf?org={org}")
    check(status == 200 and filename(r) == f"Richtlinien-Hinweise-Kanzlei-Sued-und-Co-{day.isoformat()}.pdf",
          f"PDF alle: {status} {filename(r)}")
    pages = pdf_pages(tmp, raw, "alle.pdf")
    check(pages and "Inhalt" in pages[0], "Inhalt auf der ersten Seite")
    where = []
    for n, title in enumerate(TITLES, 1):
        heading = f"{n}. {title}"
        found = [i for i, p in enumerate(pages) if i > 0 and heading + " Bezug:" in p]
        where.append(found[0] if found else -1)
    check(-1 not in where and where == sorted(set(where)), f"Themen auf eigenen Seiten: {where}")
    whole = " ".join(pages)
    check(f"Nachweis – aktueller Stand beim Kunden ({day.strftime('%d.%m.%Y')})" in whole,
          "Nachweis mit Datum")
    check("Zugehörige Prüfpunkte im Compliance-Nachweis: Kennwortrichtlinie und Sperrung bekannter "
          "Kennwörter; Mehrstufige Authentifizierung für alle aktiven Benutzer" in whole, "Prüfpunkte")
    check("Regeln für Kanzlei Süd & Co von Muster GmbH." in whole, "Kundenname im Text")
    if -1 not in where:
        mail = " ".join(pages[where[10]:where[11]])
        check("E-Mail-Sicherheit" in mail and "Nachweis –" not in mail, "E-Mail ohne Nachweis")

    status, raw, r = admin.raw("GET", "/api/policynotes/pdf?key=kennwort")
    check(status == 200 and filename(r) == f"Hinweis-Kennwoerter-und-Anmeldung-{day.isoformat()}.pdf",
          f"PDF ein Thema: {status} {filename(r)}")
    one = " ".join(pdf_pages(tmp, raw, "eins.pdf"))
    check("Inhalt" not in one and "Hinweis: Kennwörter und Anmeldung" in one
          and "Regeln für der Kunde von Muster GmbH." in one and "1. Kennwörter" not in one,
          f"ein Thema: {one[:300]}")

    for path, error in ((f"/api/policynotes/pdf?org=keine-id", "Kunde nicht gefunden"),
                        ("/api/policynotes/pdf?key=nope", "Thema nicht gefunden")):
        status, body = admin.call("GET", path)
        check((status, body) == (404, {"error": error}), f"{path}: {status} {body}")
    status, body = admin.call("PUT", "/api/policynotes/kennwort", {"reset": True})
    status, ans = admin.call("GET", "/api/policynotes")
    check(ans["notes"][0]["custom"] is False, "zurückgesetzt")


def main():
    tmp = e2e.temp_dir("pelkar-policy-")
    peer = op.Peer(tmp)
    srv = e2e.server_in(PELKAR, tmp, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {
            "mailHomeTenant": "", "smtpHost": "127.0.0.1", "smtpPort": peer.port,
            "smtpFrom": "Pelkar <portal@pelkar.test>"})
        check(status == 200, f"Einstellungen: {status} {body}")
        org = admin.create("Organisation", {"displayName": "Kanzlei Süd & Co"})["id"]
        admin.create("User", {"displayName": "Clara Chefin", "email": op.MAIL, "portalAudit": True,
                              "org": org})
        cred = admin.create("Credential", {"displayName": "Router", "org": org,
                                           "kind": "cred.admin"})["id"]
        status, body = admin.call("POST", f"/api/credentials/{cred}/secret", {"secret": SECRET})
        check((status, body) == (200, {"ok": True}), f"Kennwort hinterlegen: {status} {body}")

        code = op.new_code(srv, peer)
        status, body, _, portal = op.verify(srv, op.MAIL, code)
        check(status == 200, f"Portalanmeldung: {status} {body}")

        portal_tables(portal)
        console_notes(admin, org)
        portal_notes(portal)
        pdfs(tmp, admin, org)
    finally:
        srv.stop()
        peer.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
