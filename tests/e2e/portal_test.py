#!/usr/bin/env python3
"""The self-service portal against the running server on a fresh data directory with the
seeded catalogue: the home page and the offerings, request submission, the caller's own
requests with comments and withdrawal, the activities waiting for the caller and the help
articles. An administrator makes the customer "Bäckerei Test", its staff and the objects the
checks need through the API.

Usage: portal_test.py PATH-TO-PELKAR
"""
import os
import re
import sys
import urllib.parse

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-portal-")
FAR = "2099-12-31T00:00:00Z"


def err(reply):
    status, body = reply
    return status, body.get("error") if isinstance(body, dict) else body


def set_up(srv):
    """The first administrator, without a company name, so the portal shows the default."""
    admin = e2e.Client(srv)
    status, body = admin.call("POST", "/api/setup", {
        "name": "Erika Muster", "userName": "erika", "email": "erika@beispiel.de",
        "password": e2e.PASSWORD})
    if status != 200:
        raise SystemExit(f"Einrichtung: {status} {body}")
    return admin


def person(admin, name, login, org, **props):
    return admin.create("User", dict({"displayName": name, "userName": login, "loginEnabled": True,
                                      "org": org}, **props), password=e2e.PASSWORD)["id"]


def get(client, path):
    status, body = client.call("GET", path)
    if status != 200:
        raise SystemExit(f"GET {path}: {status} {body}")
    return body


def submit(client, offering, answers):
    return client.call("POST", "/api/portal/submit", {"offering": offering, "answers": answers})


def patch(admin, oid, props, **extra):
    status, body = admin.call("PATCH", f"/api/objects/{oid}", dict({"props": props}, **extra))
    if status != 200:
        raise SystemExit(f"PATCH {oid} {props}: {status} {body}")
    return body


def task(admin, oid, name):
    status, body = admin.call("POST", f"/api/objects/{oid}/task", {"task": name})
    if status != 200:
        raise SystemExit(f"Aufgabe {name} an {oid}: {status} {body}")


def act(client, aid, action, comment=""):
    return client.call("POST", f"/api/portal/activities/{aid}", {"action": action, "comment": comment})


def activities_of(admin, wid):
    return {a["displayName"].split(" - ", 1)[-1]: a for a in get(admin, f"/api/objects/{wid}")["activityList"]}


INCIDENT = {"0": "Drucker druckt nicht", "1": "Papierstau im Fach 2", "2": "cls.print", "3": "1",
            "4": "HP-01"}


def home_checks(srv, admin, lena, bakery, other):
    author_roles = [admin.create("UserRole", {"displayName": "Portal", "profile": "enduser"})["id"],
                    admin.create("UserRole", {"displayName": "Autoren", "profile": "author"})["id"]]
    person(admin, "Anton Autor", "anton", bakery, roles=author_roles)
    mine = admin.create("Announcement", {"displayName": "Wartung Bäckerei", "expiration": FAR,
                                         "org": bakery})["id"]
    everyone = admin.create("Announcement", {"displayName": "Neue Hotline", "expiration": FAR,
                                             "priority": "an.normal"})["id"]
    theirs = admin.create("Announcement", {"displayName": "Nur für andere", "expiration": FAR,
                                           "org": other})["id"]

    home = get(lena, "/api/portal/home")
    check(home["me"]["name"] == "Lena Wolf" and home["me"]["org"] == "Bäckerei Test" and
          home["me"]["console"] is False and home["me"]["orgPortal"] is False, f"me: {home['me']}")
    check(home["company"] == "Pelkar", f"Firmenname ohne Einstellung: {home['company']}")
    catalogue = {o["title"]: [r["title"] for r in o["requests"]] for o in home["offerings"]}
    check(catalogue.get("IT-Support") == ["Störung melden", "Kennwort zurücksetzen"] and
          len(catalogue.get("Arbeitsplatz und Zugänge", [])) == 4, f"Katalog: {catalogue}")
    shown = {a["id"] for a in home["announcements"]}
    check(mine in shown and everyone in shown and theirs not in shown, f"Ankündigungen: {shown}")
    check(home["activityCount"] == 0, "keine Aktivitäten")

    status, _ = admin.call("PUT", "/api/settings", {"companyName": "Muster IT"})
    check(status == 200, "Firmenname gesetzt")
    check(get(lena, "/api/portal/home")["company"] == "Muster IT", "Firmenname aus der Einstellung")

    patch(admin, "so.support", {"status": "draft"})
    titles = [o["title"] for o in get(lena, "/api/portal/home")["offerings"]]
    check(titles == ["Arbeitsplatz und Zugänge"], f"Entwurf fällt heraus: {titles}")
    check(lena.call("GET", "/api/portal/offering/ro.password")[0] == 200,
          "Angebot unter einem Entwurf bleibt abrufbar")
    patch(admin, "so.support", {"status": "published"})

    anton = e2e.login(srv, "anton")
    check(get(anton, "/api/portal/home")["me"]["console"] is True, "enduser und author: Konsole")


