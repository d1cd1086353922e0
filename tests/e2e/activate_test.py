#!/usr/bin/env python3
"""Baseline activation through the binary against its in-process simulator: the three demo
customers connected, chosen variants with emergency accounts in the vault, tenant settings
that keep what the customer had, activate-all, and a server without vault key.

Usage: activate_test.py PATH-TO-PELKAR
"""
import os
import re
import sys
import time

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TENANTS = {"Bäckerei": "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10",
           "Kanzlei": "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34",
           "Praxis": "c2b8d4f6-9e1a-4c3b-a7d5-2e8f0b6a4d91"}
PASSWORD_CHARS = set("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789!#%+?")


def start(tmp, vault_key=True):
    data = os.path.join(tmp, "daten")
    if not vault_key:
        os.makedirs(data, mode=0o700, exist_ok=True)
        with open(os.path.join(data, ".vault-key"), "w") as f:
            f.write("kein Schlüssel")
    srv = e2e.server_in(PELKAR, tmp, TZ="Europe/Berlin")
    admin = e2e.set_up(srv)
    status, body = admin.call("PUT", "/api/settings", {"m365Mode": "sim"})
    check(status == 200, f"Einstellungen: {status} {body}")
    return srv, admin


def connect(admin, names):
    orgs = {}
    for name in names:
        org = admin.create("Organisation", {"displayName": name})["id"]
        status, body = admin.call("POST", f"/api/m365/{org}/connect", {"tenantId": TENANTS[name]})
        check(status == 200 and body.get("ok"), f"Verbinden {name}: {status} {body}")
        orgs[name] = org
    deadline = time.time() + 300
    while time.time() < deadline:
        tenants = admin.call("GET", "/api/m365/tenants")[1]["tenants"]
        if all(t["lastSync"] for t in tenants if t["id"] in orgs.values()):
            return orgs, {t["id"]: t for t in tenants}
        time.sleep(0.2)
    raise SystemExit("Erster Abgleich bleibt aus")


def activate(admin, org, variants, mode="report"):
    status, body = admin.call_through("POST", "/api/policies/activate",
                              {"org": org, "variants": variants, "mode": mode})
    check(status == 200, f"Aktivierung {variants}: {status} {body}")
    return body.get("results") or [], body


def history(admin, org):
    return [h.get("what", "") for h in admin.call("GET", "/api/objects/" + org)[1]["history"]]


