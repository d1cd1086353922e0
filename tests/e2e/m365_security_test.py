#!/usr/bin/env python3
"""The law firm's Defender XDR alerts through `pelkar server` in mode "sim": the sync leaves
four security incidents, raises monitoring alerts for the medium and the high alert on the
firm's notebooks, and reports the alerts in the posture checklist.

Usage: m365_security_test.py PATH-TO-PELKAR
"""
import os
import re
import sys
import time

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
LAW = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"


def rel(row, name):
    """The id of the row's first `name` relation, as the query lists it."""
    first = (row.get("r", {}).get(name) or [{}])[0]
    return first.get("id", "")


def rows(admin, cls):
    status, got = admin.call("GET", f"/api/query?class={cls}&limit=2000")
    check(status == 200, f"Abfrage {cls}: {status}")
    return got if status == 200 else []


def main():
    tmp = e2e.temp_dir("pelkar-m365-security-")
    srv = e2e.server_in(PELKAR, tmp)
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {"m365Mode": "sim"})
        check(status == 200, f"Einstellungen: {status} {body}")
        status, body = admin.call("GET", "/api/objects/mon.m365.defender")
        check(status == 200 and body["p"].get("enabled") is True, f"Monitor: {status} {body}")
        org = admin.create("Organisation", {"displayName": "Kanzlei Hartmann"})["id"]
        status, body = admin.call("POST", f"/api/m365/{org}/connect", {"tenantId": LAW})
        check(status == 200, f"Verbinden: {status} {body}")

        deadline = time.time() + 300
        while time.time() < deadline:
            _, o = admin.call("GET", f"/api/objects/{org}")
            if o.get("p", {}).get("posture"):
                break
            time.sleep(0.2)
        _, o = admin.call("GET", f"/api/objects/{org}")
        posture = o.get("p", {}).get("posture", {})
        check(posture.get("defenderXdr", {}).get("detail") ==
              "4 Warnungen gelesen, 3 offen, 3 Vorfälle" and
              posture["defenderXdr"].get("ok") is True, f"defenderXdr: {posture.get('defenderXdr')}")

        incidents = {r["p"].get("externalId"): r for r in rows(admin, "SecurityIncident")
                     if rel(r, "org") == org}
        check(len(incidents) == 4, f"vier Sicherheitsvorfälle: {sorted(incidents)}")
        computers = {r["id"]: r["p"].get("displayName", "") for r in rows(admin, "WindowsComputer")}
        ps = incidents.get("da638901000000001_-1", {"p": {}})
        want = {"source": "Microsoft Defender XDR · Defender for Endpoint",
                "detectionSource": "Defender for Endpoint (EDR)", "secSeverity": "medium",
                "secStatus": "new", "mitre": "T1059.001, T1027, T1204.002"}
        check({k: ps["p"].get(k) for k in want} == want, f"PowerShell-Warnung: {ps['p']}")
        check(ps["p"].get("incidentName", "").startswith("Mehrstufiger Vorfall"),
              f"Vorfallname: {ps['p'].get('incidentName')}")
        check(computers.get(rel(ps, "device"), "").endswith("-NB-03"),
              f"Gerät: {computers.get(rel(ps, 'device'))}")
        mal = incidents.get("da638901000000002_-1", {"p": {}})
        check(mal["p"].get("determination") == "Echter Treffer – Schadsoftware" and
              mal["p"].get("threatName") == "Trojan:Win32/Wacatac.B!ml", f"Schadsoftware: {mal['p']}")
        files = [e["value"] for e in mal["p"].get("evidence", []) if e.get("type") == "Datei"]
        check(len(files) == 1 and re.fullmatch(
            r".*\\Rechnung_2026-1047\.pdf\.exe · SHA256 [0-9a-f]{16}…", files[0]) is not None,
            f"Datei-Beleg: {files}")
        check(incidents.get("fa638901000000004", {"p": {}})["p"].get("secStatus") == "resolved",
              "ZAP-Warnung gelöst")

        alerts = {}
        for a in rows(admin, "Alert"):
            key = a["p"].get("key", "")
            if "|mon.m365.defender|xdr|" in key:
                alerts[key.split("|xdr|")[1]] = a
        check(sorted(alerts) == ["da638901000000001_-1", "da638901000000002_-1"],
              f"Überwachungswarnungen: {sorted(alerts)}")
        for alert_id, sev, name, suffix in (
                ("da638901000000001_-1", "warning",
                 "Microsoft Defender: Verdächtiges PowerShell-Befehlszeilenargument", "-NB-03"),
                ("da638901000000002_-1", "critical",
                 "Microsoft Defender: Schadsoftware blockiert: 'Trojan:Win32/Wacatac.B!ml'",
                 "-NB-02")):
            a = alerts.get(alert_id)
            if not a:
                continue
            pc = a["p"]["key"].split("|")[0]
            check(a["p"].get("severity") == sev and a["p"].get("displayName") == name and
                  computers.get(pc, "").endswith(suffix), f"Warnung {alert_id}: {a['p']}")
    finally:
        srv.stop()


main()
e2e.finish()
