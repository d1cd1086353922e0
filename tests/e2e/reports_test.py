#!/usr/bin/env python3
"""The console reports against the running server: the catalogue (read with jq), working
time per customer with its rates, the detailed CSV read back by python's csv module, and
the customer scope of a technician of one customer.

Usage: reports_test.py PATH-TO-PELKAR
"""
import csv
import datetime
import http.client
import io
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse
import zoneinfo

import e2e_support as e2e
from e2e_support import check, failures

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-reports-")
ENV = dict(os.environ,
           TZ="Europe/Berlin",
           PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, "machine-key"),
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user-key"))
PASSWORD = e2e.PASSWORD
IDS = ["timeByOrg", "timeDetail", "analyst", "resolution", "openByOrg", "availability", "alerts",
       "changes"]


class Server(e2e.Server):
    def __init__(self):
        super().__init__(PELKAR, os.path.join(TMP, "daten"), ENV, os.path.join(TMP, "server.log"))


class Client(e2e.Client):
    def create(self, cls, props, **extra):
        return super().create(cls, props, **extra)["id"]

    def book(self, item, minutes, text=""):
        status, body = self.call("PATCH", "/api/objects/" + item,
                                 {"props": {}, "comment": {"text": text, "minutes": minutes}})
        if status != 200:
            raise SystemExit(f"Zeit buchen: {status} {body}")

    def report(self, rid, query=""):
        status, body = self.call("GET", f"/api/reports/{rid}{query}")
        if status != 200:
            raise SystemExit(f"Bericht {rid}{query}: {status} {body}")
        return body


def login(srv, user):
    return e2e.login(srv, user, Client)


def by(rows, key):
    return {r[key]: r for r in rows}


