#!/usr/bin/env python3
"""The compliance routes against the running server: one customer's results and their
framework filter, manual evidence and its refusals, the audit snapshot, the overview of all
customers and the reduced portal view of an end user.

Usage: compliance_api_test.py PATH-TO-PELKAR
"""
import datetime
import re
import sys
import zoneinfo

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-compliance-api-")
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
NAME = "Büro & Café Nord"
FORBIDDEN = "Keine Berechtigung für diese Aktion"
SNAPSHOT_RESULT_KEYS = ["affected", "category", "id", "kind", "note", "responsible", "status",
                        "title", "value"]
PORTAL_ROW_KEYS = ["affected", "category", "id", "kind", "responsible", "status", "title", "value"]
SCORE_KEYS = ["cust", "customer", "fail", "id", "msp", "na", "name", "open", "partial", "pass",
              "percent", "shared", "total"]


def result_of(answer, check_id):
    return next((r for r in answer["results"] if r["id"] == check_id), None)


def results(client, query):
    status, answer = client.call("GET", "/api/compliance" + query)
    check(status == 200, f"Ergebnisse {query}: {status} {answer}")
    return answer


def test_results(admin, org):
    answer = results(admin, f"?org={org}")
    check((answer["org"], answer["orgId"], answer["tenant"], answer["lastSync"],
           answer["secureScore"]) == (NAME, org, False, "", None), f"Kopf: {answer['org']}")
    check(len(answer["scores"]) == 8 and len(answer["results"]) == 123 and
          len(answer["categories"]) == 14, "8 Scores, 123 Ergebnisse, 14 Kategorien: "
          f"{len(answer['scores'])} {len(answer['results'])} {len(answer['categories'])}")
    check(len(answer["frameworks"]) == 8 and
          all(sorted(f) == ["ID", "Name", "Note"] for f in answer["frameworks"]),
          f"Frameworks: {answer['frameworks']}")
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z", answer["generated"])
          is not None, f"generated: {answer['generated']}")
    check(all(r["status"] == "na" and r["value"] == "Kunde nicht mit Microsoft 365 verbunden"
              for r in answer["results"] if r["kind"] == "technical" and
              r["id"] not in ("backup", "backup-test")), "technisch ohne Tenant: na")

    nis2 = results(admin, f"?org={org}&framework=nis2")
    check(len(nis2["results"]) == 73 and nis2["scores"] == answer["scores"],
          f"nis2: {len(nis2['results'])} Ergebnisse, Scores ungefiltert")
    check(all(r["maps"].get("nis2") for r in nis2["results"]), "nis2: nur abgebildete Prüfpunkte")
    nope = results(admin, f"?org={org}&framework=nope")
    check(nope["results"] is None and nope["categories"] is None and len(nope["scores"]) == 8,
          f"unbekanntes Framework: {nope['results']} {nope['categories']}")

    for query in ("", "?org=00000000000000000000"):
        status, answer = admin.call("GET", "/api/compliance" + query)
        check((status, answer) == (404, {"error": "Kunde nicht gefunden"}),
              f"ohne Kunde {query}: {status} {answer}")


