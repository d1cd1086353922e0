#!/usr/bin/env python3
"""The customer views through the running server: identity, mail and retention of the
simulated law firm in mode "sim", and the live backup status from a python3 http.server stand-in
for the backup service, reached through PELKAR_HORNET_ENDPOINT.

Usage: m365_views_test.py PATH-TO-PELKAR
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
LAW_TENANT = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"
LONG_BODY = "x" * 100 + "y" * 200  # 300 bytes
# An hour ago, whole seconds: fresh enough not to read as failed.
LAST = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3600))


class Backup(BaseHTTPRequestHandler):
    """The backup service: every request is recorded; customer "c" answers in upper-case keys,
    or 500 with a 300-byte body while `failing` is set."""

    seen = []
    failing = False
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        with Backup.lock:
            Backup.seen.append({"path": self.path, "auth": self.headers.get("Authorization"),
                                "accept": self.headers.get("Accept")})
            failing = Backup.failing
        if failing:
            body, status = LONG_BODY.encode(), 500
        else:
            status = 200
            body = json.dumps({"LASTBACKUP": LAST, "Result": "success",
                               "MAILBOXES": {"Protected": 3, "TOTAL": 4, "failed": 1},
                               "Errors": ["eins"], "Source": "gefälscht",
                               "unbekannt": 1}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def paths():
    with Backup.lock:
        return [r["path"] for r in Backup.seen]


def customer(client, org_id, query=""):
    status, body = client.call("GET", "/api/backup" + query)
    check(status == 200, f"GET /api/backup{query}: {status} {body}")
    for c in body.get("customers", []) if isinstance(body, dict) else []:
        if c["id"] == org_id:
            return c
    return {}


def sim_views(admin):
    law = admin.create("Organisation", {"displayName": "Kanzlei Hartmann & Partner",
                                        "tenantId": LAW_TENANT})["id"]
    status, a = admin.call("GET", "/api/identity/security?org=" + law)
    check(status == 200, f"Identität: {status} {a}")
    check(isinstance(a.get("noMfa"), list) and isinstance(a.get("risky"), list), "Listen, nie null")
    check(len(a.get("ca", [])) == 6 and a.get("caEnabled") == 5, f"CA: {a.get('ca')}")
    check(a.get("caMfa") is True and a.get("caLegacyBlock") is True, "Kernmaßnahmen")
    check(a.get("admins") == 4, f"Globale Admins: {a.get('admins')}")

    status, m = admin.call("GET", "/api/mail/security?org=" + law)
    check(status == 200 and m.get("quarantineCounts") == {"Phish": 2, "Spam": 1},
          f"Quarantäne: {status} {m.get('quarantineCounts')}")
    subjects = [q["subject"] for q in m.get("quarantine", [])]
    check("Gewinnbenachrichtigung" in subjects, f"Betreffe: {subjects}")
    first = m["quarantine"][0]["id"]
    status, body = admin.call("POST", "/api/mail/quarantine",
                              {"org": law, "id": first, "action": "Release"})
    check(status == 400 and body == {"error": "ungültige Anfrage"}, f"Release: {status} {body}")
    status, body = admin.call("POST", "/api/mail/quarantine",
                              {"org": law, "id": first, "action": "delete"})
    check(status == 200 and body == {"ok": True}, f"delete: {status} {body}")

    status, r = admin.call("GET", "/api/retention?org=" + law)
    entry = (r.get("customers") or [{}])[0]
    check(status == 200 and entry.get("status") == "ok", f"Aufbewahrung: {status} {r}")
    status, ar = admin.call("GET", "/api/archive?org=" + law)
    check(status == 200 and ar["customers"][0].get("orgAutoExpand") is True, f"Archiv: {ar}")
    return law


def live_backup(srv, admin, stub_url):
    check(admin.call("PUT", "/api/settings", {"m365Mode": "live"})[0] == 200, "Modus live")
    a = admin.create("Organisation", {"displayName": "A Kunde"})["id"]
    b = admin.create("Organisation", {"displayName": "B Kunde"})["id"]

    status, body = admin.call("POST", f"/api/backup/{a}/connect", {"apiKey": " k ", "customerId": "c"})
    check(status == 200 and body == {"ok": True}, f"Anbinden A: {status} {body}")
    with Backup.lock:
        req = dict(Backup.seen[-1]) if Backup.seen else {}
    check(req.get("path") == "/api/v0/365backup/customers/c/status", f"Pfad: {req}")
    check(req.get("auth") == "Token k" and req.get("accept") == "application/json",
          f"Kopfzeilen: {req}")
    c = customer(admin, a)
    h = c.get("hornet") or {}
    check(c.get("status") == "ok" and h.get("lastBackup") == LAST, f"Status: {c}")
    check(h.get("mailboxes") == {"protected": 3, "total": 4, "failed": 1}, f"Postfächer: {h}")
    check(h.get("source") == "Hornetsecurity" and h.get("errors") == ["eins"], f"Quelle: {h}")
    check(" k " not in json.dumps(c) and '"k"' not in json.dumps(c), "Schlüssel im Ergebnis")

    Backup.failing = True
    c = customer(admin, a, "?refresh=1")
    check(c.get("error") == "Hornetsecurity 500: " + LONG_BODY[:200], f"Fehlertext: {c.get('error')}")
    check((c.get("hornet") or {}).get("lastBackup") == LAST, "alter Status bleibt")
    Backup.failing = False

    before = len(paths())
    status, _ = admin.call("POST", f"/api/backup/{b}/connect", {"apiKey": "k2", "customerId": "a/b"})
    check(status == 200, "Anbinden B")
    check(customer(admin, b).get("error") == "Hornetsecurity-Kunden-ID ungültig", "ungültige ID")
    check(not any("a/b" in p or "a%2Fb" in p for p in paths()[before:]), "nichts gesendet für a/b")
    admin.call("POST", f"/api/backup/{b}/connect", {"customerId": "kunde-b"})

    # A user who sees only customer A makes the server use only A's key.
    role = admin.create("UserRole", {"displayName": "Nur A", "profile": "problem", "orgs": [a]})["id"]
    admin.create("User", {"displayName": "Nina", "userName": "nina", "loginEnabled": True,
                          "roles": [role]}, password=e2e.PASSWORD)
    nina = e2e.login(srv, "nina")
    before = len(paths())
    status, body = nina.call("GET", "/api/backup?refresh=1")
    check(status == 200 and [x["id"] for x in body["customers"]] == [a], f"Nina sieht: {body}")
    asked = paths()[before:]
    check(asked == ["/api/v0/365backup/customers/c/status"], f"Abfragen für Nina: {asked}")

    # Admin's refresh asks for both.
    before = len(paths())
    admin.call("GET", "/api/backup?refresh=1")
    check(sorted(paths()[before:]) == ["/api/v0/365backup/customers/c/status",
                                       "/api/v0/365backup/customers/kunde-b/status"],
          f"Abfragen für alle: {paths()[before:]}")


def main():
    tmp = e2e.temp_dir("pelkar-views-")
    stub = ThreadingHTTPServer(("127.0.0.1", 0), Backup)
    threading.Thread(target=stub.serve_forever, daemon=True).start()
    stub_url = f"http://127.0.0.1:{stub.server_address[1]}"
    srv = e2e.server_in(PELKAR, tmp, PELKAR_HORNET_ENDPOINT=stub_url)
    try:
        admin = e2e.set_up(srv)
        check(admin.call("PUT", "/api/settings", {"m365Mode": "sim"})[0] == 200, "Modus sim")
        sim_views(admin)
        live_backup(srv, admin, stub_url)
        with open(os.path.join(tmp, "server.log"), encoding="utf-8") as f:
            log = f.read()
        check("Token k" not in log, "Schlüssel im Protokoll")
    finally:
        srv.stop()
        stub.shutdown()
    e2e.finish()


if __name__ == "__main__":
    main()