def main():
    srv = Server()
    try:
        admin = e2e.set_up(srv, Client)

        # The catalogue, read as the console's tools would.
        status, raw, _ = admin.raw("GET", "/api/reports")
        ids = subprocess.run(["jq", "-r", ".[].id"], input=raw, capture_output=True,
                             check=True).stdout.decode().split()
        check(status == 200 and ids == IDS, f"Berichtsliste: {ids}")
        for q in ("", "?format=csv"):
            status, body = admin.call("GET", "/api/reports/nope" + q)
            check((status, body) == (404, {"error": "Bericht nicht gefunden"}),
                  f"unbekannter Bericht{q}: {status} {body}")

        org_a = admin.create("Organisation", {"displayName": "Kunde A", "hourlyRate": 130,
                                              "contractMinutes": 1200})
        org_b = admin.create("Organisation", {"displayName": "Kunde B", "hourlyRate": 130})
        org_odd = admin.create("Organisation", {"displayName": "Krumm", "hourlyRate": 99.9})
        org_zero = admin.create("Organisation", {"displayName": "Ohne Satz", "hourlyRate": 0})
        people = {o: admin.create("User", {"displayName": "Person " + o, "org": o})
                  for o in (org_a, org_b, org_odd, org_zero)}
        nobody = admin.create("User", {"displayName": "Ohne Firma"})
        role_a = admin.create("UserRole", {"displayName": "Techniker A", "profile": "incident",
                                           "orgs": [org_a]})
        admin.create("User", {"displayName": "Tom Technik", "userName": "tom",
                              "loginEnabled": True, "roles": [role_a]}, password=PASSWORD)

        def incident(user, title):
            return admin.create("Incident", {"title": title, "affectedUser": user,
                                             "classification": "cls.print"})

        inc_a = incident(people[org_a], "Drucker A")
        inc_b = incident(people[org_b], "Drucker B")
        admin.book(inc_a, 60)
        admin.book(inc_a, 30)
        admin.book(inc_a, 0, "nur ein Kommentar")
        admin.book(inc_b, 20)
        admin.book(incident(people[org_odd], "Krumm"), 60)
        admin.book(incident(people[org_zero], "Null"), 60)
        loose = incident(nobody, "Ohne Kunde")
        admin.book(loose, 15)
        pc_b = admin.create("WindowsComputer", {"displayName": "PC B", "org": org_b})
        admin.create("ChangeRequest", {"title": "Umzug B", "affectedItems": [pc_b],
                                       "scheduledStart": datetime.datetime.now(
                                           datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")})

        changes = admin.report("changes")["rows"]
        check([(c["org"], c["item"][-7:]) for c in changes] == [("Kunde B", "Umzug B")],
              f"Änderung von Kunde B für den Administrator: {changes}")
        rows = by(admin.report("timeByOrg")["rows"], "org")
        check(set(rows) == {"Kunde A", "Kunde B", "Krumm", "Ohne Satz", "(ohne Kunde)"},
              f"Kundenzeilen: {sorted(rows)}")
        a, b = rows.get("Kunde A", {}), rows.get("Kunde B", {})
        check((a.get("hours"), a.get("amount"), a.get("items"), a.get("contract")) == (1.5, 195, 1, 20),
              f"90 Minuten zu 130: {a}")
        check((b.get("hours"), b.get("amount")) == (0.33, 42.9), f"20 Minuten zu 130: {b}")
        check(rows.get("Krumm", {}).get("rate") == 99 and rows["Krumm"]["amount"] == 99,
              f"Satz 99,9: {rows.get('Krumm')}")
        check(rows.get("Ohne Satz", {}).get("rate") == 130, f"Satz 0: {rows.get('Ohne Satz')}")
        check(rows.get("(ohne Kunde)", {}).get("rate") == 130, "ohne Kunde zum Standardsatz")
        filtered = admin.report("timeByOrg", "?org=" + urllib.parse.quote(org_a))["rows"]
        check([r["org"] for r in filtered] == ["Kunde A"], f"Filter auf Kunde A: {filtered}")

        status, raw, r = admin.raw("GET", "/api/reports/timeByOrg?format=csv")
        today = datetime.datetime.now(zoneinfo.ZoneInfo("Europe/Berlin")).date().isoformat()
        check(r.getheader("Content-Type") == "text/csv; charset=utf-8", "CSV-Typ")
        check(r.getheader("Content-Disposition") == f'attachment; filename="timeByOrg-{today}.csv"',
              f"CSV-Name: {r.getheader('Content-Disposition')}")
        check(raw.startswith(b"\xef\xbb\xbfKunde;Arbeitsaufgaben;Stunden;Kontingent (Std./Monat);"
                             b"Stundensatz;Betrag netto\r\n"), f"CSV-Kopf: {raw[:120]!r}")
        text = raw.decode("utf-8-sig")
        check("Kunde A;1;1,50;20,00;130,00;195,00\r\n" in text, f"CSV-Zeile Kunde A: {text!r}")

        # Comments that a spreadsheet would misread, read back the way one reads the file.
        tricky = 'Teil 1; "zitiert"\nzweite Zeile'
        admin.book(inc_a, 45, tricky)
        formulas = ["=1+1", "+1", "-1", "@SUM(A1)"]
        for f in formulas:
            admin.book(inc_a, 6, f)
        status, raw, _ = admin.raw("GET", "/api/reports/timeDetail?format=csv")
        text = raw.decode("utf-8-sig")
        check(raw.startswith(b"\xef\xbb\xbf") and text.endswith("\r\n"), "BOM und CR LF am Ende")
        lines = re.split(r"(?<=\r\n)", text)
        check(all(l.endswith("\r\n") for l in lines if l), "jede Zeile endet mit CR LF")
        table = list(csv.reader(io.StringIO(text, newline=""), delimiter=";"))
        check(table[0] == ["Datum", "Kunde", "Arbeitsaufgabe", "Analyst", "Kommentar", "Stunden"],
              f"Kopfzeile: {table[0]}")
        comments = {row[4]: row for row in table[1:]}
        check(tricky in comments and comments[tricky][5] == "0,75", f"Kommentar als ein Feld: {table}")
        for f in formulas:
            row = comments.get("'" + f)
            check(row is not None and row[5] == "0,10", f"Formel {f} als Text: {row}")
        check(all(re.fullmatch(r"\d\d\.\d\d\.\d{4} \d\d:\d\d", row[0]) for row in table[1:]),
              "Datum als Tag.Monat.Jahr Stunden:Minuten")

        # A period without entries: header only in CSV, an empty list in JSON.
        empty = "?from=2001-01-01&to=2001-01-31"
        status, raw, _ = admin.raw("GET", "/api/reports/timeDetail" + empty + "&format=csv")
        check(raw == b"\xef\xbb\xbfDatum;Kunde;Arbeitsaufgabe;Analyst;Kommentar;Stunden\r\n",
              f"leerer Bericht als CSV: {raw!r}")
        check(admin.report("timeDetail", empty)["rows"] == [], "leerer Bericht als JSON")

        # Customer scope: the technician of customer A sees nothing of customer B.
        tom = login(srv, "tom")
        for rid in IDS:
            for q in ("", "?org=" + urllib.parse.quote(org_b)):
                status, body = tom.call("GET", f"/api/reports/{rid}{q}")
                dump = json.dumps(body, ensure_ascii=False)
                check(status == 200 and "Kunde B" not in dump and "Umzug B" not in dump
                      and "Drucker B" not in dump, f"{rid}{q} ohne Kunde B: {status} {json.dumps(body.get('rows'), ensure_ascii=False)}")
                if q:
                    check(status == 200 and body["rows"] == [], f"{rid}{q} leer: {dump[:300]}")
        mine = by(tom.report("timeByOrg")["rows"], "org")
        check(set(mine) == {"Kunde A", "(ohne Kunde)"}, f"Techniker A: {sorted(mine)}")
    finally:
        srv.stop()


main()
e2e.finish()
