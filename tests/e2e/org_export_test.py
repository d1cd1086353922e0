#!/usr/bin/env python3
"""The organisation portal's ticket view, files, filled templates, compliance evidence and the
audit export package through the running server, with an e-mail-code session of the bakery's
contact (the code mailed to tests/support/smtp_peer.py) and a customer synced once from the
simulated tenant. Documents are checked with the outside tools a customer would use: pdftotext,
LibreOffice, qpdf, unzip and python's zipfile and csv.

Usage: org_export_test.py PATH-TO-PELKAR
"""
import csv
import datetime
import io
import os
import subprocess
import sys
import time
import urllib.parse
import uuid
import zipfile
import zoneinfo

import e2e_support as e2e
from e2e_support import check
from org_portal_test import BAKERY, MAIL, Peer, new_code, verify

BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")  # the zone the test starts the server in
PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-orgexport-")
NO_TICKET = {"error": "Ticket nicht gefunden"}
NO_FILE = {"error": "Datei nicht gefunden"}


def curl_upload(srv, client, path, form):
    out = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", "-H", "X-Requested-With: Pelkar",
                          "-b", "sid=" + client.sid, "-F", form, f"http://{srv.addr}{path}"],
                         capture_output=True, check=True)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code), e2e.parse(body)


def attach(srv, admin, obj, name, data):
    path = os.path.join(TMP, name)
    with open(path, "wb") as f:
        f.write(data)
    status, body = curl_upload(srv, admin, f"/api/objects/{obj}/attachments", f"file=@{path}")
    check(status == 200, f"Anhang an {obj}: {status} {body}")
    return body.get("id", "") if isinstance(body, dict) else ""


def save(name, data):
    path = os.path.join(TMP, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=300)


def ticket(admin, portal, bakery, other, chefin):
    inc = admin.create("Incident", {"title": "Kasse", "org": bakery, "affectedUser": chefin,
                                        "classification": "cls.other"})["id"]
    for comment in ({"text": "nur intern", "private": True},
                    {"text": "Treiber neu", "private": True, "minutes": 30},
                    {"text": "Bitte neu starten"}):
        status, body = admin.call("PATCH", "/api/objects/" + inc, {"props": {}, "comment": comment})
        check(status == 200, f"Kommentar: {status} {body}")
    status, t = portal.call("GET", "/api/portal/org/ticket/" + inc)
    check(status == 200, f"Ticket: {status} {t}")
    # The record's own "Datensatz erstellt" is a status entry beside the two comments.
    log = [e for e in t.get("log") or [] if e["kind"] != "status"]
    check([e["text"] for e in log] == ["Interne Tätigkeit", "Bitte neu starten"]
          and log[0]["minutes"] == 30 and t.get("minutes") == 30, f"Protokoll: {t}")

    otto = admin.create("User", {"displayName": "Otto Fremd", "org": other})["id"]
    foreign = admin.create("Incident", {"title": "Fremd", "org": other, "affectedUser": otto,
                                        "classification": "cls.other"})["id"]
    printer = admin.create("Printer", {"displayName": "Drucker Theke", "org": bakery})["id"]
    for obj in (foreign, printer, "nichts"):
        got = portal.call("GET", "/api/portal/org/ticket/" + obj)
        check(got == (404, NO_TICKET), f"Ticket {obj}: {got}")
    empty = admin.create("ServiceRequest", {"title": "Leer", "org": bakery, "affectedUser": chefin})["id"]
    status, t = portal.call("GET", "/api/portal/org/ticket/" + empty)
    check(status == 200 and t.get("attachments") is None, f"ohne Anhänge: {t}")
    return printer


