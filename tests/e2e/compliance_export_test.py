#!/usr/bin/env python3
"""The compliance CSV export and the coverage matrix against the running server. A customer
with an ampersand and accents in its name is synchronised from the scripted stand-in of the
Microsoft services with fourteen unencrypted Windows devices, one of them named like a
spreadsheet formula; the download is then read with python's csv module.

Usage: compliance_export_test.py PATH-TO-PELKAR
"""
import csv
import datetime
import io
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse
import zoneinfo

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "m365_stub.py")
TMP = e2e.temp_dir("pelkar-compliance-export-")
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
TENANT = "5d2e8a41-7c3b-4f19-8e60-1a9b2c3d4e5f"
NAME = "Büro & Café Nord"
FORMULA = '=HYPERLINK("x")'
DEVICES = [FORMULA] + [f"PC-{n:02}" for n in range(2, 15)]
ENCRYPTION = "Festplattenverschlüsselung auf allen Windows-Geräten"
COMPLIANCE = "Alle Geräte erfüllen die Konformitätsrichtlinie"


def stub_script():
    graph = "/graph.microsoft.com/v1.0/"
    devices = [{"id": f"dev-{n}", "deviceName": name, "operatingSystem": "Windows",
                "osVersion": "10.0.26100.6899",
                "complianceState": "noncompliant" if name == FORMULA else "compliant",
                "serialNumber": f"SN{n:04}", "isEncrypted": False,
                "managedDeviceOwnerType": "company"} for n, name in enumerate(DEVICES)]
    return [
        {"path": graph + "organization", "times": 100, "status": 200,
         "json": {"value": [{"id": TENANT, "displayName": NAME,
                             "verifiedDomains": [{"name": "buero-cafe.example", "isDefault": True}]}]}},
        {"path": graph + "deviceManagement/managedDevices", "times": 100, "status": 200,
         "json": {"value": devices}},
    ]


def start_stub():
    script = os.path.join(TMP, "stub-script.json")
    with open(script, "w") as f:
        json.dump(stub_script(), f)
    proc = subprocess.Popen([sys.executable, STUB, "--log", os.path.join(TMP, "stub.log"),
                             "--script", script], stdout=subprocess.PIPE, text=True)
    m = re.search(r"Stub auf (http://127\.0\.0\.1:\d+)", proc.stdout.readline())
    if not m:
        proc.kill()
        raise SystemExit("Stub startet nicht")
    return proc, m.group(1)


def synced_devices(admin, org, want, seconds=90):
    """The names of the customer's Windows computers once the first sync has stored `want`."""
    deadline = time.time() + seconds
    names = []
    while time.time() < deadline:
        status, rows = admin.call("GET", "/api/query?class=WindowsComputer&limit=2000")
        if status == 200:
            names = [r["displayName"] for r in rows
                     if (r.get("r", {}).get("org") or [{}])[0].get("id") == org]
            if len(names) >= want:
                return names
        time.sleep(0.2)
    check(False, f"Abgleich: {names}")
    return names


def local_dates():
    return datetime.datetime.now(BERLIN).date().isoformat()


def export(client, org, query=""):
    """(status, headers, raw body) of the CSV download, and the local dates around it."""
    before = local_dates()
    status, raw, r = client.raw("GET", f"/api/compliance/{org}/export{query}")
    return status, r, raw, {before, local_dates()}


def read_csv(raw, what):
    check(raw.startswith(b"\xef\xbb\xbf"), f"{what}: ohne BOM {raw[:10]!r}")
    check(b"\r" not in raw and raw.endswith(b"\n"), f"{what}: Zeilenende nicht LF")
    return list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline=""), delimiter=";"))


def name_ok(r, dates, middle):
    want = {f'attachment; filename="Compliance-Buero-und-Caf-Nord{middle}-{d}.csv"' for d in dates}
    got = r.getheader("Content-Disposition")
    check(got in want, f"Dateiname: {got}, erwartet {want}")
    check(r.getheader("Content-Type") == "text/csv; charset=utf-8",
          f"Content-Type: {r.getheader('Content-Type')}")


def export_events(admin):
    status, body = admin.call("GET", "/api/security/log?q=" + urllib.parse.quote("Compliance-Export"))
    check(status == 200, f"Sicherheitsprotokoll: {status} {body}")
    return [i for i in body.get("items", []) if i["event"] == "export"] if status == 200 else []


