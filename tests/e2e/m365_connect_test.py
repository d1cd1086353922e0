#!/usr/bin/env python3
"""Tenant connection and on-demand sync over the network: `pelkar server` in mode "live" talks
to the scripted stub of the Microsoft services through PELKAR_M365_ENDPOINT.

Usage: m365_connect_test.py PATH-TO-PELKAR
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "m365_stub.py")
TENANT = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10"
TOKEN_PATH = "/login.microsoftonline.com/" + TENANT + "/oauth2/v2.0/token"
ORG_PATH = "/graph.microsoft.com/v1.0/organization"


class Stub:
    """The stub on a free port with `script`; `requests()` reads what it has seen."""

    def __init__(self, tmp, script, *args):
        self.log = os.path.join(tmp, "stub.log")
        path = os.path.join(tmp, "stub-script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen([sys.executable, STUB, "--log", self.log, "--script", path,
                                      *args], stdout=subprocess.PIPE, text=True)
        m = re.search(r"Stub auf (http://127\.0\.0\.1:\d+)", self.proc.stdout.readline())
        if not m:
            self.proc.kill()
            raise SystemExit("Stub startet nicht")
        self.url = m.group(1)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def start(tmp, stub):
    srv = e2e.server_in(PELKAR, tmp, PELKAR_M365_ENDPOINT=stub.url)
    return srv, e2e.set_up(srv)


def wait_for(what, cond, seconds=300):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    check(False, what)
    return False


def sigterm_during_sync():
    """A sync held by a slow token endpoint: SIGTERM cancels its job and the data is saved."""
    tmp = e2e.temp_dir("pelkar-m365-term-")
    # The token answer would take an hour: a server that ends at all has cancelled the wait.
    stub = Stub(tmp, [{"path": TOKEN_PATH, "times": 100, "delay": 3600, "status": 200,
                       "json": {"access_token": "t", "expires_in": 3600}}])
    srv = None
    try:
        srv, admin = start(tmp, stub)
        status, body = admin.call("PUT", "/api/settings", {"m365Mode": "sim"})
        check(status == 200, f"Einstellungen: {status} {body}")
        org = admin.create("Organisation", {"displayName": "Kanzlei Hartmann"})["id"]
        status, body = admin.call("POST", f"/api/m365/{org}/connect", {"tenantId": TENANT})
        check(status == 200 and body == {"ok": True, "connected": True}, f"Verbinden: {status} {body}")
        # The first sync in mode "sim" must be over before the live one starts.
        wait_for("Erster Abgleich", lambda: all(
            t["status"] for t in admin.call("GET", "/api/m365/tenants")[1]["tenants"]
            if t["id"] == org))
        status, body = admin.call("PUT", "/api/settings", {
            "m365Mode": "live", "m365ClientId": "pelkar-test", "m365ClientSecret": "geheim"})
        check(status == 200, f"Einstellungen: {status} {body}")

        syncer = e2e.Client(srv, admin.sid)
        threading.Thread(target=lambda: syncer.call("POST", "/api/m365/all/sync"),
                         daemon=True).start()
        if not wait_for("Abgleich fragt nach dem Token",
                        lambda: any(r["path"] == TOKEN_PATH for r in stub.requests())):
            return
        # The handler still waits for the job's answer; the stop must not wait for it in turn.
        srv.proc.terminate()
        try:
            code = srv.proc.wait(600)
        except subprocess.TimeoutExpired:
            check(False, "Beenden wartet auf die Antwort des Token-Endpunkts")
            srv.proc.kill()
            srv.proc.wait()
            return
        check(code == 0, f"Exit-Code {code}")
        with open(srv.log.name, encoding="utf-8") as f:
            log = f.read()
        check("Beendet, Daten gespeichert." in log, "Ende ohne gespeicherte Daten: " + log[-2000:])
    finally:
        if srv:
            srv.stop()
        stub.stop()


def live_connect():
    """The connection test: one token request with the customer's app, one organisation GET; a
    403 on it is the answer's error and nothing else is asked."""
    tmp = e2e.temp_dir("pelkar-m365-connect-")
    # The 403 comes first, so that a retry of it would meet the 200 and show as a success.
    stub = Stub(tmp, [
        {"path": ORG_PATH, "status": 403,
         "json": {"error": {"code": "Authorization_RequestDenied", "message": "Zugriff verweigert"}}},
        {"path": ORG_PATH, "query": "select=id,displayName", "status": 200,
         "json": {"value": [{"id": TENANT, "displayName": "Kanzlei Hartmann"}]}}])
    srv = None
    try:
        srv, admin = start(tmp, stub)
        status, body = admin.call("PUT", "/api/settings", {"m365Mode": "live"})
        check(status == 200, f"Einstellungen: {status} {body}")
        # Synced just now: the server's periodic sync (its first pass three seconds after the
        # start) passes over the customer, whose tenant id the connect stores before it tests,
        # and asks the stub nothing between the test's requests and their reading.
        synced = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        org = admin.create("Organisation", {"displayName": "Kanzlei Hartmann",
                                            "m365LastSync": synced})["id"]

        status, body = admin.call("POST", f"/api/m365/{org}/connect", {
            "tenantId": TENANT, "clientId": "app-0815", "secret": "anders"})
        hint = "fehlende Berechtigung: Administratorzustimmung bzw. Rolle der App im Mandanten prüfen"
        error = body.get("error", "") if isinstance(body, dict) else ""
        check(status == 200 and body.get("ok") is False and body.get("connected") is False and
              error.startswith("Microsoft 403 ") and error.endswith(hint), f"403: {status} {body}")
        seen = stub.requests()
        check([r["path"] for r in seen] == [TOKEN_PATH, ORG_PATH], f"Nach dem 403: {seen}")
        rows = {t["id"]: t for t in admin.call("GET", "/api/m365/tenants")[1]["tenants"]}
        check(rows.get(org, {}).get("connError") == error, f"Verbindungsfehler: {rows.get(org)}")

        before = len(seen)
        status, body = admin.call("POST", f"/api/m365/{org}/connect", {
            "tenantId": TENANT, "clientId": "app-4711", "secret": "s3cr3t"})
        check(status == 200 and body == {"ok": True, "connected": True}, f"Verbinden: {status} {body}")
        # What the first sync asks afterwards is not the connection test's.
        seen = stub.requests()[before:before + 2]
        check([(r["method"], r["path"]) for r in seen] == [("POST", TOKEN_PATH), ("GET", ORG_PATH)],
              f"Anfragen: {seen}")
        if len(seen) == 2:
            form = seen[0].get("form", {})
            check(form.get("client_id") == ["app-4711"] and form.get("client_secret") == ["s3cr3t"],
                  f"Token-Anfrage: {form}")
            check(seen[1]["query"] == "$select=id,displayName", f"Abfrage: {seen[1]['query']}")
    finally:
        if srv:
            srv.stop()
        stub.stop()