def files(srv, admin, portal, bakery, other, printer):
    data = os.urandom(70000)
    att = attach(srv, admin, printer, "handbuch.bin", data)
    status, raw, _ = portal.raw("GET", f"/api/portal/org/file/{printer}/{att}")
    check(status == 200 and raw == data, f"Datei: {status} {len(raw)}")
    status, raw, _ = portal.raw("GET", f"/api/portal/org/file/{printer}/{att}",
                                headers={"Range": "bytes=100-199"})
    check(status == 206 and raw == data[100:200], f"Bereich: {status} {len(raw)}")

    foreign = admin.create("Printer", {"displayName": "Fremder Drucker", "org": other})["id"]
    foreign_doc = admin.create("AuditDocument", {"displayName": "Fremd", "org": other})["id"]
    vault = admin.create("Credential", {"displayName": "Router", "org": bakery})["id"]
    global_doc = admin.create("AuditDocument", {"displayName": "Für alle"})["id"]
    paths = [f"{foreign}/{att}"]
    for obj in (foreign_doc, vault):
        paths.append(f"{obj}/{attach(srv, admin, obj, 'x.txt', b'nicht fuer den Kunden')}")
    for path in paths:
        got = portal.call("GET", "/api/portal/org/file/" + path)
        check(got == (404, NO_FILE), f"Datei {path}: {got}")
    gatt = attach(srv, admin, global_doc, "alle.txt", b"fuer alle")
    status, raw, _ = portal.raw("GET", f"/api/portal/org/file/{global_doc}/{gatt}")
    check((status, raw) == (200, b"fuer alle"), f"Dokument für alle: {status} {raw[:40]!r}")


def templates(portal, other):
    status, raw, _ = portal.raw("GET", f"/api/portal/org/template/avv.md?org={other}&format=pdf")
    check(status == 200 and raw.startswith(b"%PDF-"), f"Vorlage PDF: {status} {raw[:60]!r}")
    text = run("pdftotext", save("avv.pdf", raw), "-").stdout
    check("Bäckerei Test" in text and "Fremde GmbH" not in text, f"Vorlage für wen: {text[:300]!r}")

    status, raw, r = portal.raw("GET", f"/api/portal/org/template/avv.md?org={other}")
    check(status == 200 and raw.startswith(b"PK"), f"Vorlage Word: {status}")
    docx = save("avv.docx", raw)
    out = os.path.join(TMP, "soffice")
    conv = run("soffice", f"-env:UserInstallation=file://{TMP}/lo-profil", "--headless",
               "--convert-to", "pdf", "--outdir", out, docx)
    check(os.path.exists(os.path.join(out, "avv.pdf")), f"LibreOffice: {conv.stdout} {conv.stderr}")

    day = datetime.datetime.now(BERLIN).strftime("%Y-%m-%d")  # the server's day, not this one's
    for query, name in (("", "Compliance-Baeckerei-Test"), ("?framework=nis2", "Compliance-Baeckerei-Test-nis2")):
        status, raw, r = portal.raw("GET", "/api/portal/org/compliance.pdf" + query)
        disp = r.getheader("Content-Disposition") or ""
        check(status == 200 and f'filename="{name}-{day}.pdf"' in disp, f"Compliance {query}: {status} {disp}")
        qp = run("qpdf", "--check", save("c.pdf", raw))
        check(qp.returncode == 0, f"qpdf Compliance {query}: {qp.stdout[-300:]}")


def access_reviews(portal):
    status, ar = portal.call("GET", "/api/portal/org/accessreview")
    users = ar.get("users") or [] if isinstance(ar, dict) else []
    check(status == 200 and users, f"Zugriffsprüfung: {status} {ar}")
    rows = [{"id": u["id"], "keep": True, "note": ""} for u in users]
    for _ in range(2):
        status, body = portal.call("POST", "/api/portal/org/accessreview", {"rows": rows})
        check(status == 200, f"Zugriffsprüfung speichern: {status} {body}")


def documents(srv, admin, portal, bakery):
    # Real PDFs, so that every file of the package passes qpdf.
    real = portal.raw("GET", "/api/portal/org/compliance.pdf?framework=nis2")[1]
    avv = save("avv-unterschrieben.pdf", real)
    status, body = curl_upload(srv, admin, f"/api/auditdocs/avv/upload?org={bakery}&validMonths=12",
                               f"file=@{avv}")
    check(status == 200, f"AVV hochladen: {status} {body}")
    stored = {}
    for key in ("betrieb", "notfall"):
        path = save(f"{key}.pdf", real)
        status, body = curl_upload(srv, admin, f"/api/auditdocs/{key}/upload?org={bakery}", f"file=@{path}")
        check(status == 200, f"{key} hochladen: {status} {body}")
    status, docs = admin.call("GET", f"/api/auditdocs?org={bakery}")
    customers = docs.get("customers") or [{}] if isinstance(docs, dict) else [{}]
    for key, d in (customers[0].get("status") or {}).items():
        if key in ("avv", "betrieb", "notfall") and d.get("status") == "ok":
            stored[key] = d
    check(len(stored) == 3, f"gespeicherte Dokumente: {docs if len(stored) != 3 else ''}")
    # "betrieb" expires, "notfall" no longer decrypts.
    if "betrieb" in stored:
        status, body = admin.call("PATCH", "/api/objects/" + stored["betrieb"]["object"],
                                  {"props": {"validUntil": "2025-01-01"}})
        check(status == 200, f"Ablauf: {status} {body}")
    if "notfall" in stored:
        n = stored["notfall"]
        path = os.path.join(TMP, "daten", "anhaenge", n["object"], n["attachment"])
        with open(path, "r+b") as f:
            f.seek(24)
            f.write(b"XXXXXXXX")
    return stored