def offering_checks(admin, lena, jana):
    answer = get(lena, "/api/portal/offering/ro.incident")
    stored = get(admin, "/api/objects/ro.incident")["p"]["prompts"]
    check(len(answer["prompts"]) == 5 and answer["prompts"] == stored, "fünf Fragen wie gespeichert")
    check(answer["lists"] == get(admin, "/api/session")["lists"], "alle Auswahllisten")
    check(answer["title"] == "Störung melden" and answer["instructions"].startswith("Bitte"),
          f"Titel und Anweisungen: {answer['title']}")

    draft = admin.create("RequestOffering", {"displayName": "Entwurf", "template": "tpl.inc.portal",
                                             "status": "draft"})["id"]
    gone = admin.create("RequestOffering", {"displayName": "Gelöscht", "template": "tpl.inc.portal",
                                            "status": "published"})["id"]
    task(admin, gone, "delete")
    bare = admin.create("RequestOffering", {"displayName": "Ohne Fragen", "template": "tpl.inc.portal",
                                            "status": "published"})["id"]
    incident = admin.create("Incident", {"title": "Kein Angebot", "affectedUser": jana,
                                         "classification": "cls.other"})["id"]
    for oid in (draft, gone, incident, "gibt-es-nicht"):
        check(err(lena.call("GET", f"/api/portal/offering/{oid}")) == (404, "Angebot nicht gefunden"),
              f"kein Angebot: {oid}")
    check(get(lena, f"/api/portal/offering/{bare}")["prompts"] is None, "ohne Fragen: null")
    return draft, incident


def my_id(client):
    return get(client, "/api/session")["me"]["id"]