def with_vault(tmp):
    srv, admin = start(tmp)
    try:
        orgs, _ = connect(admin, TENANTS)
        practice, bakery, law = orgs["Praxis"], orgs["Bäckerei"], orgs["Kanzlei"]

        rows, raw = activate(admin, practice, ["breakglass", "mam-ios", "nope", "pim", "ca-mfa"])
        check([r["variant"] for r in rows] == ["breakglass", "mam-ios", "nope", "pim", "ca-mfa"],
              f"fünf Zeilen: {rows}")
        if len(rows) == 5:
            info = rows[0].get("info", "")
            check(rows[0]["ok"] and re.fullmatch(
                r"Notfallkonten angelegt: notfall1@\S+, notfall2@\S+ \(Kennwort im Tresor; "
                r"FIDO2-Schlüssel bitte zusätzlich registrieren\)", info), f"Notfallkonten: {info}")
            check(rows[1] == {"variant": "mam-ios", "ok": False,
                              "error": "Für App-Schutz bitte eine Gruppe wählen"}, f"{rows[1]}")
            check(rows[2] == {"variant": "nope", "ok": False, "error": "unbekannt"}, f"{rows[2]}")
            check(rows[3]["error"].startswith("Nicht automatisch aktivierbar – Entra Admin Center"),
                  f"{rows[3]}")
            check(rows[4].get("info") == "Richtlinie für bedingten Zugriff angelegt (Nur Bericht)",
                  f"{rows[4]}")
        hist = history(admin, practice)
        check("Sicherheitsrichtlinien aktiviert (Nur Bericht): Zwei Notfallkonten (Break-Glass) "
              "(Entra ID); MFA für alle Benutzer (bedingter Zugriff) (Entra ID)" in hist,
              f"Historie: {hist[-3:]}")

        # The credentials of the practice's two accounts; one revealed through the vault.
        creds = [c for c in admin.call("GET", "/api/credentials")[1]["items"]
                 if c["org"] == practice]
        check(sorted(c["title"] for c in creds) == ["Notfallkonto 1 (Break-Glass)",
                                                   "Notfallkonto 2 (Break-Glass)"],
              f"Zugangsdaten: {creds}")
        check(all(c["hasSecret"] and c["kind"] == "Notfallkonto" for c in creds), f"{creds}")
        for c in creds:
            obj = admin.call("GET", "/api/objects/" + c["id"])[1]
            check(obj["p"].get("rotateMonths") == 12 and obj["p"].get("kind") == "cred.breakglass",
                  f"Zugangsdatum: {obj['p']}")
        if creds:
            status, body = admin.call("POST", "/api/auth/reauth", {"password": e2e.PASSWORD})
            status, body = admin.call("GET", f"/api/credentials/{creds[0]['id']}/secret")
            secret = body.get("secret", "") if isinstance(body, dict) else ""
            check(status == 200 and len(secret) == 32 and set(secret) <= PASSWORD_CHARS,
                  f"Kennwort aus dem Tresor: {status} {len(secret)}")
            srv.log.flush()
            with open(srv.log.name, encoding="utf-8") as f:
                log = f.read()
            objects = str(admin.call("GET", "/api/objects/" + practice)[1]) + str(
                admin.call("GET", "/api/objects/" + creds[0]["id"])[1])
            check(secret and secret not in log and secret not in str(raw) and secret not in objects,
                  "Kennwort steht nirgends sonst")

        rows, _ = activate(admin, bakery, ["breakglass"])
        check(rows and re.fullmatch(r"Notfallkonten angelegt: notfall2@\S+ \(.*\)",
                                    rows[0].get("info", "")), f"Bäckerei: {rows}")
        rows, _ = activate(admin, law, ["breakglass"])
        check(rows and rows[0].get("info", "").startswith("Notfallkonten vorhanden: notfall1@"),
              f"Kanzlei: {rows}")
        check(not [c for c in admin.call("GET", "/api/credentials")[1]["items"] if c["org"] == law],
              "Kanzlei ohne neue Zugangsdaten")

        # Tenant settings; the connection filter's old exception stays in the history.
        rows, _ = activate(admin, bakery, ["guest-invite", "spo-sharing", "exo-connfilter",
                                           "banned-pw"])
        check(len(rows) == 4 and all(r["ok"] for r in rows), f"Einstellungen: {rows}")
        conn = [r for r in rows if r["variant"] == "exo-connfilter"]
        check(conn and conn[0]["info"].endswith(": 203.0.113.10"), f"Verbindungsfilter: {conn}")
        check(any("entfernte IP-Ausnahmen: 203.0.113.10" in h for h in history(admin, bakery)),
              "Historie nennt die entfernte Ausnahme")
        # The sync that closes the request judges the new settings at once.
        state = admin.call("GET", "/api/objects/" + bakery)[1]["p"].get("baseline") or {}
        for vid, detail in [("guest-invite", "Einladungen von: Admins und Gasteinladern"),
                            ("spo-sharing", "Freigabestufe: nur vorhandene Gäste"),
                            ("exo-connfilter", "Keine Ausnahmen im Verbindungsfilter")]:
            s = state.get(vid) or {}
            check(s.get("ok") is True and detail in s.get("detail", ""), f"nach Abgleich {vid}: {s}")
        rows, _ = activate(admin, law, ["banned-pw"])
        check(rows and rows[0]["ok"] and "Liste gesperrter Kennwörter aktiv" in rows[0]["info"],
              f"Kanzlei Kennwortliste: {rows}")

        # Everything open at once.
        status, body = admin.call_through("POST", "/api/policies/activate-all", {"org": bakery, "mode": "aus"})
        check((status, body) == (400, {"error": "ungültige Anfrage"}), f"Modus aus: {status} {body}")
        status, body = admin.call_through("POST", "/api/policies/activate-all", {"org": bakery})
        check(status == 200 and body.get("mode") == "report" and "skipped" in body,
              f"Alles aktivieren: {status} {str(body)[:300]}")
        variants = [r["variant"] for r in body.get("results", [])]
        check(variants[:2] == ["group-bg", "group-app"] and "breakglass" not in variants,
              f"Gruppen zuerst: {variants[:4]}")
        check(any(h.startswith("Sicherheits-Baseline vollständig aktiviert (bedingter Zugriff: "
                               "Nur Bericht) – ") for h in history(admin, bakery)),
              "Historie von Alles aktivieren")
        check(isinstance(body.get("readiness"), dict) and "percent" in body["readiness"],
              f"Bereitschaft in der Antwort: {str(body.get('readiness'))[:200]}")
        created = {r["variant"] for r in body.get("results", [])
                   if r.get("info") == "Richtlinie für bedingten Zugriff angelegt (Nur Bericht)"}
        status, body = admin.call_through("POST", "/api/policies/activate-all", {"org": bakery, "mode": "on"})
        again = [r for r in body.get("results", []) if r["variant"] in created]
        check(created and again and all(r.get("info") == "Vorhandene Richtlinie: aktiv geschaltet"
                                        for r in again),
              f"zweiter Lauf aktiv: {again}")
    finally:
        srv.stop()


def without_vault(tmp):
    srv, admin = start(tmp, vault_key=False)
    try:
        orgs, tenants = connect(admin, ["Praxis"])
        practice = orgs["Praxis"]
        users = tenants[practice]["users"]
        rows, _ = activate(admin, practice, ["breakglass"])
        check(rows and rows[0].get("error") == "Tresor-Schlüssel fehlt", f"ohne Tresor: {rows}")
        status, _ = admin.call_through("POST", f"/api/m365/{practice}/sync", {})
        after = [t for t in admin.call("GET", "/api/m365/tenants")[1]["tenants"]
                 if t["id"] == practice]
        check(status == 200 and after and after[0]["users"] == users,
              f"kein Konto angelegt: {users} → {after and after[0]['users']}")
    finally:
        srv.stop()


def main():
    with_vault(e2e.temp_dir("pelkar-activate-"))
    without_vault(e2e.temp_dir("pelkar-activate-novault-"))
    e2e.finish()


if __name__ == "__main__":
    main()
