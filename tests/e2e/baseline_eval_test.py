#!/usr/bin/env python3
"""The baseline evaluation after every sync, through the binary against its built-in simulator:
the law firm, the bakery and the medical practice are connected and synced; each customer's
stored states, the expiry data and the readiness report are read back over the API.

Usage: baseline_eval_test.py PATH-TO-PELKAR
"""
import os
import sys
import time

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
LAW = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"
BAKERY = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10"
PRACTICE = "c2b8d4f6-9e1a-4c3b-a7d5-2e8f0b6a4d91"
MANUAL = "Nicht per Schnittstelle prüfbar – bitte prüfen und bestätigen"


def props(client, oid):
    status, body = client.call("GET", "/api/objects/" + oid)
    check(status == 200, f"Objekt {oid}: {status}")
    return body.get("p", body.get("props", {})) if isinstance(body, dict) else {}


def synced(client, oid, seconds=300):
    """The customer's properties once a sync has stored its baseline (connecting starts one on a
    thread of its own, and a sync asked for meanwhile may answer as a job)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        p = props(client, oid)
        if p.get("baseline") and p.get("m365Connected"):
            return p
        time.sleep(0.2)
    check(False, f"kein Abgleich für {oid}")
    return {}


def main():
    tmp = e2e.temp_dir("pelkar-baseline-eval-")
    srv = e2e.server_in(PELKAR, tmp)
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {"m365Mode": "sim"})
        check(status == 200, f"Einstellungen: {status} {body}")
        orgs = {}
        for name, tenant in (("Kanzlei", LAW), ("Bäckerei", BAKERY), ("Praxis", PRACTICE)):
            oid = admin.create("Organisation", {"displayName": name})["id"]
            status, body = admin.call("POST", f"/api/m365/{oid}/connect", {"tenantId": tenant})
            check(status == 200, f"Verbinden {name}: {status} {body}")
            status, body = admin.call("POST", f"/api/m365/{oid}/sync")
            check(status in (200, 202), f"Abgleich {name}: {status} {body}")
            orgs[name] = oid

        catalogue = admin.call("GET", "/api/policies?org=" + orgs["Kanzlei"])[1]
        manual = {v["id"] for r in catalogue["requirements"] for v in r["variants"]
                  if v.get("manual")}
        check(len(manual) == 9, f"manuelle Varianten: {sorted(manual)}")
        base = {}
        for name, oid in orgs.items():
            p = synced(admin, oid)
            b = p.get("baseline") or {}
            base[name] = b
            check(len(b) == 95, f"{name}: {len(b)} Varianten")
            shapes = {tuple(sorted(s)) for s in b.values()}
            check(shapes == {("detail", "known", "lic", "na", "ok", "partial")},
                  f"{name}: Form {shapes}")
            kinds = {(type(s["ok"]), type(s["known"]), type(s["na"]), type(s["partial"]),
                      type(s["detail"]), type(s["lic"])) for s in b.values()}
            check(kinds == {(bool, bool, bool, bool, str, str)}, f"{name}: Typen {kinds}")
            for vid in manual:
                check(b.get(vid, {}).get("detail", "").endswith(MANUAL), f"{name} {vid}: {b.get(vid)}")
            plats = p.get("platforms") or {}
            check(sorted(plats) == ["Android", "Windows", "iOS/iPadOS", "macOS"]
                  and all(isinstance(v, int) and not isinstance(v, bool) for v in plats.values()),
                  f"{name}: platforms {plats}")
            status, body = admin.call("GET", "/api/policies?org=" + oid)
            check(status == 200 and "score" in body, f"{name}: Punktzahl {status}")

        law, bakery, practice = base["Kanzlei"], base["Bäckerei"], base["Praxis"]
        bg = law["breakglass"]
        check(bg["ok"] and bg["detail"].startswith("notfall1@") and ", notfall2@" in bg["detail"],
              f"Kanzlei breakglass: {bg}")
        want = {
            "devreg-admins": (False, True, "Registrierende Benutzer werden lokale Administratoren"),
            "breakglass": (False, True, "Nur ein Notfallkonto: notfall1@"),
            "exo-connfilter": (False, False, "Sichere Liste aktiv oder IP-Zulassungsliste befüllt"),
            "guest-invite": (False, False, "Einladungen von: jedem (auch Gästen)"),
        }
        for vid, (ok, partial, detail) in want.items():
            s = bakery[vid]
            check(s["known"] and s["ok"] == ok and s["partial"] == partial
                  and detail in s["detail"], f"Bäckerei {vid}: {s}")
        pw = bakery["pw-noexpire"]["detail"].split(", ")
        check(len(pw) == 2 and all(d.endswith(" (90 Tage)") for d in pw), f"Bäckerei pw: {pw}")
        check(practice["consent-off"]["ok"], f"Praxis consent-off: {practice['consent-off']}")
        check(practice["ca-admin-mfa"]["ok"], f"Praxis ca-admin-mfa: {practice['ca-admin-mfa']}")
        # Conditional access in report-only mode is known but only partly in place.
        for who, state, vid, detail in [
                ("Kanzlei", law, "ca-device", "Nur Bericht: Nur konforme Geräte (Test)"),
                ("Bäckerei", bakery, "ca-legacy", "Nur Bericht: Legacy-Authentifizierung blockieren")]:
            s = state[vid]
            check(s["known"] and not s["ok"] and s["partial"] and detail in s["detail"],
                  f"{who} {vid}: {s}")

        # The expiry data rides along with the sync.
        items = props(admin, orgs["Kanzlei"]).get("m365Expiry") or []
        titles = [i["title"] for i in items]
        check("Apple-MDM-Push-Zertifikat" in titles, f"Kanzlei Ablaufdaten: {titles}")
        check(any(t.startswith("ADE-Token ") and "ABM" in t for t in titles), f"ADE: {titles}")
        check("App „Pelkar-Verwaltung“" in titles, f"App: {titles}")
        other = props(admin, orgs["Praxis"]).get("m365Expiry") or []
        check(all(i["kind"] != "apns" for i in other), f"Praxis: {other}")

        # Readiness: the groups in their order, and an unknown customer.
        status, body = admin.call("GET", "/api/policies/readiness?org=" + orgs["Bäckerei"])
        keys = [g["key"] for g in body.get("groups") or []]
        order = ["click", "manual", "ops", "docs", "org"]
        check(status == 200 and keys == [k for k in order if k in keys] and "click" in keys
              and "manual" in keys, f"Bereitschaft: {status} {keys}")
        check(body["total"] > 0 and body["percent"] == body["green"] * 100 // body["total"],
              f"Bereitschaft Zahlen: {body.get('total')} {body.get('green')} {body.get('percent')}")
        status, body = admin.call("GET", "/api/policies/readiness?org=gibtsnicht")
        check((status, body) == (404, {"error": "Kunde nicht gefunden"}), f"unbekannt: {status} {body}")
    finally:
        srv.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
