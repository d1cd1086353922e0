#!/usr/bin/env python3
"""The customer compliance matrix and the evidence and matrix PDFs through the running server:
seven customers, one of them connected to the built-in simulator; the JSON matrix per framework
and filter, the documents checked with qpdf and read with pdftotext, their download names and
the refusals.

Usage: compliance_pdf_test.py PATH-TO-PELKAR
"""
import datetime
import os
import re
import subprocess
import sys
import time
import zoneinfo

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-compliance-pdf-")
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
LAW = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"
CAFE = "Büro & Café Nord"
# Sorted by their UTF-8 bytes: upper case, then lower case, then umlauts.
NAMES = [CAFE, "Kanzlei", "Zahnarzt", "apotheke", "Ärztehaus", "Ökohof", "Übersetzer"]


def synced(client, oid, seconds=120):
    deadline = time.time() + seconds
    while time.time() < deadline:
        status, body = client.call("GET", "/api/objects/" + oid)
        p = body.get("p", body.get("props", {})) if status == 200 else {}
        if p.get("baseline") and p.get("m365Connected"):
            return
        time.sleep(0.2)
    check(False, f"kein Abgleich für {oid}")


def matrix(client, query):
    status, body = client.call("GET", "/api/compliance/matrix" + query)
    check(status == 200, f"Matrix {query}: {status} {body}")
    return body if isinstance(body, dict) else {}


def today():
    return datetime.datetime.now(BERLIN).date().isoformat()


def download(client, path, stem):
    """The PDF at `path`: checked with qpdf, its file name compared with `stem` and the day, and
    its text as pdftotext reads it in drawing order, runs of white space made single blanks (the
    head's labels lose their colon: "Kunde: X" reads "Kunde X")."""
    before = today()
    status, body, r = client.raw("GET", path)
    if status != 200:
        check(False, f"{path}: {status} {body[:200]}")
        return ""
    check(r.getheader("Content-Type") == "application/pdf", f"{path}: {r.getheader('Content-Type')}")
    m = re.search(r'filename="([^"]+)"', r.getheader("Content-Disposition") or "")
    names = {f"{stem}-{day}.pdf" for day in (before, today())}
    check(m is not None and m.group(1) in names,
          f"{path}: Dateiname {r.getheader('Content-Disposition')} statt {names}")
    pdf = os.path.join(TMP, "doc.pdf")
    with open(pdf, "wb") as f:
        f.write(body)
    qpdf = subprocess.run(["qpdf", "--check", pdf], capture_output=True, text=True)
    check(qpdf.returncode == 0, f"{path}: qpdf {qpdf.stdout} {qpdf.stderr}")
    text = subprocess.run(["pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"], capture_output=True,
                          check=True, text=True).stdout
    return " ".join(text.split())


def between(text, start, end):
    """The part of `text` after the first `start` up to the next `end` (or the end)."""
    at = text.find(start)
    if at < 0:
        return ""
    stop = text.find(end, at + len(start))
    return text[at + len(start):stop if stop >= 0 else len(text)]


# A score row of the evidence: the percentage (or the dash) and the five counts.
SCORE_ROW = re.compile(r"(?:\d+\.\d %|–) \d+ \d+ \d+ \d+ \d+")