def jq(srv, sid, expr):
    """`expr` over the overview as curl reads it with the console's cookie."""
    raw = subprocess.run(["curl", "-s", "-f", "-H", "X-Requested-With: Pelkar", "-H",
                          "Cookie: sid=" + sid, "http://" + srv.addr + "/api/m365/tenants"],
                         capture_output=True, check=True).stdout
    out = subprocess.run(["jq", "-c", expr], input=raw, capture_output=True, check=True).stdout
    return json.loads(out), raw.decode()


def overview():
    tmp = e2e.temp_dir("pelkar-m365-tenants-")
    stub = Stub(tmp, [])
    srv = None
    try:
        srv, admin = start(tmp, stub)
        # The settings refuse a text, so the default shows on a store without the key.
        got, _ = jq(srv, admin.sid, ".syncMinutes")
        check(got == 60, f"syncMinutes ohne Einstellung: {got}")
        status, body = admin.call("PUT", "/api/settings", {"m365SyncMinutes": 30.7})
        check(status == 200, f"Einstellungen: {status} {body}")
        got, _ = jq(srv, admin.sid, ".syncMinutes")
        check(got == 30, f"syncMinutes für 30.7: {got}")

        status, body = admin.call("PUT", "/api/settings", {"m365Mode": "sim",
                                                            "m365ClientId": "global-app"})
        check(status == 200, f"Einstellungen: {status} {body}")
        bare = admin.create("Organisation", {"displayName": "A ohne Mandant"})["id"]
        own = admin.create("Organisation", {"displayName": "B eigene App"})["id"]
        shared = admin.create("Organisation", {"displayName": "C globale App"})["id"]
        for org, body in [(own, {"tenantId": TENANT, "clientId": "eigene-app", "secret": "Xy-9"}),
                          (shared, {"tenantId": TENANT})]:
            status, answer = admin.call("POST", f"/api/m365/{org}/connect", body)
            check(status == 200 and answer.get("ok") is True, f"Verbinden: {status} {answer}")

        rows, raw = jq(srv, admin.sid, "[.tenants[] | {key: .id, value: .}] | from_entries")
        counted = ["users", "mailboxes", "licenses", "devices", "consentUrl", "noncompliant",
                   "pendingUpdates"]
        check(not set(counted) & set(rows.get(bare, {})), f"Zeile ohne Mandant: {rows.get(bare)}")
        check(all(k in rows.get(own, {}) for k in counted), f"Zeile mit Mandant: {rows.get(own)}")
        base = "https://login.microsoftonline.com/" + TENANT + "/adminconsent?client_id="
        check(rows.get(own, {}).get("consentUrl") == base + "eigene-app",
              f"Zustimmung eigene App: {rows.get(own)}")
        check(rows.get(shared, {}).get("consentUrl") == base + "global-app",
              f"Zustimmung globale App: {rows.get(shared)}")
        check([rows.get(o, {}).get("hasSecret") for o in (bare, own, shared)] == [False, True, False],
              f"hasSecret: {raw}")
        check("Xy-9" not in raw, "Geheimnis in der Übersicht")
    finally:
        if srv:
            srv.stop()
        stub.stop()


if __name__ == "__main__":
    sigterm_during_sync()
    live_connect()
    overview()
    e2e.finish()
