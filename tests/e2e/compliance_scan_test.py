#!/usr/bin/env python3
"""The security-scan import against the running server: a scanner's result lands on the
computer it names, with its score, counts, findings and history entry, and the refusals.

Usage: compliance_scan_test.py PATH-TO-PELKAR
"""
import re
import sys

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-scan-")


def props(client, oid):
    status, form = client.call("GET", "/api/objects/" + oid)
    check(status == 200, f"Formular {oid}: {status}")
    return form["p"], form["history"]


def main():
    srv = e2e.server_in(PELKAR, TMP)
    try:
        admin = e2e.set_up(srv)
        org_a = admin.create("Organisation", {"displayName": "Kanzlei"})["id"]
        org_b = admin.create("Organisation", {"displayName": "Praxis"})["id"]
        pc1 = admin.create("WindowsComputer", {"displayName": "PC-01", "org": org_a,
                                               "dnsName": "pc-01.kanzlei.local"})["id"]
        pc2 = admin.create("WindowsComputer", {"displayName": "PC-02", "org": org_b})["id"]
        role_author = admin.create("UserRole", {"displayName": "Autoren", "profile": "author",
                                                "orgs": [org_a, org_b]})["id"]
        role_op = admin.create("UserRole", {"displayName": "Technik Praxis", "profile": "advop",
                                            "orgs": [org_b]})["id"]
        for name, user, role in (("Anja Autor", "anja", role_author),
                                 ("Otto Operator", "otto", role_op)):
            admin.create("User", {"displayName": name, "userName": user, "loginEnabled": True,
                                  "roles": [role]}, password=e2e.PASSWORD)
        anja, otto = e2e.login(srv, "anja"), e2e.login(srv, "otto")

        findings = [{"id": "R1", "title": "Firewall", "status": "Bestanden",
                     "frameworks": ["A.8.20"]},
                    {"id": "R2", "status": " OK "}, {"id": "R3", "status": "warnung"},
                    {"id": "R4", "status": "Nicht erfüllt", "severity": "hoch"},
                    {"id": "R5", "status": "n/a"}]
        status, answer = admin.call("POST", "/api/scanner/import", {
            "device": "PC-01.KANZLEI.LOCAL", "tool": "Scanner X", "findings": findings})
        check((status, answer) == (200, {"ok": True, "device": "PC-01"}),
              f"Import: {status} {answer}")
        p, history = props(admin, pc1)
        check((p.get("scanScore"), p.get("scanPass"), p.get("scanWarn"), p.get("scanFail"),
               p.get("scanTool")) == (62, 2, 1, 1, "Scanner X"), f"Ergebnis: {p}")
        stored = p.get("scanFindings") or []
        check([f["status"] for f in stored] == ["pass", "pass", "warn", "fail", "na"] and
              stored[0] == {"id": "R1", "title": "Firewall", "status": "pass", "category": "",
                            "severity": "", "detail": "", "frameworks": ["A.8.20"]} and
              stored[4]["frameworks"] is None, f"Befunde: {stored}")
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", p.get("scanDate") or ""),
              f"Scan-Datum: {p.get('scanDate')}")
        check(history[-1]["what"] == "Sicherheits-Scan übernommen: 62 % (Scanner X)" and
              history[-1]["by"] == "Erika Muster", f"Historie: {history[-1]}")

        # A second import replaces the first; the fallback name is only stored.
        status, answer = otto.call("POST", "/api/scanner/import", {
            "device": "pc-02", "tool": "", "findings": [{"status": "ERFÜLLT"}]})
        check((status, answer) == (200, {"ok": True, "device": "PC-02"}),
              f"Import des Operators: {status} {answer}")
        p, history = props(admin, pc2)
        check((p.get("scanScore"), p.get("scanPass"), p.get("scanTool")) ==
              (100, 1, "Sicherheitsscan"), f"ERFÜLLT: {p}")
        check(history[-1]["what"] == "Sicherheits-Scan übernommen: 100 % ()",
              f"Historie ohne Werkzeug: {history[-1]}")
        status, _ = admin.call("POST", "/api/scanner/import", {"device": "PC-01", "score": 40})
        p, _ = props(admin, pc1)
        check(status == 200 and (p.get("scanScore"), p.get("scanPass"), p.get("scanFindings"),
                                 p.get("scanTool")) == (40, 0, [], "Sicherheitsscan"),
              f"ersetzt: {status} {p}")

        # The console's forms cannot write a scan result.
        status, _ = admin.call("PATCH", "/api/objects/" + pc1, {"props": {
            "scanScore": 100, "scanFindings": [{"id": "Hand", "status": "pass"}],
            "scanTool": "Hand", "displayName": "PC-01"}})
        p, _ = props(admin, pc1)
        check(status == 200 and (p.get("scanScore"), p.get("scanTool"), p.get("scanFindings")) ==
              (40, "Sicherheitsscan", []), f"Formular schreibt Scan: {status} {p}")

        refusals = [
            (admin, {"device": "PC-01", "score": 85.5}, 400, "ungültige Anfrage"),
            (admin, {"device": "  "}, 400, "Gerät (device) ist erforderlich"),
            (admin, {"device": "PC-99"}, 404, "Kein passendes Gerät gefunden für „PC-99“"),
            (admin, {"device": "PC-01", "org": org_b}, 404,
             "Kein passendes Gerät gefunden für „PC-01“"),
            (otto, {"device": "PC-01"}, 404, "Kein passendes Gerät gefunden für „PC-01“"),
            (anja, {"device": "PC-01"}, 403, "Keine Berechtigung für diese Aktion"),
        ]
        for client, body, want_status, want_error in refusals:
            status, answer = client.call("POST", "/api/scanner/import", body)
            check((status, answer) == (want_status, {"error": want_error}),
                  f"{body}: {status} {answer}")
        p, history = props(admin, pc1)
        scans = [h["what"] for h in history if "Scan" in (h.get("what") or "")]
        check(p.get("scanScore") == 40 and len(scans) == 2,
              f"nach den Ablehnungen: {p.get('scanScore')} {scans}")

        # A raw body that is no JSON at all.
        status, raw, _ = admin.raw("POST", "/api/scanner/import", b"{device",
                                   {"Content-Type": "application/json"})
        check((status, e2e.parse(raw)) == (400, {"error": "ungültige Anfrage"}),
              f"kein JSON: {status} {raw}")
    finally:
        srv.stop()


main()
e2e.finish()
