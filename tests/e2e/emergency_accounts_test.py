#!/usr/bin/env python3
"""The medical practice's tenant after the baseline has created its two emergency accounts
(from the built-in simulator, synced like every other account): the compliance check
"mfa-all", the policy notes, a template and the organisation portal's light and to-do count
the customer's accounts one way, without the emergency accounts, which have no second factor
by design.

Usage: emergency_accounts_test.py PATH-TO-PELKAR
"""
import re
import sys
import time

import e2e_support as e2e
from e2e_support import check
import org_portal_test as op

PELKAR = sys.argv[1]
PRACTICE = "c2b8d4f6-9e1a-4c3b-a7d5-2e8f0b6a4d91"
MAIL = "inhaber@praxis.test"


def emergency_accounts(admin):
    status, found = admin.call("GET", "/api/search?q=notfall")
    rows = found if isinstance(found, list) else (found or {}).get("items", [])
    return [r for r in rows if r.get("class") == "User"]


def sync_until(admin, org, cond, seconds=300):
    deadline = time.time() + seconds
    while time.time() < deadline:
        status, body = admin.call_through("POST", f"/api/m365/{org}/sync")
        check(status in (200, 202), f"Abgleich: {status} {body}")
        if cond():
            return True
        time.sleep(0.5)
    return False


def counts(text, pattern):
    m = re.search(pattern, text or "")
    return (int(m.group(1)), int(m.group(2))) if m else None


def main():
    tmp = e2e.temp_dir("pelkar-notfall-")
    peer = op.Peer(tmp)
    srv = e2e.server_in(PELKAR, tmp, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {
            "m365Mode": "sim", "mailHomeTenant": "", "smtpHost": "127.0.0.1",
            "smtpPort": peer.port, "smtpFrom": "Pelkar <portal@pelkar.test>"})
        check(status == 200, f"Einstellungen: {status} {body}")
        org = admin.create("Organisation", {"displayName": "Praxis Lorenz"})["id"]
        status, body = admin.call("POST", f"/api/m365/{org}/connect", {"tenantId": PRACTICE})
        check(status == 200, f"Verbinden: {status} {body}")
        status, body = admin.call_through("POST", "/api/policies/activate",
                                          {"org": org, "variants": ["breakglass"],
                                           "mode": "report"})
        rows = body.get("results", []) if isinstance(body, dict) else []
        check(status == 200 and rows and rows[0].get("ok"), f"Notfallkonten: {status} {body}")
        check(sync_until(admin, org, lambda: len(emergency_accounts(admin)) == 2),
              f"Notfallkonten nach dem Abgleich: {emergency_accounts(admin)}")

        admin.create("User", {"displayName": "Martin Lorenz", "email": MAIL, "portalAudit": True,
                              "org": org})
        code = op.new_code(srv, peer, MAIL)
        status, body, _, portal = op.verify(srv, MAIL, code)
        check(status == 200, f"Portalanmeldung: {status} {body}")

        status, answer = admin.call("GET", f"/api/compliance?org={org}")
        mfa_all = next((r for r in answer.get("results", []) if r["id"] == "mfa-all"), {})
        rule = counts(mfa_all.get("value"), r"^(\d+) von (\d+) Benutzer$")
        check(rule is not None and rule[1] > 0, f"mfa-all: {mfa_all.get('value')}")

        status, ans = admin.call("GET", f"/api/policynotes?org={org}")
        evidence = [e["text"] for e in ans["notes"][0]["evidence"]] if status == 200 else []
        note = next((counts(t, r"^MFA registriert: (\d+) von (\d+) aktiven Benutzern$")
                     for t in evidence if t.startswith("MFA registriert")), None)
        check(note == rule, f"Richtliniennotiz: {evidence} / mfa-all {rule}")

        status, raw, _ = admin.raw("GET", f"/api/vorlagen/authentisierung.md?org={org}&format=md")
        md = raw.decode("utf-8", "replace")
        head = re.search(r"\*\*Aktive Benutzerkonten:\*\* (\d+) · \*\*MFA registriert:\*\* "
                         r"(\d+) von (\d+) aktiven Benutzern", md)
        template = (int(head.group(2)), int(head.group(3))) if head else None
        check(status == 200 and template == rule and int(head.group(1)) == rule[1],
              f"Vorlage: {status} {head.group(0) if head else md[:300]} / mfa-all {rule}")

        status, o = portal.call("GET", "/api/portal/org/overview")
        light = next((x for x in o.get("lights") or [] if x.get("Key") == "mfa"), {})
        check(counts(light.get("Value"), r"^(\d+) / (\d+)$") == rule,
              f"Portal-Ampel: {light} / mfa-all {rule}")
        todo = next((t for t in o.get("todos") or []
                     if t.get("Text") == "Mehrfaktor-Anmeldung einrichten lassen"), None)
        names = [a.get("displayName", "") for a in emergency_accounts(admin)]
        missing = rule[1] - rule[0] if rule else -1
        check(len(names) == 2 and all(names) and (todo is not None) == (missing > 0)
              and not any(n in (todo or {}).get("Detail", "") for n in names),
              f"Portal-Aufgabe: {todo} / Notfallkonten {names}")
    finally:
        srv.stop()
        peer.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