def submission_checks(admin, lena, kai, draft):
    status, made = submit(lena, "ro.incident", INCIDENT)
    check(status == 200 and made.get("ok") is True and re.fullmatch(r"IR\d+", made.get("displayId", "")),
          f"Störung gemeldet: {status} {made}")
    inc = get(admin, f"/api/objects/{made['id']}")
    p = inc["p"]
    check(p["source"] == "src.portal" and p["classification"] == "cls.print" and p["urgency"] == "1",
          f"Felder: {p.get('source')} {p.get('classification')} {p.get('urgency')}")
    check(p["title"] == "Drucker druckt nicht" and p["description"] == "Papierstau im Fach 2\n\nHP-01",
          f"Titel und Beschreibung: {p.get('description')!r}")
    lines = p["userInput"].split("\n")
    check("Welche Kategorie trifft am besten zu?: Druckerprobleme" in lines and
          "Wie dringend ist es?: Hoch" in lines, f"Benutzereingabe: {lines}")
    check(inc["r"]["affectedUser"][0]["id"] == my_id(lena) and inc["createdBy"] == "Lena Wolf",
          "Aufrufer ist betroffen und Ersteller")
    check(inc["r"]["org"][0]["name"] == "Bäckerei Test", "Kunde aus dem Aufrufer")

    # Refusals, each leaving the next ticket number as it was: the one that fails inside the
    # creation too, after it drew its number.
    no_class = admin.create("Template", {"displayName": "Ohne Klassifizierung", "targetClass": "Incident"})["id"]
    broken = admin.create("RequestOffering", {"displayName": "Kaputt", "template": no_class,
                                              "status": "published"})["id"]
    _, first = submit(kai, "ro.incident", INCIDENT)
    refusals = [
        (dict(INCIDENT, **{"0": None}), "ro.incident",
         "Bitte ausfüllen: Bitte geben Sie einen Titel für das Problem ein"),
        (dict(INCIDENT, **{"0": "   "}), "ro.incident",
         "Bitte ausfüllen: Bitte geben Sie einen Titel für das Problem ein"),
        (dict(INCIDENT, **{"1": "x" * 20001}), "ro.incident",
         "Bitte beschreiben Sie die Symptome im Detail: Eingabe zu lang"),
        (INCIDENT, draft, "Angebot nicht verfügbar"),
        (INCIDENT, "", "Angebot nicht verfügbar"),
        ({}, broken, "Pflichtfeld fehlt: Klassifizierungskategorie"),
    ]
    for answers, offering, want in refusals:
        got = err(submit(kai, offering, answers))
        check(got == (400, want), f"Ablehnung {want}: {got}")
    _, second = submit(kai, "ro.incident", dict(INCIDENT, **{"1": "x" * 20000}))
    number = lambda d: int(d["displayId"][2:])
    check(number(second) == number(first) + 1,
          f"abgelehnte Meldungen verbrauchen keine Nummer: {first['displayId']} {second['displayId']}")
    return made["id"]


def request_checks(srv, admin, lena, incident, other_incident):
    status, sr = submit(lena, "ro.software", {"0": "Visio", "1": "Für Ablaufpläne"})
    check(status == 200 and sr["displayId"].startswith("SR"), f"Dienstanforderung: {status} {sr}")
    rows = get(lena, "/api/portal/requests")
    check([r["id"] for r in rows] == [sr["id"], incident], f"eigene Anfragen: {[r['id'] for r in rows]}")
    check(all("log" not in r for r in rows), "Liste ohne Protokoll")
    check(rows[0]["statusLabel"] == "In Bearbeitung" and rows[1]["statusLabel"] == "Offen" and
          rows[1]["open"] is True and rows[1]["classLabel"] == "Vorfall", f"Ansicht: {rows}")

    cr_offering = admin.create("RequestOffering", {"displayName": "Änderung", "template": "tpl.cr.standard",
                                                   "status": "published"})["id"]
    status, cr = submit(lena, cr_offering, {})
    check(status == 200 and cr["displayId"].startswith("CR"), f"Änderung eingereicht: {status} {cr}")
    check(cr["id"] not in {r["id"] for r in get(lena, "/api/portal/requests")}, "Änderung nicht gelistet")
    for oid in (cr["id"], other_incident):
        check(err(lena.call("GET", f"/api/portal/requests/{oid}")) == (404, "Anfrage nicht gefunden"),
              f"fremde Anfrage: {oid}")

    patch(admin, incident, {}, comment={"text": "Intern: Treiber prüfen", "private": True})
    patch(admin, incident, {}, comment={"text": "Wir kümmern uns darum."})
    log = [e["text"] for e in get(lena, f"/api/portal/requests/{incident}")["log"]]
    check("Wir kümmern uns darum." in log and not any("Intern" in t for t in log), f"Protokoll: {log}")
    check(err(lena.call("POST", f"/api/portal/requests/{incident}/comment", {"text": "   "})) ==
          (400, "Kommentar ist leer"), "leerer Kommentar")
    status, view = lena.call("POST", f"/api/portal/requests/{incident}/comment", {"text": "Danke!"})
    check(status == 200 and view["log"][-1]["kind"] == "enduser" and view["log"][-1]["by"] == "Lena Wolf",
          f"Kommentar: {status}")

    status, view = lena.call("POST", f"/api/portal/requests/{incident}/cancel")
    # The user's own word for the end: "Zurückgezogen", whatever the status flow calls it.
    check(status == 200 and view["status"] == "Closed" and view["statusLabel"] == "Zurückgezogen" and
          view["open"] is False and view["resolution"] == "Vom Benutzer im Portal zurückgezogen",
          f"zurückgezogen: {status} {view}")
    check(err(lena.call("POST", f"/api/portal/requests/{incident}/cancel")) ==
          (400, "Die Anfrage ist bereits abgeschlossen"), "zweites Zurückziehen")
    check(err(lena.call("POST", f"/api/portal/requests/{incident}/comment", {"text": "Noch was"})) ==
          (400, "Die Anfrage ist geschlossen"), "Kommentar nach dem Schließen")

    status, view = lena.call("POST", f"/api/portal/requests/{sr['id']}/cancel")
    check(status == 200 and view["status"] == "Cancelled" and view["statusLabel"] == "Zurückgezogen",
          f"Dienstanforderung zurückgezogen: {status} {view.get('status')}")
    left = {t: a["p"]["status"] for t, a in activities_of(admin, sr["id"]).items()}
    check(left and all(s in ("Cancelled", "Completed", "Skipped", "Failed", "Rejected")
                       for s in left.values()), f"Aktivitäten abgebrochen: {left}")


