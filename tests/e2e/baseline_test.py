#!/usr/bin/env python3
"""The security baseline's console routes against the running server: the catalogue with a
customer's states (read with jq), confirmations with their rights and scope, and the
remaining-points script as bytes and as `file` sees it.

Usage: baseline_test.py PATH-TO-PELKAR
"""
import json
import os
import subprocess
import sys

import e2e_support as e2e
from e2e_support import check, failures

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-baseline-")
ENV = dict(os.environ,
           TZ="Europe/Berlin",
           PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, "machine-key"),
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user-key"))
PASSWORD = "Lange-Wiese-2026"


def jq(program, raw):
    return json.loads(subprocess.run(["jq", "-c", program], input=raw, capture_output=True,
                                     check=True).stdout)


def login(srv, user):
    c = e2e.Client(srv)
    status, body = c.call("POST", "/api/login", {"user": user, "password": PASSWORD})
    if status != 200:
        raise SystemExit(f"Anmeldung {user}: {status} {body}")
    return c


def main():
    srv = e2e.Server(PELKAR, os.path.join(TMP, "daten"), ENV, os.path.join(TMP, "server.log"))
    try:
        admin = e2e.Client(srv)
        status, _ = admin.call("POST", "/api/setup", {
            "name": "Erika Muster", "userName": "erika", "email": "erika@beispiel.de",
            "password": PASSWORD})
        check(status == 200, "Einrichtung")
        org = admin.create("Organisation", {"displayName": "Beispiel GmbH",
                                            "tenantId": "t-1"})["id"]
        plain = admin.create("Organisation", {"displayName": "Ohne Tenant"})["id"]
        for user, profile, orgs in (("tina", "advop", [plain]), ("anton", "analyst", [org])):
            role = admin.create("UserRole", {"displayName": user, "profile": profile,
                                             "orgs": orgs})["id"]
            admin.create("User", {"displayName": user.title(), "userName": user,
                                  "loginEnabled": True, "roles": [role]}, password=PASSWORD)

        status, raw, _ = admin.raw("GET", "/api/policies")
        got = jq('{org, pct: .score.pct, open: .score.counts.open, keys: ([.requirements[]'
                 '.variants[] | keys | length] | unique), n: ([.requirements[].variants[]] | length),'
                 ' cg: (.requirements[].variants[] | select(.id == "cg-win") | .policyName)}', raw)
        check(status == 200 and got == {"org": org, "pct": 0, "open": 95, "keys": [17], "n": 95,
                                        "cg": "Pelkar – Credential Guard (Windows)"},
              f"Baseline des ersten Kunden: {status} {got}")

        # A technician who sees only a customer without tenant gets no customer at all.
        tina = login(srv, "tina")
        status, raw, _ = tina.raw("GET", "/api/policies?org=" + plain)
        got = jq('{orgs, has: (has("score") or has("org") or has("groups")), st: ([.requirements[]'
                 '.variants[].status.detail] | unique)}', raw)
        check(status == 200 and got == {"orgs": None, "has": False,
                                        "st": ["Kein Kunde ausgewählt"]},
              f"ohne verbundenen Kunden: {status} {got}")

        body = {"org": org, "variants": ["pim", "sspr"], "ok": True, "note": " x "}
        for who, expect in ((tina, (404, {"error": "Kunde nicht gefunden"})),
                            (login(srv, "anton"),
                             (403, {"error": "Keine Berechtigung für diese Aktion"})),
                            (admin, (200, {"ok": True}))):
            got = who.call("POST", "/api/policies/confirm", body)
            check(got == expect, f"Bestätigung: {got}, erwartet {expect}")
        status, raw, _ = admin.raw("GET", "/api/policies?org=" + org)
        got = jq('[.requirements[].variants[] | select(.id == "pim" or .id == "sspr") | '
                 '.status.detail]', raw)
        check(got == ["Manuell bestätigt: umgesetzt – x"] * 2, f"bestätigte Varianten: {got}")

        status, raw, r = admin.raw("GET", "/api/policies/script?org=" + org)
        check(status == 200 and r.getheader("Content-Type") == "text/plain; charset=utf-8",
              f"Skript: {status} {r.getheader('Content-Type')}")
        check(r.getheader("Content-Disposition") ==
              'attachment; filename="Baseline-Restpunkte-Beispiel-GmbH.ps1"',
              f"Dateiname: {r.getheader('Content-Disposition')}")
        check(raw.startswith(b"\xef\xbb\xbf"), "Byte-Order-Mark")
        text = raw[3:]
        check(text.endswith(b"\r\n") and text.count(b"\n") == text.count(b"\r\n"),
              "jede Zeile endet mit CR LF")
        check(b"# [Entra ID] Rollen in Privileged" not in text, "bestätigte Variante fehlt")
        path = os.path.join(TMP, "restpunkte.ps1")
        with open(path, "wb") as f:
            f.write(raw)
        kind = subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout
        check("with BOM" in kind and "CRLF" in kind, f"file: {kind}")
        got = admin.call("GET", "/api/policies/script?org=nichts")
        check(got == (404, {"error": "Kunde nicht gefunden"}), f"unbekannter Kunde: {got}")
    finally:
        srv.stop()


main()
if failures:
    print(f"{len(failures)} Fehler", file=sys.stderr)
    sys.exit(1)
print("ok")
