#!/usr/bin/env python3
"""Object tasks, selection lists and navigation nodes against the running server, with an
administrator, an advanced operator, a technician of customer A, a read-only operator and a
portal user. At the end the server stops and the saved database is opened with nothing but
its documented format, to show that a purged account left no secret and no session.

Usage: tasks_test.py PATH-TO-PELKAR
"""
import base64
import datetime
import gzip
import http.client
import json
import os
import re
import subprocess
import sys
import time

import e2e_support as e2e
from e2e_support import check, failures

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-tasks-")
DATA = os.path.join(TMP, "daten")
MACHINE_KEY = os.path.join(TMP, "machine-key")
ENV = dict(os.environ, PELKAR_MACHINE_KEY_FILE=MACHINE_KEY,
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user-key"))
PASSWORD = e2e.PASSWORD
FORBIDDEN = "Keine Berechtigung für diese Aktion"


class Server(e2e.Server):
    def __init__(self):
        super().__init__(PELKAR, DATA, ENV, os.path.join(TMP, "server.log"))


class Client(e2e.Client):
    def create(self, cls, props, **extra):
        return super().create(cls, props, **extra)["id"]

    def get(self, oid):
        return self.call("GET", "/api/objects/" + oid)[1]

    def task(self, oid, name, **args):
        return self.call("POST", f"/api/objects/{oid}/task", {"task": name, "args": args})


def login(srv, user):
    return e2e.login(srv, user, Client)


def err(answer):
    status, body = answer
    return status, body.get("error") if isinstance(body, dict) else body


def saved_document():
    """data.enc opened as docs/formats.md describes it: the data key unwrapped with the
    machine's master key, then the database sealed under it."""
    line = open(os.path.join(DATA, ".datenschluessel"), encoding="ascii").read().strip()
    blob = base64.b64decode(line.split(":", 2)[2])
    master = open(MACHINE_KEY, "rb").read()
    key = AESGCM(master).decrypt(blob[2:14], blob[14:], blob[:2] + b"Quellmoor-Larvenkammer-z9")
    data = open(os.path.join(DATA, "data.enc"), "rb").read()
    magic = b"PLKENC1\n"
    assert data[:8] == magic
    return json.loads(gzip.decompress(AESGCM(key).decrypt(data[8:20], data[20:], magic + b"pelkar-db")))


def main():
    srv = Server()
    try:
        admin = e2e.set_up(srv, Client)
        me = admin.call("GET", "/api/session")[1]["me"]["id"]

        org_a = admin.create("Organisation", {"displayName": "Kunde A"})
        org_b = admin.create("Organisation", {"displayName": "Kunde B"})
        role_a = admin.create("UserRole", {"displayName": "Techniker A", "profile": "incident",
                                           "orgs": [org_a]})
        for name, login_name, roles in [("Tom Technik", "tom", [role_a]),
                                        ("Lea Lesen", "lea", ["role.readonly"]),
                                        ("Otto Operator", "otto", ["role.advop"]),
                                        ("Paula Portal", "paula", ["role.enduser"])]:
            admin.create("User", {"displayName": name, "userName": login_name,
                                  "loginEnabled": True, "roles": roles}, password=PASSWORD)
        user_a = admin.create("User", {"displayName": "Anna Anwender", "org": org_a})
        user_b = admin.create("User", {"displayName": "Bernd Benutzer", "org": org_b})
        tom, lea, otto, paula = (login(srv, n) for n in ("tom", "lea", "otto", "paula"))

        def incident(client, title, user, **props):
            return client.create("Incident", dict({"title": title, "affectedUser": user,
                                                   "classification": "cls.print"}, **props))

        inc = incident(tom, "Drucker", user_a)
        inc_b = incident(admin, "Fremd", user_b)

        # The endpoint: object first, then the name, then the right.
        check(err(admin.call("POST", f"/api/objects/{inc}/task", {"task": "Delete"})) ==
              (400, "unbekannte Aufgabe"), "Delete mit großem D")
        check(err(admin.task("gibtsnicht", "delete")) == (404, "Objekt nicht gefunden"), "fehlendes Objekt")
        for name in ("delete", "comment", "gibtsnicht"):
            check(err(paula.task(inc, name, text="x")) == (404, "Objekt nicht gefunden"),
                  f"Portalbenutzer {name}")
        check(err(lea.task(inc, "delete")) == (403, FORBIDDEN), "Nur-Lesen löscht")
        check(err(admin.task(me, "delete")) == (400, "Sie können sich nicht selbst löschen"),
              "sich selbst löschen")

        # Delete twice, restore, purge.
        gone = incident(tom, "Weg", user_a)
        for _ in range(2):
            check(tom.task(gone, "delete") == (200, {"ok": True}), "löschen")
        hist = [h.get("what") for h in admin.get(gone)["history"]]
        check(hist.count("Gelöscht") == 2, f"zweimal Gelöscht: {hist}")
        check(err(admin.task(inc, "purge")) == (403, FORBIDDEN), "lebendes Objekt endgültig löschen")
        slo = admin.create("SLO", {"displayName": "Reaktion", "queue": "q.inc.all", "metric": "response",
                                  "targetMinutes": 60, "calendar": "cal.247"})
        admin.task(slo, "delete")
        admin.task("role.change", "delete")
        check(otto.task(slo, "restore") == (200, {"ok": True}), "advop stellt SLO wieder her")
        check(err(otto.task("role.change", "restore")) == (403, FORBIDDEN), "advop und Benutzerrolle")
        check(admin.get(slo).get("deleted") in (None, False), "SLO wieder da")

        # Work-item tasks.
        check(err(tom.task(inc, "requestUserInput")) == (400, "Frage an den Benutzer fehlt"),
              "Rückfrage ohne Text")
        check(tom.task(inc, "requestUserInput", text="Welcher Drucker?")[0] == 200, "Rückfrage")
        got = admin.get(inc)
        check(got["p"]["status"] == "WaitCustomer", f"wartet auf Kunden: {got['p'].get('status')}")
        check(any(l["text"] == "Rückfrage an den Benutzer: Welcher Drucker?" for l in got["log"]),
              "Rückfrage im Protokoll")
        closed = incident(tom, "Zu", user_a)
        tom.task(closed, "setStatus", status="Closed")
        tom.task(closed, "requestUserInput", text="Noch da?")
        check(admin.get(closed)["p"]["status"] == "Closed", "geschlossen bleibt geschlossen")
        check(tom.task(inc, "comment", text="Zeit", minutes=1.9)[0] == 200, "Kommentar 1.9")
        check(admin.get(inc)["log"][-1]["minutes"] == 1, "eine Minute")
        check(err(tom.task(inc, "comment", text="x", minutes=1441)) ==
              (400, "Arbeitszeit muss zwischen 0 und 1440 Minuten liegen"), "1441 Minuten")

        sr = admin.create("ServiceRequest", {"title": "Zugang", "affectedUser": user_a})
        lea_id = admin.call("GET", "/api/query?class=User&q=lea")[1][0]["id"]
        status, body = admin.task(sr, "addActivity", activity={"title": "Konto", "assignedTo": lea_id})
        act = body.get("id")
        check(status == 200 and act, f"Aktivität: {status} {body}")
        admin.task(sr, "setStatus", status="InProgress")
        check(lea.task(act, "setStatus", status="Completed") == (200, {"ok": True}),
              "Zugewiesene schließt ihre Aktivität ab")
        check(admin.get(act)["p"]["status"] == "Completed", "Aktivität abgeschlossen")
        check(err(lea.task(act, "assign", user=lea_id)) == (403, FORBIDDEN), "Zugewiesene weist zu")
        status, body = admin.task(sr, "addActivity", activity={"title": "Zweite"})
        admin.task(body["id"], "setStatus", status="InProgress")
        check(err(admin.task(sr, "removeActivity", activity=body["id"])) ==
              (400, "Nur ausstehende Aktivitäten können entfernt werden"), "begonnene Aktivität")

        # Links.
        a, b = incident(tom, "A", user_a), incident(tom, "B", user_a)
        check(tom.task(a, "linkParent", parent=b)[0] == 200, "A unter B")
        for src, parent, what in [(a, a, "sich selbst"), (b, a, "eigenes Kind"),
                                  (a, inc_b, "Vorfall von Kunde B")]:
            check(err(tom.task(src, "linkParent", parent=parent)) ==
                  (400, "Übergeordneten Vorfall wählen"), f"übergeordnet: {what}")
        src = incident(admin, "Netz", user_a, impact="imp.high", urgency="urg.low")
        status, body = admin.task(src, "createRelated", **{"class": "Problem"})
        check(status == 200, f"Problem aus Vorfall: {status} {body}")
        prob = admin.get(body["id"])
        srcp = admin.get(src)
        check(prob["p"].get("classification") == "pcl.other" and
              prob["p"].get("impact") == srcp["p"].get("impact") and
              prob["p"].get("urgency") == srcp["p"].get("urgency"), f"Problem: {prob['p']}")
        check(srcp["r"]["problem"][0]["id"] == body["id"], "Vorfall nennt das Problem")
        check(err(admin.task(src, "createRelated", **{"class": "User"})) == (403, FORBIDDEN),
              "Benutzer als verwandtes Element")

        # Monitoring.
        pc = admin.create("WindowsComputer", {"displayName": "PC-A", "org": org_a})
        printer = admin.create("Printer", {"displayName": "Drucker A", "org": org_a})
        yesterday = (datetime.date.today() - datetime.timedelta(days=1)).isoformat()
        before = admin.get(pc)["history"]
        for target, args, want in [
                (pc, {"until": "13.05.2026"}, "Endzeit ungültig"),
                (pc, {"until": yesterday}, "Die Endzeit liegt in der Vergangenheit"),
                (printer, {"minutes": 30}, "Wartungsmodus nur für Computer")]:
            check(err(tom.task(target, "maintenance", **args)) == (400, want), f"Wartung: {want}")
        check(admin.get(pc)["history"] == before, "Historie unverändert")
        check(tom.task(pc, "maintenance", minutes=30)[0] == 200, "Wartung 30 Minuten")
        got = admin.get(pc)
        check(got["p"].get("health") == "maintenance" and
              got["history"][-1]["what"].startswith("Wartungsmodus bis "), f"Wartung: {got['p']}")
        check(tom.task(pc, "maintenance", minutes=0)[0] == 200, "Wartung beendet")
        check(admin.get(pc)["history"][-1]["what"] == "Wartungsmodus beendet", "Wartungsende")
        alert = admin.create("Alert", {"displayName": "Dienst angehalten", "path": "PC-A",
                                       "computer": pc, "org": org_a})
        first = tom.task(alert, "alertIncident")
        second = tom.task(alert, "alertIncident")
        check(first[0] == 200 and first == second, f"eine Warnung, ein Vorfall: {first} {second}")
        made = admin.get(first[1]["id"])
        alert_p = admin.get(alert)["p"]
        title = f"{alert_p.get('displayName', '')} – {alert_p.get('path', '')}"
        check(made["p"]["source"] == "src.om" and made["p"]["classification"] == "cls.other" and
              made["p"]["title"] == title, f"Vorfall aus Warnung: {made['p']}")
        check(admin.get(alert)["p"].get("resolutionState") == "248", "Warnung zugewiesen")
        check(err(otto.task(org_a, "rotateKey")) == (403, FORBIDDEN), "advop erneuert Schlüssel")
        check(admin.task(org_a, "rotateKey") == (200, {"ok": True}), "Schlüssel erneuern")
        key = admin.get(org_a)["p"].get("agentKey", "")
        check(re.fullmatch(r"[A-Za-z0-9_-]{24}", key), f"Agent-Schlüssel: {key!r}")

        # Selection lists.
        lists = admin.call("GET", "/api/session")[1]["lists"]
        source = next(l for l in lists if l["id"] == "IncidentSource")
        builtin = next(i for i in source["items"] if i.get("system"))
        rest = [i for i in source["items"] if i is not builtin]
        check(err(admin.call("PUT", "/api/lists/IncidentSource", {"items": rest})) ==
              (400, f"Der Systemeintrag „{builtin['label']}“ kann nicht gelöscht werden"),
              "Systemeintrag fehlt")
        check(admin.call("PUT", "/api/lists/IncidentSource", {"items": source["items"] + [{"label": "Fax"}]})
              == (200, {"ok": True}), "Liste speichern")
        source = next(l for l in admin.call("GET", "/api/session")[1]["lists"] if l["id"] == "IncidentSource")
        fax = [i["id"] for i in source["items"] if i["label"] == "Fax"]
        check(len(fax) == 1 and re.fullmatch(r"x\.[0-9a-f]{8}", fax[0]), f"neuer Eintrag: {fax}")

        # Navigation nodes.
        nav = admin.call("GET", "/api/session")[1]["nav"]
        builtin_folder = next(n for n in nav if n.get("system") and n["kind"] == "folder" and n.get("parent"))
        check(err(admin.call("POST", "/api/nav", {"parent": builtin_folder["id"], "name": "Ohne",
                                                  "kind": "view"})) ==
              (400, "Klasse für die Ansicht wählen"), "Ansicht ohne Klasse")
        check(err(admin.call("DELETE", "/api/nav/" + builtin_folder["id"])) ==
              (400, "Systemordner und -ansichten können nicht gelöscht werden"), "Systemordner löschen")
        status, body = admin.call("POST", "/api/nav", {"parent": builtin_folder["id"], "name": "Geteilt",
                                                       "kind": "folder"})
        shared = body["id"]
        shared_view = admin.call("POST", "/api/nav", {"parent": shared, "name": "Alle", "kind": "view",
                                                      "class": "Incident"})[1]["id"]
        check(err(admin.call("DELETE", "/api/nav/" + shared)) == (400, "Der Ordner ist nicht leer"),
              "Ordner nicht leer")
        check(err(admin.call("PUT", "/api/nav/" + shared, {"parent": shared, "name": "Geteilt",
                                                           "kind": "folder"})) ==
              (400, "Ein Ordner kann nicht in sich selbst oder einen seiner Unterordner verschoben werden"),
              "Ordner unter sich selbst")
        tom_id = tom.call("GET", "/api/session")[1]["me"]["id"]
        mine = admin.call("POST", "/api/nav", {"parent": builtin_folder["id"], "name": "Toms",
                                               "kind": "folder", "owner": tom_id})[1]["id"]
        check(err(tom.call("PUT", "/api/nav/" + shared_view, {"parent": mine, "name": "Gekapert",
                                                              "kind": "view", "class": "Incident"}))
              == (403, FORBIDDEN), "geteilte Ansicht über eigenen Ordner ändern")
        status, body = tom.call("POST", "/api/nav", {"parent": mine, "name": "Meine", "kind": "view",
                                                     "class": "Incident"})
        check(status == 200, f"eigene Ansicht: {status} {body}")
        own = body.get("id", "")
        check(tom.call("PUT", "/api/nav/" + own, {"parent": mine, "name": "Meine offenen",
                                                   "kind": "view", "class": "Incident"})[0] == 200,
              "eigene Ansicht ändern")
        check(tom.call("DELETE", "/api/nav/" + own) == (200, {"ok": True}), "eigene Ansicht löschen")

        # Purge of an account with an attachment, a password and a session.
        victim = admin.create("User", {"displayName": "Vera Weg", "userName": "vera",
                                       "loginEnabled": True, "roles": ["role.readonly"]},
                              password=PASSWORD)
        login(srv, "vera")
        boundary = "----pelkar-test-grenze"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nInhalt\r\n--{boundary}--\r\n").encode()
        status, raw, _ = admin.raw("POST", f"/api/objects/{victim}/attachments", body,
                                   {"Content-Type": "multipart/form-data; boundary=" + boundary})
        check(status == 200, f"Anhang: {status} {raw[:200]}")
        folder = os.path.join(DATA, "anhaenge", victim)
        check(os.path.isdir(folder), "Anhangsordner da")
        check(admin.task(victim, "delete")[0] == 200, "Konto löschen")
        check(admin.task(victim, "purge") == (200, {"ok": True}), "Konto endgültig löschen")
        check(admin.call("GET", "/api/objects/" + victim)[0] == 404, "Konto weg")
        deadline = time.time() + 90
        while os.path.exists(folder) and time.time() < deadline:
            time.sleep(0.1)
        check(not os.path.exists(folder), "Anhangsordner weg")
    finally:
        srv.stop()

    doc = saved_document()
    check(victim not in doc["objects"], "Objekt nicht gespeichert")
    left = [k for k in doc["secrets"] if k.endswith(":" + victim)]
    check(left == [], f"Geheimnisse übrig: {left}")
    check(not any(s.get("user_id") == victim for s in doc["sessions"].values()), "Sitzung übrig")
    check(any(k == "pw:" + me for k in doc["secrets"]), "andere Kennwörter bleiben")


main()
e2e.finish()
