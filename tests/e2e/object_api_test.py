#!/usr/bin/env python3
"""The object API against the running server: create and change tickets, list views,
queries and search, single objects, attachments and the monitoring views, with a signed-in
administrator, a read-only operator and a technician of one customer.

Usage: object_api_test.py PATH-TO-PELKAR
"""
import http.client
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

import e2e_support as e2e
from e2e_support import check, failures

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-objects-")
ENV = dict(os.environ,
           PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, "machine-key"),
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user-key"))
PASSWORD = e2e.PASSWORD


class Server(e2e.Server):
    def __init__(self):
        super().__init__(PELKAR, os.path.join(TMP, "daten"), ENV, os.path.join(TMP, "server.log"))


Client = e2e.Client


def login(srv, user):
    return e2e.login(srv, user, Client)


def multipart(filename, content, field="file"):
    boundary = "----pelkar-test-grenze"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; "
            f"filename=\"{filename}\"\r\nContent-Type: application/pdf\r\n\r\n").encode()
    body = head + content + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


def ids(rows):
    return {r["id"] for r in rows}


def main():
    srv = Server()
    try:
        admin = e2e.set_up(srv, Client)

        org_a = admin.create("Organisation", {"displayName": "Kunde A"})["id"]
        org_b = admin.create("Organisation", {"displayName": "Kunde B"})["id"]
        role_a = admin.create("UserRole", {"displayName": "Techniker A", "profile": "incident",
                                           "orgs": [org_a]})["id"]
        admin.create("User", {"displayName": "Tom Technik", "userName": "tom", "loginEnabled": True,
                              "roles": [role_a]}, password=PASSWORD)
        admin.create("User", {"displayName": "Lea Lesen", "userName": "lea", "loginEnabled": True,
                              "roles": ["role.readonly"]}, password=PASSWORD)
        user_a = admin.create("User", {"displayName": "Anna Anwender", "org": org_a})["id"]
        user_b = admin.create("User", {"displayName": "Bernd Benutzer", "org": org_b})["id"]
        tom = login(srv, "tom")
        lea = login(srv, "lea")

        def incident(client, title, user, **props):
            return client.create("Incident", dict({"title": title, "affectedUser": user,
                                                   "classification": "cls.print"}, **props))

        # Create: the full projection with its display id, numbers counting up.
        first = incident(tom, "Drucker", user_a)
        check(first["p"]["title"] == "Drucker" and re.fullmatch(r"IR\d+", first["displayId"]),
              f"Vorfall angelegt: {first.get('displayId')}")
        check(first["history"] and first["r"]["org"][0]["id"] == org_a, "Form mit Historie und Kunde")
        second = incident(tom, "Drucker 2", user_a)
        check(int(second["displayId"][2:]) == int(first["displayId"][2:]) + 1,
              f"nächste Nummer {first['displayId']} → {second['displayId']}")

        status, body = tom.call("POST", "/api/objects", {"class": "Vorgang", "props": {}})
        check((status, body) == (400, {"error": "unbekannte Klasse"}), f"unbekannte Klasse: {body}")
        status, body = lea.call("POST", "/api/objects", {"class": "Incident", "props": {"title": "x"}})
        check((status, body) == (403, {"error": "Keine Berechtigung für diese Aktion"}),
              f"Nur-Lesen legt an: {status} {body}")
        status, body = tom.call("POST", "/api/objects", {"class": "Incident", "props": {
            "title": "fremd", "affectedUser": user_b, "classification": "cls.print"}})
        check((status, body) == (400, {"error": "Sie haben keine Berechtigung für diesen Kunden"}),
              f"Vorfall für Kunde B: {status} {body}")

        # Tenant id of a customer.
        status, body = admin.call("PATCH", "/api/objects/" + org_a, {"props": {"tenantId": "a b"}})
        check(status == 400 and body["error"].startswith("Die Mandanten-ID ist eine GUID"),
              f"Mandanten-ID: {status} {body}")

        # Sign-in fields of an account are the administrators'.
        status, body = tom.call("PATCH", "/api/objects/" + user_a, {"props": {"userName": "anna"}})
        check(status in (403, 404), f"Techniker ändert Anmeldenamen: {status} {body}")

        # Enough tickets for the limits: 520 of customer A, a few of customer B.
        long_text = "a" * 299 + "ä" + "b" * 10
        cut = incident(admin, "Langtext", user_a, description=long_text)["id"]
        for i in range(520):
            incident(admin, f"Serie {i}", user_a)
        b_inc = [incident(admin, f"Serie B {i}", user_b)["id"] for i in range(3)]

        status, rows = admin.call("GET", "/api/query?class=Incident&limit=2001")
        check(status == 200 and len(rows) == 500, f"limit=2001 gibt 500 Zeilen: {len(rows)}")
        status, rows = admin.call("GET", "/api/query?class=Incident&limit=2000")
        check(len(rows) == 526, f"limit=2000 gibt alle 526: {len(rows)}")
        row = next(r for r in rows if r["id"] == cut)
        check(row["p"]["description"] == "a" * 299 + "…",
              f"Schnitt vor dem ä: {row['p']['description'][-4:]!r}")
        status, rows = admin.call("GET", "/api/search?q=serie")
        check(status == 200 and len(rows) == 301, f"Suche gibt 301 Zeilen: {len(rows)}")

        # Customer scope in every listing.
        status, view = tom.call("GET", "/api/view/wi.inc.open")
        check(status == 200 and view["node"]["id"] == "wi.inc.open", f"Ansicht: {status}")
        check(len(view["rows"]) > 0 and not ids(view["rows"]) & set(b_inc),
              "Ansicht ohne Vorfälle von Kunde B")
        status, view = admin.call("GET", "/api/view/wi.inc.open")
        check(set(b_inc) <= ids(view["rows"]), "Administrator sieht Kunde B")
        status, rows = tom.call("GET", "/api/query?class=Incident&limit=2000")
        check(len(rows) == 523 and not ids(rows) & set(b_inc), f"Abfrage im Kundenbereich: {len(rows)}")
        status, rows = tom.call("GET", "/api/search?q=serie%20b")
        check(status == 200 and rows == [], f"Suche nach Kunde B: {len(rows)}")
        status, body = tom.call("GET", "/api/objects/" + b_inc[0])
        check((status, body) == (404, {"error": "Objekt nicht gefunden"}), f"fremdes Objekt: {status}")
        status, _ = tom.call("PATCH", "/api/objects/" + b_inc[0], {"props": {"title": "x"}})
        check(status == 404, f"fremdes Objekt ändern: {status}")
        status, body = admin.call("GET", "/api/view/gibt.es.nicht")
        check((status, body) == (404, {"error": "Ansicht nicht gefunden"}), "unbekannte Ansicht")

        # B's objects inside A's projections: related items both ways, a computer's tickets.
        comp_a = admin.create("WindowsComputer", {"displayName": "PC-A", "org": org_a})["id"]
        admin.call("PATCH", "/api/objects/" + b_inc[1], {"props": {
            "relatedItems": [first["id"]], "affectedItems": [comp_a]}})
        admin.call("PATCH", "/api/objects/" + first["id"], {"props": {"relatedItems": [b_inc[2]]}})
        status, form = tom.call("GET", "/api/objects/" + first["id"])
        check(status == 200 and not form["relatedBack"], f"relatedBack ohne Kunde B: {form['relatedBack']}")
        names = [r["name"] for r in form["r"]["relatedItems"]]
        check(names == [""], f"Name des fremden Vorgangs verborgen: {names}")
        status, admin_form = admin.call("GET", "/api/objects/" + first["id"])
        check([r["id"] for r in admin_form["relatedBack"]] == [b_inc[1]], "Administrator sieht relatedBack")
        status, pc = tom.call("GET", "/api/objects/" + comp_a)
        check(status == 200 and not ids(pc["workItems"] or []) & set(b_inc),
              "Computer ohne Vorfälle von Kunde B")

        # Attachments.
        body, headers = multipart("C:\\Temp\\Bericht.pdf", b"%PDF-1.4 Bericht")
        status, raw, _ = tom.raw("POST", f"/api/objects/{first['id']}/attachments", body, headers)
        check(status == 200, f"Hochladen: {status} {raw[:200]}")
        status, form = tom.call("GET", "/api/objects/" + first["id"])
        check([a["name"] for a in form["attachments"]] == ["Bericht.pdf"], "Name ohne Pfad")
        check(form["history"][-1]["what"] == "Datei angehängt: Bericht.pdf", "Historie der Datei")

        content = bytes(range(256)) * 8
        body, headers = multipart("Prüfung.pdf", content)
        status, raw, _ = tom.raw("POST", f"/api/objects/{first['id']}/attachments", body, headers)
        aid = json.loads(raw)["id"]
        url = f"/api/objects/{first['id']}/attachments/{aid}"
        status, got, r = tom.raw("GET", url)
        check(status == 200 and got == content, "Herunterladen")
        check(r.getheader("Content-Disposition") == "attachment; filename*=UTF-8''Pr%C3%BCfung.pdf",
              f"Dateiname: {r.getheader('Content-Disposition')}")
        status, got, r = tom.raw("GET", url, headers={"Range": "bytes=10-19"})
        check(status == 206 and got == content[10:20], f"Bereich: {status}")
        status, raw, _ = tom.raw("POST", f"/api/objects/{b_inc[0]}/attachments", body, headers)
        check(status == 403, f"Hochladen bei Kunde B: {status}")
        status, _, _ = tom.raw("GET", f"/api/objects/{b_inc[0]}/attachments/{aid}")
        check(status == 404, "Herunterladen bei Kunde B")

        # Monitoring views.
        printer = admin.create("Printer", {"displayName": "Drucker 1", "org": org_a})["id"]
        status, body = admin.call("GET", "/api/health/" + printer)
        check((status, body) == (404, {"error": "Computer nicht gefunden"}), f"Drucker: {status} {body}")
        status, tree = tom.call("GET", "/api/health/" + comp_a)
        check(status == 200 and [c["name"] for c in tree["tree"]["children"]] ==
              ["Verfügbarkeit", "Konfiguration", "Leistung", "Sicherheit"], "Integritätsbaum")
        status, perf = tom.call("GET", f"/api/perf?hours=100&ids={comp_a},{printer}")
        check(status == 200 and perf[comp_a] == {"name": "PC-A", "samples": None}, f"Leistung: {perf}")
    finally:
        srv.stop()


main()
e2e.finish()
