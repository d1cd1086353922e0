#!/usr/bin/env python3
"""The Microsoft 365 object actions through the running server: `pelkar server` in mode "live"
talks to a started `pelkar m365-sim` through a small forwarder that records every request, so
the test sees exactly what reached the tenant: the frame's answers, LAPS and BitLocker with
the filter as it went out, and an offboarding whose new password reached the tenant only.

Usage: m365_actions_test.py PATH-TO-PELKAR
"""
import http.client
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-m365-actions-")
ENV = dict(os.environ, PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, "machine-key"),
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user-key"))
LAW = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"
BAKERY = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10"
READ_ONLY = ("Infrastruktur ist schreibgeschützt – an Objekten aus Microsoft 365 ist nur der "
             "Offboarding-Standardprozess erlaubt")


class Recorder:
    """Forwards every request to the simulator and keeps (method, path, query)."""

    def __init__(self, sim_addr):
        self.seen = []
        self.bodies = []
        lock = threading.Lock()
        seen, bodies = self.seen, self.bodies

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def read_body(self):
                if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                    out = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            self.rfile.readline()
                            return out
                        out += self.rfile.read(size)
                        self.rfile.readline()
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else None

            def forward(self):
                body = self.read_body()
                parts = urllib.parse.urlsplit(self.path)
                with lock:
                    seen.append((self.command, parts.path, parts.query))
                    bodies.append(body or b"")
                host, port = sim_addr.split(":")
                conn = http.client.HTTPConnection(host, int(port), timeout=60)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("host", "transfer-encoding", "content-length")}
                conn.request(self.command, self.path, body, headers)
                r = conn.getresponse()
                data = r.read()
                self.send_response(r.status)
                for k, v in r.getheaders():
                    if k.lower() not in ("transfer-encoding", "content-length", "connection"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = forward

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.addr = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def clear(self):
        del self.seen[:]
        del self.bodies[:]

    def graph(self):
        return [(m, p, q) for m, p, q in self.seen if "/graph.microsoft.com/" in p]


def rows(c, cls):
    status, body = c.call("GET", "/api/query?class=" + cls + "&limit=500")
    return body if status == 200 and isinstance(body, list) else []


def act(c, oid, action, args=None):
    return c.call("POST", "/api/m365/" + oid + "/action", {"action": action, "args": args or {}})


def synced(admin, org, seconds=300):
    """A sync of our own once the first one, which runs behind the connect, is done: ours is
    refused until then. Its last answer."""
    deadline = time.time() + seconds
    while True:
        status, body = admin.call_through("POST", "/api/m365/" + org + "/sync", {})
        if status == 200 and isinstance(body, list) and body and not body[0].get("error"):
            return status, body
        if time.time() > deadline:
            check(False, f"kein eigener Abgleich: {status} {body}")
            return status, body
        time.sleep(0.2)


def connect(admin, name, tenant):
    org = admin.create("Organisation", {"displayName": name})["id"]
    status, body = admin.call("POST", "/api/m365/" + org + "/connect",
                              {"tenantId": tenant, "clientId": "kunden-app", "secret": "geheim"})
    check(status == 200 and body.get("connected"), f"Verbinden {name}: {status} {body}")
    synced(admin, org)
    return org


def offboarding(admin, rec):
    """A synced bakery user offboarded with {}: the steps, the blocked account, the history,
    and the new password nowhere but in the request to the tenant."""
    bakery = connect(admin, "Bäckerei Test", BAKERY)
    users = [admin.call("GET", "/api/objects/" + r["id"])[1] for r in rows(admin, "User")
             if any(o.get("id") == bakery for o in (r.get("r") or {}).get("org") or [])]
    user = next((u for u in users if u["p"].get("entraId") and u["p"].get("accountEnabled")), None)
    if not user:
        check(False, "kein aktiver Benutzer der Bäckerei")
        return
    start = len(rec.seen)
    status, body = act(admin, user["id"], "offboard")
    steps = body.get("steps") or [] if status == 200 else []
    check(steps[:3] == ["Anmeldung gesperrt", "Sitzungen widerrufen",
                        "Kennwort auf einen Zufallswert zurückgesetzt"] and
          len(steps) > 3 and steps[3].endswith(" MFA-Methode(n) entfernt"),
          f"Offboarding: {status} {body}")
    password = ""
    for (method, _, _), raw in zip(rec.seen[start:], rec.bodies[start:]):
        if method == "PATCH" and b"passwordProfile" in raw:
            password = json.loads(raw)["passwordProfile"]["password"]
    status, o = admin.call("GET", "/api/objects/" + user["id"])
    whats = [h.get("what") or "" for h in o.get("history") or []]
    check(o["p"].get("accountEnabled") is False, f"Konto nach dem Offboarding: {o['p']}")
    check(any(w.startswith("Microsoft 365: Offboarding durchgeführt: Anmeldung gesperrt") for w in whats),
          f"Verlauf nach dem Offboarding: {whats}")
    check(len(password) == 14 and password not in json.dumps(body) and
          password not in json.dumps(o, ensure_ascii=False),
          "das neue Kennwort steht in der Antwort oder am Benutzer")


def main():
    sim, sim_addr = e2e.start_sim(PELKAR, "--listen", "127.0.0.1:0", env=ENV)
    rec = Recorder(sim_addr)
    srv = None
    try:
        env = dict(ENV, PELKAR_M365_ENDPOINT="http://" + rec.addr + "/sim")
        srv = e2e.Server(PELKAR, os.path.join(TMP, "daten"), env, os.path.join(TMP, "server.log"))
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {
            "m365Mode": "live", "m365ClientId": "pelkar-test", "m365ClientSecret": "geheim"})
        check(status == 200, f"Einstellungen: {status} {body}")
        law = admin.create("Organisation", {"displayName": "Kanzlei Test"})["id"]
        bare = admin.create("Organisation", {"displayName": "Ohne Mandant"})["id"]
        status, body = admin.call("POST", "/api/m365/" + law + "/connect",
                                  {"tenantId": LAW, "clientId": "kanzlei-app", "secret": "geheim"})
        check(status == 200 and body.get("connected"), f"Verbinden: {status} {body}")
        status, body = synced(admin, law)
        mine = lambda r: any(o.get("id") == law for o in (r.get("r") or {}).get("org") or [])
        pcs = [r for r in rows(admin, "WindowsComputer") if mine(r)]
        phones = [r for r in rows(admin, "MobileDevice") if mine(r)]
        if not pcs or not phones:
            check(False, f"kein Gerät der Kanzlei nach dem Abgleich: {status} {body}")
            return
        pcs = [admin.call("GET", "/api/objects/" + r["id"])[1] for r in pcs]
        pc = next((p for p in pcs if p["p"].get("encrypted") and p["p"].get("entraDeviceId")), pcs[0])

        hand = admin.create("WindowsComputer", {"displayName": "PC-HAND", "org": law})["id"]
        stick = admin.create("RemovableMedia", {"displayName": "Stick", "org": law})["id"]
        foreign = admin.create("RemovableMedia", {"displayName": "Fremd", "org": bare})["id"]
        inc = admin.create("SecurityIncident", {"displayName": "Vorfall", "secStatus": "new",
                                                "org": law})["id"]
        role = admin.create("UserRole", {"displayName": "sec", "profile": "incident",
                                         "allOrgs": True})["id"]
        admin.create("User", {"displayName": "Ina", "userName": "ina", "loginEnabled": True,
                              "roles": [role]}, password=e2e.PASSWORD)
        ina = e2e.login(srv, "ina")

        phone_name = phones[0].get("displayName", "")
        for who, oid, action, expect in (
                (admin, pc["id"], "delete", (403, READ_ONLY)),
                (admin, foreign, "delete",
                 (400, "Der Kunde dieses Objekts ist nicht mit Microsoft 365 verbunden")),
                (ina, pc["id"], "laps", (403, "Keine Berechtigung für diese Aktion")),
                (admin, phones[0]["id"], "laps",
                 (400, "Aktion laps ist für " + phone_name + " nicht möglich")),
                (admin, hand, "laps", (400, "PC-HAND stammt nicht aus Microsoft 365")),
                (admin, stick, "secResolve", (400, "Aktion secResolve ist für Stick nicht möglich"))):
            status, body = act(who, oid, action)
            got = (status, body.get("error") if isinstance(body, dict) else body)
            check(got == expect, f"{action} auf {oid}: {got}, erwartet {expect}")

        status, body = act(ina, inc, "secResolve")
        check(status == 200 and body == {"ok": True, "status": "resolved"}, f"secResolve: {status} {body}")
        status, o = admin.call("GET", "/api/objects/" + inc)
        check(o["p"].get("resolvedAt", "").endswith("Z"), f"resolvedAt: {o['p']}")

        status, laps = act(admin, pc["id"], "laps")
        check(status == 200 and laps.get("account") and laps.get("password") and laps.get("backup"),
              f"LAPS: {status} {laps}")
        rec.clear()
        status, bl = act(admin, pc["id"], "bitlocker")
        keys = bl.get("keys") or [] if status == 200 else []
        check(keys and keys[0].get("volume") == "Betriebssystemlaufwerk" and keys[0].get("key"),
              f"BitLocker: {status} {bl}")
        listing = [q for m, p, q in rec.graph() if p.endswith("/bitlocker/recoveryKeys")]
        got = urllib.parse.parse_qs(listing[0]) if listing else {}
        want = {"$filter": ["deviceId eq '" + pc["p"]["entraDeviceId"] + "'"]}
        check(got == want, f"Filter der Schlüsselliste: {got}, erwartet {want}")

        status, o = admin.call("GET", "/api/objects/" + pc["id"])
        whats = [h.get("what") for h in o.get("history") or []]
        check("Microsoft 365: Lokales Administratorkennwort (LAPS) angezeigt" in whats and
              "Microsoft 365: BitLocker-Wiederherstellungsschlüssel angezeigt" in whats,
              f"Verlauf des Computers: {whats}")
        trail = json.dumps(o, ensure_ascii=False)
        status, log = admin.call("GET", "/api/security/log")
        log_text = json.dumps(log, ensure_ascii=False)
        for secret in [laps.get("password")] + [k.get("key") for k in keys]:
            check(secret and secret not in trail and secret not in log_text,
                  "ein Geheimnis steht im Verlauf oder im Sicherheitsprotokoll")
        for label in ("Microsoft 365: LAPS-Kennwort angezeigt",
                      "Microsoft 365: BitLocker-Schlüssel angezeigt"):
            check(label in log_text, f"Sicherheitsprotokoll ohne „{label}“")
        offboarding(admin, rec)
    finally:
        if srv:
            srv.stop()
        rec.server.shutdown()
        sim.kill()
        sim.wait()
    e2e.finish()


if __name__ == "__main__":
    main()