def package(portal, admin, stored):
    status, raw, r = portal.raw("GET", "/api/portal/org/export")
    day = datetime.datetime.now(BERLIN).strftime("%Y-%m-%d")  # the server's day, not this one's
    check(status == 200 and r.getheader("Content-Type") == "application/zip"
          and r.getheader("Content-Disposition") == f'attachment; filename="Audit-Paket-Baeckerei-Test-{day}.zip"',
          f"Paket: {status} {r.getheader('Content-Disposition')} {raw[:200]!r}")
    path = save("paket.zip", raw)
    t = run("unzip", "-t", path)
    check(t.returncode == 0, f"unzip -t: {t.stdout[-400:]}")
    z = zipfile.ZipFile(path)
    infos = z.infolist()
    names = [i.filename for i in infos]
    check(all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos), "alle Einträge komprimiert")

    def group(prefix):
        return [n for n in names if n.startswith(prefix)]

    lists = group("listen/")
    check(len(lists) == 30 and names[:30] == lists, f"Tabellen: {lists}")
    comp = group("compliance/")
    check(comp == [f"compliance/compliance-{f}.pdf" for f in
                   ("alle-frameworks", "iso27001", "nis2", "grundschutz", "tom", "dsgvo", "cis", "nist")],
          f"Compliance: {comp}")
    sec = group("sicherheit/")
    check(sec[:1] == ["sicherheit/00-Sicherheitsnachweis-gesamt.pdf"] and len(sec) > 9
          and sec[9].startswith("sicherheit/einzeln/01-")
          and not any(n.startswith("sicherheit/einzeln/") for n in sec[1:9]), f"Sicherheit: {sec[:12]}")
    notes = group("richtlinien/")
    drafts = group("dokumente/Entwuerfe/")
    reports = group("berichte/")
    check(len(notes) == 13 and len(reports) == 4
          and all(n.startswith("berichte/Kundenbericht-") for n in reports), f"Richtlinien/Berichte: {notes} {reports}")
    reviews = [n for n in names if "Zugriffsrechte-Pruefung" in n]
    check(len(reviews) == 2 and len(set(reviews)) == 2, f"zwei Prüfungen eines Tages: {reviews}")
    docs = [n for n in names if n.startswith("dokumente/") and n not in drafts
            and n != "dokumente/00-Leitfaden-Audit-Dokumente.pdf"]
    check(len(docs) == 2 and any("avv" in n.lower() or "auftragsverarbeitung" in n.lower() for n in docs),
          f"gespeicherte Dokumente: {docs}")
    tail = ["ISO27001/Nachweismatrix.csv", "00-Audit-Uebersicht.pdf", "00-Start.html",
            "00-Gesamtdokumentation.pdf", "LIESMICH.txt"]
    order = (lists + docs + comp + sec + notes + ["dokumente/00-Leitfaden-Audit-Dokumente.pdf"] + drafts
             + reports + reviews + tail)
    check(names == order, f"Reihenfolge: {[n for a, n in zip(order, names) if a != n][:5]}")
    check("dokumente/Entwuerfe/IT-Betriebskonzept-Leistungsbeschreibung-ENTWURF.pdf" in drafts,
          f"Entwurf des Abgelaufenen: {drafts}")

    bad = []
    for n in names:
        if n.endswith(".pdf"):
            if run("qpdf", "--check", save("e.pdf", z.read(n))).returncode != 0:
                bad.append(n)
        elif n.endswith(".csv"):
            try:
                list(csv.reader(io.StringIO(z.read(n).decode("utf-8-sig"), newline=""), delimiter=";"))
            except (csv.Error, UnicodeDecodeError) as e:
                bad.append(f"{n}: {e}")
    check(not bad, f"Dateien, die nicht lesbar sind: {bad}")

    readme = z.read("LIESMICH.txt").decode("utf-8")
    check(readme.startswith("Komplett-Export für Bäckerei Test\nErstellt am ")
          and " von Clara Chefin mit Pelkar 2.3.0\n\nInhalt:\n" in readme, f"LIESMICH: {readme[:200]!r}")
    lines = readme.split("\nInhalt:\n", 1)[-1].split("\n\nCSV-Dateien:")[0].split("\n")
    check(lines[0].startswith("00-Gesamtdokumentation.pdf "), f"erste Zeile: {lines[0]!r}")
    # Names are padded to 40 characters, not bytes: "–" (three bytes) lines up as well.
    for line in lines:
        name = line.split(" ", 1)[0]
        if name and not name.startswith("listen/") and len(name) < 40:
            check(line[:41] == name.ljust(40) + " " and line[41:42] not in ("", " "),
                  f"Einrückung: {line!r}")
    check(any(line.startswith("–" + " " * 40) for line in lines), "Zeile eines fehlenden Dokuments")
    if "betrieb" in stored:
        check(any("(abgelaufen – erneuern)" in l for l in lines), "abgelaufen im Inhalt")
    current = [line.split(" ", 1)[0] for line in lines
               if line.startswith("dokumente/") and line.endswith("(aktuell)")]
    check(len(current) == 2 and len([n for n in current if n not in names]) == 1,
          f"nicht lesbares Dokument bleibt gelistet, fehlt im Archiv: {current}")