def activity_checks(srv, admin, bakery):
    tim = person(admin, "Tim Chef", "tim", bakery)
    person(admin, "Jonas Becker", "jonas", bakery, manager=tim)
    boss, jonas = e2e.login(srv, "tim"), e2e.login(srv, "jonas")
    status, sr = submit(jonas, "ro.newuser", {"0": "Max Neu", "1": "2026-09-01"})
    check(status == 200, f"Neuer Mitarbeiter: {status} {sr}")

    check(get(boss, "/api/portal/home")["activityCount"] == 1, "eine Aktivität wartet")
    waiting = get(boss, "/api/portal/activities")
    check(len(waiting) == 1, f"Aktivitäten: {waiting}")
    review = waiting[0]
    check(review["title"] == "Freigabe durch Vorgesetzten" and review["kind"] == "review" and
          review["status"] == "In Bearbeitung" and re.fullmatch(r"SR\d+ - Max Neu", review["parent"]),
          f"Freigabe: {review}")
    check(get(jonas, "/api/portal/activities") == [], "für den Antragsteller wartet nichts")

    check(act(boss, review["id"], "approve", "passt") == (200, {"ok": True}), "genehmigt")
    wi = get(admin, f"/api/objects/{sr['id']}")
    check(any(re.fullmatch(r"Tim Chef hat RA\d+ genehmigt: passt", e["text"]) for e in wi["log"]),
          "Protokoll der Genehmigung")
    acts = activities_of(admin, sr["id"])
    account = acts["Benutzerkonto und Microsoft-365-Lizenz anlegen"]
    device = acts["Gerät vorbereiten und in Intune registrieren"]
    check(account["p"]["status"] == "InProgress", f"nächste Aktivität: {account['p']['status']}")
    check(err(act(boss, review["id"], "approve")) == (400, "Die Prüfaktivität ist nicht in Bearbeitung"),
          "zweite Genehmigung")

    check(err(act(boss, account["id"], "approve")) == (400, "keine Prüfaktivität"), "keine Prüfung")
    check(err(act(boss, account["id"], "frobnicate")) == (400, "unbekannte Aktion"), "unbekannte Aktion")
    check(err(act(boss, "gibt-es-nicht", "approve")) == (400, "Objekt nicht gefunden"), "kein Objekt")
    patch(admin, account["id"], {"assignedTo": tim})
    patch(admin, device["id"], {"assignedTo": tim})
    check(err(act(jonas, account["id"], "complete")) == (400, "Keine Berechtigung für diese Aktion"),
          "erledigen nur durch den Zugewiesenen")
    check([a["kind"] for a in get(boss, "/api/portal/activities")] == ["manual"], "Aufgabe wartet")
    check(act(boss, account["id"], "complete", "angelegt") == (200, {"ok": True}), "erledigt")
    acts = activities_of(admin, sr["id"])
    check(acts["Benutzerkonto und Microsoft-365-Lizenz anlegen"]["p"]["status"] == "Completed" and
          acts["Gerät vorbereiten und in Intune registrieren"]["p"]["status"] == "InProgress",
          "erledigt, die nächste läuft")

    # A task cancelled with its request stays cancelled.
    check(jonas.call("POST", f"/api/portal/requests/{sr['id']}/cancel")[0] == 200, "zurückgezogen")
    check(err(act(boss, device["id"], "complete")) == (400, "Die Aktivität ist bereits abgeschlossen"),
          "abgebrochene Aufgabe nicht erledigen")
    check(activities_of(admin, sr["id"])["Gerät vorbereiten und in Intune registrieren"]["p"]["status"] ==
          "Cancelled", "bleibt abgebrochen")


