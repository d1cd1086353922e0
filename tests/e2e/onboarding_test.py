#!/usr/bin/env python3
"""The onboarding checklist and the licence reconciliation through the running server: the
list and one customer's checklist, confirmations with their notes, history and completion
date, the refusals, and the reconciliation's hints after the billed quantity is edited.

Usage: onboarding_test.py PATH-TO-PELKAR
"""
import sys

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
MANUAL = {"gdap", "welcome", "kickoff", "qbr"}


def history(admin, oid):
    _, obj = admin.call("GET", "/api/objects/" + oid)
    return [h.get("what") for h in (obj.get("history") or [])]


def limited(srv, admin, a, b):
    """A console user limited to one customer sees and confirms that one alone; a profile
    without write right on customers may not confirm."""
    role = admin.create("UserRole", {"displayName": "nur Abel", "profile": "advop", "orgs": [a]})["id"]
    admin.create("User", {"displayName": "Olaf", "userName": "olaf", "loginEnabled": True,
                          "roles": [role]}, password=e2e.PASSWORD)
    reader = admin.create("UserRole", {"displayName": "Lesen", "profile": "incident", "allOrgs": True})["id"]
    admin.create("User", {"displayName": "Ina", "userName": "ina", "loginEnabled": True,
                          "roles": [reader]}, password=e2e.PASSWORD)
    olaf, ina = e2e.login(srv, "olaf"), e2e.login(srv, "ina")
    _, l = olaf.call("GET", "/api/onboarding")
    check([c["id"] for c in l["customers"]] == [a], f"nur der eigene Kunde: {l}")
    _, l = olaf.call("GET", "/api/onboarding?org=" + b)
    check(l == {"customers": []}, f"fremder Kunde: {l}")
    for who, org, code, msg in [(olaf, b, 400, "ungültige Anfrage"),
                                (ina, a, 403, "Keine Berechtigung für diese Aktion")]:
        status, r = who.call("POST", "/api/onboarding/confirm", {"org": org, "key": "gdap", "done": True, "note": ""})
        check(status == code and r.get("error") == msg, f"Abweisung für {org}: {status} {r}")
    status, e = olaf.call("POST", "/api/onboarding/confirm", {"org": a, "key": "welcome", "done": True, "note": ""})
    check(status == 200 and e["id"] == a, f"eigener Kunde: {status} {e}")
    olaf.call("POST", "/api/onboarding/confirm", {"org": a, "key": "welcome", "done": False, "note": ""})


def onboarding(srv, admin):
    b = admin.create("Organisation", {"displayName": "Zahnarzt Berger"})["id"]
    a = admin.create("Organisation", {"displayName": "Autohaus Abel"})["id"]
    status, l = admin.call("GET", "/api/onboarding")
    check(status == 200, f"Liste: {status} {l}")
    names = [c["name"] for c in l["customers"]]
    check(names == ["Autohaus Abel", "Zahnarzt Berger"], f"Kunden ohne Anbieter, sortiert: {names}")
    check(all(c["total"] == 23 and "items" not in c for c in l["customers"]), "ohne Punkte")

    _, one = admin.call("GET", "/api/onboarding?org=" + a)
    items = one["customers"][0]["items"]
    check(len(items) == 23, f"23 Punkte: {len(items)}")
    check(all(("auto" in i) == (i["key"] not in MANUAL) for i in items), "auto nur bei geprüften Punkten")

    note = "  " + "n" * 600 + "  "
    status, e = admin.call("POST", "/api/onboarding/confirm", {"org": a, "key": "gdap", "done": True, "note": note})
    check(status == 200, f"Bestätigen: {status} {e}")
    gdap = [i for i in e["items"] if i["key"] == "gdap"][0]
    check(gdap["confirmed"]["note"] == "n" * 500 and gdap["done"], f"Notiz: {len(gdap['confirmed']['note'])}")
    check(history(admin, a)[-1] == "Onboarding bestätigt: Partnerzugriff nur über GDAP mit minimalen Rollen "
          "(kein DAP, kein dauerhafter Globaler Administrator) – " + "n" * 500, "Verlauf der Bestätigung")

    status, e = admin.call("POST", "/api/onboarding/confirm", {"org": a, "key": "qbr", "done": False, "note": ""})
    check(status == 200 and e["id"] == a, f"Zurücknehmen: {status}")
    check(history(admin, a)[-1] == "Onboarding-Bestätigung zurückgenommen: Erstes Quartalsgespräch (QBR) terminiert",
          "Verlauf der Rücknahme")

    for body, code, msg in [({"org": "nix", "key": "nix", "done": True}, 400, "unbekannter Punkt"),
                            ({"org": "nix", "key": "gdap", "done": True}, 404, "Kunde nicht gefunden")]:
        status, r = admin.call("POST", "/api/onboarding/confirm", body)
        check(status == code and r.get("error") == msg, f"Abweisung {body}: {status} {r}")

    limited(srv, admin, a, b)

    keys = [i["key"] for i in items]
    for k in keys[:-1]:
        _, e = admin.call("POST", "/api/onboarding/confirm", {"org": a, "key": k, "done": True, "note": ""})
    check(e["pct"] == 95 and e["completed"] is None, f"22 von 23: {e['pct']}")
    admin.call("POST", "/api/onboarding/confirm", {"org": a, "key": keys[-1], "done": True, "note": ""})
    _, e = admin.call("POST", "/api/onboarding/confirm", {"org": a, "key": keys[-1], "done": False, "note": ""})
    check(isinstance(e["completed"], str), f"Abschluss bleibt: {e['completed']}")
    check(history(admin, a).count("Onboarding abgeschlossen") == 1, "ein Abschluss")
    return a, b


def recon(admin, a):
    status, r = admin.call("GET", "/api/licenses/recon")
    check(status == 200 and r == {"rows": None, "sum": {}}, f"leer: {status} {r}")
    # The console creates no synchronised counts or customer; a licence without customer is
    # listed for everyone and left out under a customer filter.
    lic = admin.create("License", {"displayName": "Business Premium", "salePrice": "9,90"})["id"]
    status, _ = admin.call("PATCH", "/api/objects/" + lic, {"props": {"billedQty": "12"}})
    check(status == 200, f"Menge ändern: {status}")
    _, r = admin.call("GET", "/api/licenses/recon")
    row = r["rows"][0]
    check(row["billedQty"] == 12 and row["hints"] == ["12 abgerechnet, aber nur 0 gekauft"]
          and abs(r["sum"]["revenue"] - 118.8) < 1e-9, f"zu viel abgerechnet: {row} {r['sum']}")
    admin.call("PATCH", "/api/objects/" + lic, {"props": {"billedQty": ""}})
    _, r = admin.call("GET", "/api/licenses/recon")
    row = r["rows"][0]
    check(row["billedQty"] is None and row["hints"] is None, f"geleert: {row}")
    _, r = admin.call("GET", "/api/licenses/recon?org=" + a)
    check(r == {"rows": None, "sum": {}}, f"mit Kunde: {r}")


def main():
    tmp = e2e.temp_dir("pelkar-onboard-")
    srv = e2e.server_in(PELKAR, tmp, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        a, _ = onboarding(srv, admin)
        recon(admin, a)
    finally:
        srv.stop()
    e2e.finish()


main()