def console(srv, admin, bakery, other):
    role = admin.create("UserRole", {"displayName": "Fremd", "profile": "incident", "orgs": [other]})["id"]
    admin.create("User", {"displayName": "Fritz Fremd", "userName": "fritz", "loginEnabled": True,
                          "roles": [role]}, password=e2e.PASSWORD)
    fritz = e2e.login(srv, "fritz")
    got = fritz.call("GET", f"/api/orgexport/{bakery}")
    check(got == (403, {"error": "Keine Berechtigung für diese Aktion"}), f"fremder Bereich: {got}")
    status, raw, r = admin.raw("GET", f"/api/orgexport/{bakery}")
    check(status == 200 and r.getheader("Content-Type") == "application/zip", f"Konsole: {status}")
    got = admin.call("GET", "/api/orgexport/" + uuid.uuid4().hex)
    check(got == (400, {"error": "Kunde nicht gefunden"}), f"kein Kunde: {got}")

    status, body = admin.call("GET", "/api/security/log?q=" + urllib.parse.quote("export"))
    details = [(i.get("user"), i.get("detail")) for i in body.get("items", []) if i.get("event") == "export"]
    texts = [d for _, d in details]
    check(texts.count("Kundenexport (Archiv): Bäckerei Test") >= 2, f"Konsole im Protokoll: {details}")
    check("Kundenportal: Dokumentenexport: Bäckerei Test" in texts, f"Portal im Protokoll: {details}")


def main():
    peer = Peer(TMP)
    srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {
            "m365Mode": "sim", "mailHomeTenant": "", "smtpHost": "127.0.0.1", "smtpPort": peer.port,
            "smtpFrom": "Pelkar <portal@pelkar.test>"})
        check(status == 200, f"Einstellungen: {status} {body}")
        bakery = admin.create("Organisation", {"displayName": "Bäckerei Test"})["id"]
        other = admin.create("Organisation", {"displayName": "Fremde GmbH"})["id"]
        status, body = admin.call("POST", f"/api/m365/{bakery}/connect", {"tenantId": BAKERY})
        check(status == 200, f"Verbinden: {status} {body}")
        deadline = time.time() + 120
        while time.time() < deadline:
            if admin.call("GET", "/api/objects/" + bakery)[1].get("p", {}).get("m365LastSync"):
                break
            time.sleep(0.2)
        chefin = admin.create("User", {"displayName": "Clara Chefin", "email": MAIL,
                                       "portalAudit": True, "org": bakery})["id"]
        status, body, _, portal = verify(srv, MAIL, new_code(srv, peer))
        check(status == 200, f"Anmeldung: {status} {body}")

        printer = ticket(admin, portal, bakery, other, chefin)
        files(srv, admin, portal, bakery, other, printer)
        templates(portal, other)
        access_reviews(portal)
        stored = documents(srv, admin, portal, bakery)
        package(portal, admin, stored)
        console(srv, admin, bakery, other)
    finally:
        srv.stop()
        peer.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