def main():
    srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {"m365Mode": "sim"})
        check(status == 200, f"Einstellungen: {status} {body}")
        ids = {name: admin.create("Organisation", {"displayName": name})["id"] for name in NAMES}
        status, body = admin.call("POST", f"/api/m365/{ids['Kanzlei']}/connect", {"tenantId": LAW})
        check(status == 200, f"Verbinden: {status} {body}")
        status, body = admin.call("POST", f"/api/m365/{ids['Kanzlei']}/sync")
        check(status in (200, 202), f"Abgleich: {status} {body}")
        synced(admin, ids["Kanzlei"])
        role = admin.create("UserRole", {"displayName": "Autoren Kanzlei", "profile": "author",
                                         "orgs": [ids["Kanzlei"]]})["id"]
        admin.create("User", {"displayName": "Anja Autor", "userName": "anja", "loginEnabled": True,
                              "roles": [role]}, password=e2e.PASSWORD)
        anja = e2e.login(srv, "anja")

        # --- the matrix as JSON ---
        every = matrix(admin, "")
        catalogue = every.get("checks") or []
        check(len(catalogue) == 123, f"Prüfpunkte ohne Framework: {len(catalogue)}")
        check(all(c["controls"] == "" for c in catalogue), "Controls ohne Framework")
        check(every.get("framework") == "" and every.get("frameworkName") == "",
              f"ohne Framework: {every.get('framework')!r} {every.get('frameworkName')!r}")
        check([c["name"] for c in every.get("customers", [])] == NAMES,
              f"Reihenfolge: {[c['name'] for c in every.get('customers', [])]}")
        check(all(set(c["score"].values()) <= {0, ""} and c["score"]["id"] == ""
                  for c in every.get("customers", [])), "Punkte ohne Framework nicht null")
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z", every.get("generated", "")),
              f"generated: {every.get('generated')}")

        iso = matrix(admin, "?framework=iso27001")
        rows = iso.get("checks") or []
        check(iso.get("frameworkName") == "ISO/IEC 27001:2022", f"Name: {iso.get('frameworkName')}")
        check(len(rows) == 122 and all(r["controls"] for r in rows), f"ISO-Zeilen: {len(rows)}")
        mfa = next((r for r in rows if r["id"] == "mfa-all"), {})
        check(mfa.get("controls") == "A.8.5", f"mfa-all: {mfa}")
        for c in iso.get("customers", []):
            check(len(c["cells"]) == 123, f"{c['name']}: {len(c['cells'])} Zellen")
            check(c["score"]["id"] == "iso27001" and c["tenant"] == (c["name"] == "Kanzlei"),
                  f"{c['name']}: {c['score']['id']} {c['tenant']}")
            cell = c["cells"].get("mfa-all", {})
            check(set(cell) == {"status", "value", "affected"}, f"Zelle: {cell}")

        nope = matrix(admin, "?framework=nope")
        check(nope.get("frameworkName") == "" and nope.get("checks") is None
              and nope.get("framework") == "nope", f"nope: {nope.get('frameworkName')!r}")
        check(all(len(c["cells"]) == 123 and c["score"]["id"] == ""
                  for c in nope.get("customers", [])), "nope: Zellen und Punkte")

        only = matrix(admin, "?framework=iso27001&org=" + ids["Kanzlei"])
        check([c["name"] for c in only.get("customers", [])] == ["Kanzlei"], "Filter org")
        check([c["name"] for c in matrix(anja, "").get("customers", [])] == ["Kanzlei"],
              "Sichtbarkeit")
        hidden = matrix(anja, "?org=" + ids[CAFE])
        check(hidden.get("customers") == [] and len(hidden.get("checks") or []) == 123,
              f"unsichtbarer Kunde: {hidden.get('customers')}")

        # --- the evidence document ---
        cafe = ids[CAFE]
        text = download(admin, f"/api/compliance/{cafe}/pdf?framework=iso27001",
                        "Compliance-Buero-und-Caf-Nord-iso27001")
        for want in ("Compliance-Nachweis", "Kunde " + CAFE, "Framework ISO/IEC 27001:2022",
                     "erstellt von Erika Muster", mfa.get("title", "?") + " [A.8.5]",
                     "100 von 100 Controls berücksichtigt, vollständig – keine Lücke.",
                     "Abdeckungsmatrix (Statement of Applicability) – ISO/IEC 27001:2022"):
            check(want in text, f"Nachweis ISO: {want!r} fehlt")
        check(re.search(r"Stand \d\d\.\d\d\.\d{4} \d\d:\d\d", text), "Stand")
        scores = between(text, "Erfüllungsgrad", "Technische Prüfpunkte")
        check(len(SCORE_ROW.findall(scores)) == 1, f"ISO-Punkte: {scores}")

        text = download(admin, f"/api/compliance/{cafe}/pdf", "Compliance-Buero-und-Caf-Nord")
        check("Framework Alle Frameworks" in text and "Abdeckungsmatrix" not in text,
              "Nachweis aller Frameworks")
        scores = between(text, "Erfüllungsgrad", "Technische Prüfpunkte")
        check(len(SCORE_ROW.findall(scores)) == 8, f"Punktzeilen: {scores}")
        # Nothing of the Microsoft 365 benchmark applies without a tenant: no figure.
        check(re.search(r"CIS Microsoft 365 v6 – 0 0 0 0 \d+", scores), f"cism365: {scores}")

        for client, oid in ((admin, "gibtsnicht"), (anja, cafe)):
            status, body = client.call("GET", f"/api/compliance/{oid}/pdf")
            check((status, body) == (404, {"error": "Kunde nicht gefunden"}),
                  f"PDF {oid}: {status} {body}")

        # --- the matrix document ---
        text = download(admin, "/api/compliance/matrix/pdf?framework=iso27001",
                        "Compliance-Matrix-iso27001")
        for want in ("Compliance-Matrix: ISO/IEC 27001:2022", "Kunden " + ", ".join(NAMES),
                     "Erfüllungsgrad je Kunde", "Prüfpunkte × Kunden (1–5)",
                     "Prüfpunkte × Kunden (6–7)"):
            check(want in text, f"Matrix ISO: {want!r} fehlt")
        check("Kunden (6–10)" not in text and "(8–" not in text, "Matrix ISO: zu viele Gruppen")

        text = download(admin, "/api/compliance/matrix/pdf", "Compliance-Matrix-alle")
        summary = between(text, "Erfüllungsgrad je Kunde", "Prüfpunkte × Kunden")
        check("Compliance-Matrix: Alle Frameworks" in text, "Matrix alle: Titel")
        check(all(f"{n} –" in summary for n in NAMES) and "%" not in summary
              and "erfüllt ·" not in summary, f"Matrix alle: {summary}")

        text = download(admin, "/api/compliance/matrix/pdf?framework=cism365",
                        "Compliance-Matrix-cism365")
        summary = between(text, "Erfüllungsgrad je Kunde", "Prüfpunkte × Kunden")
        check(f"{CAFE} – " in summary and not re.search(re.escape(CAFE) + r" \d", summary),
              f"Matrix cism365 ohne Tenant: {summary}")
        check(re.search(r"Kanzlei \d+\.\d % \d+ erfüllt · \d+ teilweise · \d+ nicht erfüllt · "
                        r"\d+ offen", summary), f"Matrix cism365 Kanzlei: {summary}")

        text = download(anja, "/api/compliance/matrix/pdf?org=" + cafe, "Compliance-Matrix-alle")
        check("Erfüllungsgrad je Kunde" in text and "Prüfpunkte × Kunden" not in text,
              f"Matrix ohne sichtbaren Kunden: {text}")
    finally:
        srv.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