def test_evidence(admin, anja, lea, org, other):
    path = f"/api/compliance/{org}/manual"
    status, answer = admin.call("POST", path, {"check": "risk-assessment",
                                               "status": "manual_done", "note": " x "})
    check((status, answer) == (200, {"ok": True}), f"Nachweis: {status} {answer}")
    risk = result_of(results(admin, f"?org={org}"), "risk-assessment")
    check(risk["status"] == "manual_done" and risk["note"] == "x" and
          risk["by"] == "Erika Muster" and re.fullmatch(r"\d{4}-.*:\d\dZ", risk["at"]),
          f"Nachweis gespeichert: {risk}")
    _, obj = admin.call("GET", f"/api/objects/{org}")
    check(obj["p"]["compliance"]["risk-assessment"]["note"] == "x", "Notiz im Kunden")
    whats = [h.get("what") for h in obj["history"]]
    check("Compliance-Nachweis aktualisiert: Risikoanalyse und -behandlung → Nachweis vorhanden"
          in whats, f"Verlauf: {whats}")

    refusals = [
        (admin, org, {"check": "risk-assessment", "status": "pass"}, 400,
         "unbekannter Prüfpunkt oder Status"),
        (admin, org, "{", 400, "ungültige Anfrage"),
        (lea, org, {"check": "risk-assessment", "status": "manual_na"}, 403, FORBIDDEN),
        (anja, other, {"check": "risk-assessment", "status": "manual_na"}, 400,
         "Objekt nicht gefunden"),
    ]
    _, before = admin.call("GET", f"/api/objects/{other}")
    for client, target, body, want_status, want_error in refusals:
        data = body.encode() if isinstance(body, str) else None
        if data is None:
            status, answer = client.call("POST", f"/api/compliance/{target}/manual", body)
        else:
            status, raw, _ = client.raw("POST", f"/api/compliance/{target}/manual", data,
                                        {"Content-Type": "application/json"})
            answer = e2e.parse(raw)
        check((status, answer) == (want_status, {"error": want_error}),
              f"Nachweis {body}: {status} {answer}")
    _, after = admin.call("GET", f"/api/objects/{other}")
    check(after == before, "abgelehnter Nachweis ändert den Kunden nicht")
    status, answer = lea.call("POST", f"/api/compliance/{org}/audit")
    check((status, answer) == (403, {"error": FORBIDDEN}), f"Snapshot nur lesen: {status} {answer}")


def test_snapshot(admin, org):
    day_before = datetime.datetime.now(BERLIN).date().isoformat()
    status, answer = admin.call("POST", f"/api/compliance/{org}/audit", {})
    day_after = datetime.datetime.now(BERLIN).date().isoformat()
    check(status == 200 and answer.get("ok") is True and answer.get("id"),
          f"Snapshot: {status} {answer}")
    status, snap = admin.call("GET", f"/api/objects/{answer['id']}")
    check(status == 200 and snap["class"] == "ComplianceAudit", f"Snapshot-Objekt: {status}")
    p = snap["p"]
    check(p["displayName"] in (f"Compliance-Audit {NAME} – {day_before}",
                               f"Compliance-Audit {NAME} – {day_after}"),
          f"Name: {p['displayName']}")
    check((p["customerName"], p["auditor"], p["checksTotal"]) == (NAME, "Erika Muster", 123),
          f"Kunde, Prüfer, Prüfpunkte: {p['customerName']} {p['auditor']} {p['checksTotal']}")
    check(len(p["scores"]) == 8 and all(sorted(s) == SCORE_KEYS for s in p["scores"]),
          f"Scores: {p['scores'][:1]}")
    check(len(p["results"]) == 123 and
          all(sorted(r) == SNAPSHOT_RESULT_KEYS and isinstance(r["affected"], int)
              for r in p["results"]), f"Ergebnisse: {p['results'][:1]}")
    check(next(r for r in p["results"] if r["id"] == "risk-assessment")["note"] == "x",
          "Snapshot behält die Notiz")
    check([h["what"] for h in snap["history"]] == ["Audit-Snapshot erstellt"] and
          snap["createdBy"] == "" and not snap.get("displayId"), f"Verlauf: {snap['history']}")
    _, customer = admin.call("GET", f"/api/objects/{org}")
    last = customer["p"].get("lastComplianceAudit")
    check(last == p["auditDate"] and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", last),
          f"lastComplianceAudit {last} = auditDate {p['auditDate']}")
    status, overview = admin.call("GET", f"/api/compliance/overview?org={org}")
    rows = overview["customers"]
    check(status == 200 and [r["id"] for r in rows] == [org] and rows[0]["lastAudit"] == last,
          f"Übersicht lastAudit: {rows}")