def article_checks(admin, lena):
    for q in ("abwesenheit", "%20ABWESENHEIT%20"):
        found = {a["title"]: a for a in get(lena, "/api/portal/articles?q=" + q)}
        hit = found.get("Abwesenheitsnotiz (automatische Antworten) einrichten")
        check(hit is not None and hit["category"] == "Outlook", f"Suche {q}: {list(found)}")

    def article(title, status, category):
        return admin.create("KnowledgeArticle", {"title": title, "status": status, "category": category,
                                                 "endUserContent": "Portaltest"})["id"]
    hidden = [article("Intern", "published", "kc.internal"), article("Admin", "published", "kc.admin"),
              article("Entwurf", "draft", "kc.faq"), article("Gelöscht", "published", "kc.faq")]
    task(admin, hidden[-1], "delete")
    shown = article("Sichtbar", "published", "kc.faq")
    check([a["id"] for a in get(lena, "/api/portal/articles?q=portaltest")] == [shown],
          "nur der veröffentlichte Endbenutzerartikel")
    for oid in hidden:
        check(get(lena, "/api/portal/articles?id=" + urllib.parse.quote(oid)) == [], f"auch nicht per id: {oid}")
    check([a["id"] for a in get(lena, "/api/portal/articles?id=" + shown)] == [shown], "per id")


def main():
    srv = e2e.server_in(PELKAR, TMP)
    try:
        admin = set_up(srv)
        bakery = admin.create("Organisation", {"displayName": "Bäckerei Test"})["id"]
        other = admin.create("Organisation", {"displayName": "Anderer Kunde"})["id"]
        person(admin, "Lena Wolf", "lena", bakery, email="lena@baeckerei.example")
        person(admin, "Kai Probe", "kai", bakery)
        jana = admin.create("User", {"displayName": "Jana Andere", "org": other})["id"]
        tech_role = admin.create("UserRole", {"displayName": "Technik", "profile": "incident",
                                              "allOrgs": True})["id"]
        admin.create("User", {"displayName": "Tom Technik", "userName": "tom", "loginEnabled": True,
                              "roles": [tech_role]}, password=e2e.PASSWORD)
        lena, kai, tom = e2e.login(srv, "lena"), e2e.login(srv, "kai"), e2e.login(srv, "tom")

        home_checks(srv, admin, lena, bakery, other)
        draft, _ = offering_checks(admin, lena, jana)
        incident = submission_checks(admin, lena, kai, draft)

        # A technician in the portal sees what they filed for someone else.
        for_jana = tom.create("Incident", {"title": "Für Jana", "affectedUser": jana,
                                           "classification": "cls.other"})["id"]
        check(for_jana in {r["id"] for r in get(tom, "/api/portal/requests")}, "Techniker sieht sein Ticket")
        request_checks(srv, admin, lena, incident, for_jana)
        activity_checks(srv, admin, bakery)
        article_checks(admin, lena)
        check(e2e.Client(srv).call("GET", "/api/portal/home")[0] == 401, "ohne Sitzung 401")
    finally:
        srv.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