def exports(admin, org):
    status, r, raw, dates = export(admin, org)
    check(status == 200, f"Export: {status} {raw[:200]!r}")
    name_ok(r, dates, "")
    rows = read_csv(raw, "Export")
    check(len(rows) == 124 and {len(row) for row in rows} == {16},
          f"Export: {len(rows)} Zeilen, Felder {sorted({len(row) for row in rows})}")
    head = rows[0] if rows else []
    check(head[:8] == ["Kategorie", "Prüfpunkt", "Beschreibung", "Zuständigkeit", "Art", "Status",
                       "Ergebnis", "Betroffen"] and
          head[-2:] == ["CIS Microsoft 365 v6", "DSGVO – TOMs (Art. 32)"], f"Kopf: {head}")

    by_title = {row[1]: row for row in rows[1:]}
    row = by_title.get(ENCRYPTION, [""] * 16)
    check(row[3:7] == ["Wir (IT-Dienstleister)", "Technisch gemessen", "Nicht erfüllt",
                       "0 von 14 Windows-Geräte"], f"Verschlüsselung: {row}")
    # Devices of one sync share their creation time, so their order is the order of their ids;
    # a formula that begins the cell is guarded, one inside it is harmless.
    names, _, rest = row[7].partition(" … ")
    shown = [n.removeprefix("'") if i == 0 else n for i, n in enumerate(names.split(", "))]
    check(rest == "(+2)" and len(set(shown)) == 12 and set(shown) <= set(DEVICES) and
          not row[7].startswith("="), f"Betroffen: {row[7]}")
    nis2 = head.index("NIS2") if "NIS2" in head else -1
    check(nis2 > 0 and row[nis2] == "Art.21(2)(h)", f"NIS2-Spalte: {row}")

    row = by_title.get(COMPLIANCE, [""] * 16)
    check(row[6:8] == ["13 von 14 Geräte", "'" + FORMULA], f"Konformität: {row}")
    # The guard sits in the file itself, not only in what a reader makes of it.
    check(b";\"'=HYPERLINK(\"\"x\"\")\";" in raw, "Formelschutz in der Datei")

    status, r, raw, dates = export(admin, org, "?framework=nis2")
    check(status == 200, f"Export nis2: {status}")
    name_ok(r, dates, "-nis2")
    rows = read_csv(raw, "Export nis2")
    check(len(rows) == 74 and {len(row) for row in rows} == {9} and rows[0][-1] == "NIS2 Control",
          f"Export nis2: {len(rows)} Zeilen, Kopf {rows[0] if rows else None}")

    status, r, raw, _ = export(admin, org, "?framework=nope")
    rows = read_csv(raw, "Export nope")
    check(status == 200 and len(rows) == 1 and rows[0][-1] == " Control",
          f"Export nope: {status} {rows}")


def refusals(admin, tina, org):
    """A 404 of the export still leaves its event; the coverage route's refusals."""
    before = export_events(admin)
    for who, path in ((tina, org), (admin, "00000000000000000000")):
        status, body, _ = who.send("GET", f"/api/compliance/{path}/export")
        check((status, body) == (404, {"error": "Kunde nicht gefunden"}), f"Export {path}: {status} {body}")
    after = export_events(admin)
    fresh = after[:len(after) - len(before)]
    got = sorted((i["user"], i["detail"], i["ok"]) for i in fresh)
    check(got == [("Erika Muster", "Compliance-Export", True),
                  ("Tina Technik", "Compliance-Export: " + NAME, True)],
          f"Ereignisse der abgewiesenen Exporte: {got}")

    for who, path, query, want in (
            (admin, "nichtda", "", (400, "unbekanntes Framework")),
            (admin, org, "?framework=nope", (400, "unbekanntes Framework")),
            (admin, "nichtda", "?framework=iso27001", (404, "Kunde nicht gefunden")),
            (tina, org, "?framework=iso27001", (404, "Kunde nicht gefunden"))):
        status, body = who.call("GET", f"/api/compliance/{path}/coverage{query}")
        check((status, body) == (want[0], {"error": want[1]}), f"Abdeckung {path}{query}: {status} {body}")


def coverage(admin, org):
    status, body = admin.call("GET", f"/api/compliance/{org}/coverage?framework=iso27001")
    check(status == 200, f"Abdeckung: {status} {body}")
    if status != 200:
        return
    check(body["total"] == 100 and len(body["rows"]) == 100 and
          body["frameworkName"] == "ISO/IEC 27001:2022" and body["framework"] == "iso27001" and
          body["org"] == NAME, f"Abdeckung: { {k: v for k, v in body.items() if k != 'rows'} }")
    check(sum(body["summary"].values()) == 100 and "gap" not in body["summary"],
          f"Zusammenfassung: {body['summary']}")
    row = next((r for r in body["rows"] if r["id"] == "A.8.24"), {})
    check(row.get("status") == "open" and ENCRYPTION in (row.get("checks") or []),
          f"A.8.24: {row}")


def main():
    stub, url = start_stub()
    srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin", PELKAR_M365_ENDPOINT=url)
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {"m365Mode": "live"})
        check(status == 200, f"Einstellungen: {status} {body}")
        org = admin.create("Organisation", {"displayName": NAME})["id"]
        other = admin.create("Organisation", {"displayName": "Anderer Kunde"})["id"]
        status, body = admin.call("POST", f"/api/m365/{org}/connect",
                                  {"tenantId": TENANT, "clientId": "buero-app", "secret": "geheim"})
        check((status, body) == (200, {"ok": True, "connected": True}), f"Verbinden: {status} {body}")
        names = synced_devices(admin, org, len(DEVICES))
        check(sorted(names) == sorted(DEVICES), f"Geräte: {names}")

        role = admin.create("UserRole", {"displayName": "Technik", "profile": "advop",
                                         "orgs": [other]})["id"]
        admin.create("User", {"displayName": "Tina Technik", "userName": "tina",
                              "loginEnabled": True, "roles": [role]}, password=e2e.PASSWORD)
        tina = e2e.login(srv, "tina")

        exports(admin, org)
        refusals(admin, tina, org)
        coverage(admin, org)
    finally:
        srv.stop()
        stub.kill()
        stub.wait()
    e2e.finish()


if __name__ == "__main__":
    main()