def test_overview(admin, nina, org):
    for name in ("Äpfel", "alpha", "Zeta"):
        admin.create("Organisation", {"displayName": name})
    status, overview = admin.call("GET", "/api/compliance/overview")
    names = [r["name"] for r in overview["customers"]]
    check(status == 200 and [n for n in names if n in ("Zeta", "alpha", "Äpfel")] ==
          ["Zeta", "alpha", "Äpfel"], f"Reihenfolge: {names}")
    check(len(overview["frameworks"]) == 8 and len(overview["catalog"]) == 123,
          "Übersicht: Frameworks und Katalog")
    row = next(r for r in overview["customers"] if r["id"] == org)
    check(sorted(row) == ["fail", "id", "lastAudit", "name", "open", "scores", "secureScore",
                          "tenant"] and row["tenant"] is False, f"Zeile: {sorted(row)}")
    status, overview = nina.call("GET", "/api/compliance/overview")
    check(status == 200 and overview["customers"] == [] and len(overview["frameworks"]) == 8 and
          len(overview["catalog"]) == 123, f"ohne Kunden: {status} {overview.get('customers')}")


def portal_users(srv, admin, org, gone):
    """End users without console profile: of the customer, of none, of the one to be deleted
    (made while it still exists)."""
    for name, user, customer in (("Paula Portal", "paula", org), ("Otto Ohne", "otto", None),
                                 ("Greta Gelöscht", "greta", gone)):
        props = {"displayName": name, "userName": user, "loginEnabled": True}
        if customer:
            props["org"] = customer
        admin.create("User", props, password=e2e.PASSWORD)
    return [e2e.login(srv, u) for u in ("paula", "otto", "greta")]


def test_portal(paula, otto, greta):
    status, answer = paula.call("GET", "/api/compliance")
    check(status == 403, f"Endbenutzer ohne Konsole: {status}")
    status, view = paula.call("GET", "/api/portal/compliance")
    check(status == 200 and view["org"] == NAME and view["connected"] is False and
          len(view["results"]) == 123 and len(view["scores"]) == 8,
          f"Portal: {status} {view.get('org')}")
    check(all(sorted(r) == PORTAL_ROW_KEYS and isinstance(r["affected"], int)
              for r in view["results"]), f"Portalzeilen: {view['results'][:1]}")
    for client, who in ((otto, "ohne Kunde"), (greta, "gelöschter Kunde")):
        status, answer = client.call("GET", "/api/portal/compliance")
        check((status, answer) == (404, {"error": "Keine Daten"}), f"Portal {who}: {status} {answer}")


def main():
    srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        org = admin.create("Organisation", {"displayName": NAME})["id"]
        other = admin.create("Organisation", {"displayName": "Kunde Fremd"})["id"]
        gone = admin.create("Organisation", {"displayName": "Kunde Gelöscht"})["id"]
        role_own = admin.create("UserRole", {"displayName": "Autoren Nord", "profile": "author",
                                             "orgs": [org]})["id"]
        role_none = admin.create("UserRole", {"displayName": "Autoren ohne Kunden",
                                              "profile": "author"})["id"]
        for name, user, roles in (("Anja Autor", "anja", [role_own]),
                                  ("Nina Niemand", "nina", [role_none]),
                                  ("Lea Lesen", "lea", ["role.readonly"])):
            admin.create("User", {"displayName": name, "userName": user, "loginEnabled": True,
                                  "roles": roles}, password=e2e.PASSWORD)
        anja, nina, lea = (e2e.login(srv, u) for u in ("anja", "nina", "lea"))

        test_results(admin, org)
        test_evidence(admin, anja, lea, org, other)
        test_snapshot(admin, org)
        test_overview(admin, nina, org)

        paula, otto, greta = portal_users(srv, admin, org, gone)
        status, answer = admin.call("POST", f"/api/objects/{gone}/task", {"task": "delete"})
        check(status == 200, f"Löschen: {status} {answer}")
        answer = results(admin, f"?org={gone}")
        check(answer["org"] == "Kunde Gelöscht" and len(answer["results"]) == 123,
              "gelöschter Kunde wird gefunden")
        test_portal(paula, otto, greta)
    finally:
        srv.stop()


main()
e2e.finish()
