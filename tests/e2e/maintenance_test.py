#!/usr/bin/env python3
"""Maintenance plans and the expiry watch through the running server: the maintenance package,
its list and a run now, and the expiry list with the simulated law firm's Apple push
certificate after its tenant sync in mode "sim".

Usage: maintenance_test.py PATH-TO-PELKAR
"""
import datetime
import sys
import time
import zoneinfo

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
LAW_TENANT = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"


def first_of_next_month():
    now = datetime.datetime.now(datetime.timezone.utc)
    y, m = (now.year + 1, 1) if now.month == 12 else (now.year, now.month + 1)
    return f"{y:04d}-{m:02d}-01T06:00:00Z"


def package(admin):
    b = admin.create("Organisation", {"displayName": "Zahnarzt Berger"})["id"]
    admin.create("Organisation", {"displayName": "Autohaus Abel"})
    status, a = admin.call("POST", "/api/maintenance/standard", {"org": b, "keys": []})
    check(status == 200 and a == {"created": 11}, f"Paket: {status} {a}")
    status, obj = admin.call("GET", "/api/objects/" + b)
    hist = [h.get("what") for h in (obj.get("history") or [])] if isinstance(obj, dict) else []
    check(hist.count("Wartungspaket angelegt (11 Pläne)") == 1, f"Verlauf: {hist}")
    status, a = admin.call("POST", "/api/maintenance/standard", {"org": b, "keys": []})
    check(status == 200 and a == {"created": 0}, f"Zweites Paket: {status} {a}")
    _, obj = admin.call("GET", "/api/objects/" + b)
    check(len(obj.get("history") or []) == len(hist), "kein zweiter Verlaufseintrag")

    status, m = admin.call("GET", "/api/maintenance")
    check(status == 200, f"Liste: {status}")
    keys = [t["key"] for t in m["templates"]]
    check(len(keys) == 11 and keys[0] == "mt-accounts" and keys[-1] == "mt-awareness", f"Vorlagen: {keys}")
    check(all("checklist" not in t for t in m["templates"]), "ohne Checkliste")
    names = [o["name"] for o in m["orgs"]]
    check(names == sorted(names) and "Autohaus Abel" in names, f"Kunden: {names}")
    due = first_of_next_month()
    check(len(m["plans"]) == 11 and all(p["active"] and p["nextDue"] == due for p in m["plans"]),
          f"Pläne: {[(p['title'], p['nextDue']) for p in m['plans']]}")
    accounts = [p for p in m["plans"] if p["title"] == "Benutzer- und Administratorkonten prüfen"]
    check(len(accounts) == 1 and accounts[0]["items"] == 5, f"Kontenplan: {accounts}")

    status, r = admin.call("POST", f"/api/maintenance/{accounts[0]['id']}/run", {})
    check(status == 200 and isinstance(r.get("id"), str), f"Jetzt ausführen: {status} {r}")
    _, t = admin.call("GET", "/api/objects/" + r["id"])
    check(t.get("class") == "ServiceRequest", f"Ticket: {t}")


def berlin_day(text):
    t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return t.astimezone(zoneinfo.ZoneInfo("Europe/Berlin")).strftime("%Y-%m-%d")


def dates(admin):
    """A contract's last day to give notice, by the calendar (the credential's next change, whose
    last change only the vault sets, is checked in process)."""
    org = admin.create("Organisation", {"displayName": "Steuerbüro Klein", "contractEnd": "2027-12-31",
                                        "noticeMonths": "3"})["id"]
    status, a = admin.call("GET", "/api/expiries?org=" + org + "&days=1000")
    check(status == 200, f"Ablaufliste: {status} {a}")
    by_kind = {i["kind"]: i for i in a.get("items", [])}
    check("contract" in by_kind and berlin_day(by_kind["contract"]["date"]) == "2027-10-01",
          f"Kündigungsfrist: {by_kind.get('contract')}")


def expiries(admin):
    check(admin.call("PUT", "/api/settings", {"m365Mode": "sim"})[0] == 200, "Modus sim")
    law = admin.create("Organisation", {"displayName": "Kanzlei Hartmann & Partner",
                                        "tenantId": LAW_TENANT})["id"]
    # The certificate comes with the periodic tenant sync, whose next pass may be a minute
    # away, and the sync itself takes long on a loaded machine.
    deadline = time.time() + 300
    a = {}
    while time.time() < deadline:
        status, a = admin.call("GET", "/api/expiries?days=abc&org=" + law)
        if status == 200 and any(i["title"] == "Apple-MDM-Push-Zertifikat" for i in a["items"]):
            break
        time.sleep(1)
    check(any(i["title"] == "Apple-MDM-Push-Zertifikat" and i["kind"] == "apns" for i in a.get("items", [])),
          f"Apple-Zertifikat nach dem Abgleich: {a}")
    check(len(a.get("kinds", {})) == 11, f"Arten: {a.get('kinds')}")


def main():
    tmp = e2e.temp_dir("pelkar-maint-")
    srv = e2e.server_in(PELKAR, tmp, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        package(admin)
        dates(admin)
        expiries(admin)
    finally:
        srv.stop()
    e2e.finish()


main()
