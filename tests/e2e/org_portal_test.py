#!/usr/bin/env python3
"""The organisation portal through the running server: the e-mail-code login with the code
mailed to tests/support/smtp_peer.py, its limits from several loopback client addresses, the
wrapper of the portal's routes, the export tables of a customer synced once from the simulated
tenant, their CSV download read back with python's csv, and the overview.

Usage: org_portal_test.py PATH-TO-PELKAR
"""
import csv
import http.client
import io
import json
import os
import re
import subprocess
import sys
import time

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "smtp_peer.py")
BAKERY = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10"
MAIL = "chefin@baeckerei.test"
IT_MAIL = "it@baeckerei.test"
ASKED = {"ok": True, "message": "Falls die Adresse freigeschaltet ist, wurde ein Code gesendet."}
BAD_CODE = {"error": "Code ungültig oder abgelaufen"}
TOO_MANY_REQUESTS = {"error": "Zu viele Anfragen. Bitte in 15 Minuten erneut versuchen."}
TOO_MANY_TRIES = {"error": "Zu viele Versuche. Bitte später erneut versuchen."}
NO_ORG = {"error": "Kein Organisationszugang – bitte mit E-Mail-Code anmelden"}


class From(e2e.Client):
    """A client whose connections leave from the loopback address `ip`."""

    def __init__(self, srv, ip="127.0.0.1", sid=None):
        host, port = srv.addr.split(":")
        self.conn = http.client.HTTPConnection(host, int(port), timeout=60, source_address=(ip, 0))
        self.sid = sid


class Peer:
    def __init__(self, tmp):
        self.record = os.path.join(tmp, "mails.jsonl")
        os.makedirs(os.path.join(tmp, "certs"))
        self.proc = subprocess.Popen(["/usr/bin/python3", PEER, "--record", self.record,
                                      "--certs", os.path.join(tmp, "certs")],
                                     stdout=subprocess.PIPE, text=True)
        m = re.match(r"PORT (\d+)", self.proc.stdout.readline())
        if not m:
            raise SystemExit("SMTP-Gegenstelle startet nicht")
        self.port = int(m.group(1))

    def mails(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait(self, n, seconds=120):
        deadline = time.time() + seconds
        while time.time() < deadline:
            got = self.mails()
            if len(got) >= n:
                return got
            time.sleep(0.1)
        check(False, f"{n} Mails erwartet, {len(self.mails())} angekommen")
        return self.mails()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def code_of(mail):
    m = re.search(r"\n    (\d{6})\r?\n", mail.get("body") or "")
    return m.group(1) if m else ""


def ask(srv, email, ip="127.0.0.1"):
    return From(srv, ip).call("POST", "/api/portal/otp/request", {"email": email})


def verify(srv, email, code, ip="127.0.0.1"):
    c = From(srv, ip)
    status, body, r = c.send("POST", "/api/portal/otp/verify", {"email": email, "code": code})
    return status, body, r, c


def new_code(srv, peer, email=MAIL, ip="127.0.0.1"):
    n = len(peer.mails())
    status, body = ask(srv, email, ip)
    check((status, body) == (200, ASKED), f"Code anfordern: {status} {body}")
    return code_of(peer.wait(n + 1)[-1])


def login_flow(srv, peer, admin, chefin):
    # Asked from the client that will enter the code: a code is good only from there.
    for email in ("  CHEFIN@baeckerei.test ", "niemand@baeckerei.test", "ohne@kunde.test"):
        status, body = ask(srv, email)
        check((status, body) == (200, ASKED), f"Anfrage {email!r}: {status} {body}")
    mails = peer.wait(1)
    time.sleep(1)  # nothing else may follow
    mails = peer.mails()
    check(len(mails) == 1 and mails[0]["rcpt"] == [MAIL], f"Empfänger: {[m['rcpt'] for m in mails]}")
    mail = mails[0]
    check(mail.get("subject") == "Ihr Anmeldecode: Kundenportal", f"Betreff: {mail.get('subject')}")
    body = (mail.get("body") or "").replace("\r\n", "\n")
    want = re.compile(r"Hallo Clara Chefin,\n\nIhr Anmeldecode für das Kundenportal von Muster GmbH "
                      r"lautet:\n\n    \d{6}\n\nDer Code ist 10 Minuten gültig und kann nur einmal "
                      r"verwendet werden\.\nFalls Sie keine Anmeldung angefordert haben, ignorieren "
                      r"Sie diese Nachricht\.\n?")
    check(want.fullmatch(body), f"Text: {body!r}")
    code = code_of(mail)

    def code_records():
        status, box = admin.call("GET", "/api/outbox")
        recs = [r for r in (box if isinstance(box, list) else box.get("items", box.get("outbox", [])))
                if r.get("rule") == "portal-code"]
        return (status, recs) if recs else None

    # The code goes out on a thread of its own, which records it in the outbox only after the
    # delivery.
    status, recs = e2e.wait_for(code_records) or (None, [])
    check(len(recs) == 1 and "    ••••••\n" in recs[0].get("body", "") and code not in json.dumps(recs),
          f"Postausgang: {status} {recs}")

    status, body, r, c = verify(srv, MAIL, f"  {code} ")
    check((status, body) == (200, {"ok": True}), f"Bestätigen: {status} {body}")
    cookie = r.getheader("Set-Cookie") or ""
    check(re.fullmatch(r"sid=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Lax", cookie),
          f"Cookie: {cookie}")
    status, home = c.call("GET", "/api/portal/home")
    check(status == 200 and home["me"]["orgPortal"] is True, f"Startseite: {status} {home}")
    status, user = admin.call("GET", "/api/objects/" + chefin)
    hist = [h.get("what") for h in user.get("history", [])] if isinstance(user, dict) else []
    check("Anmeldung am Kundenportal per E-Mail-Code" in hist, f"Verlauf: {hist}")

    check(verify(srv, MAIL, code)[:2] == (401, BAD_CODE), "derselbe Code noch einmal")
    code = new_code(srv, peer)
    check(verify(srv, MAIL, code[:3] + " " + code[3:])[:2] == (401, BAD_CODE), "Leerzeichen im Code")
    wrong = "000000" if code != "000000" else "000001"
    for _ in range(5):
        verify(srv, MAIL, wrong)
    check(verify(srv, MAIL, code)[:2] == (401, BAD_CODE), "fünf falsche, dann der richtige")

    status, _, _ = admin.send("GET", "/api/portal/org/table/benutzer")
    check(status == 403, f"Passwortsitzung: {status}")
    check(admin.call("GET", "/api/portal/org/table/benutzer")[1] == NO_ORG, "403-Text")
    return c


def limits(srv, peer):
    # Requests: the 6th for one address from one client, the 21st from one client; another
    # client still asks for the same address.
    for i in range(5):
        ask(srv, "grenze@x.test", "127.0.0.10")
    check(ask(srv, "grenze@x.test", "127.0.0.10") == (429, TOO_MANY_REQUESTS), "6. Anfrage je Adresse")
    check(ask(srv, "grenze@x.test", "127.0.0.11")[0] == 200, "Anfrage von einem anderen Client")
    for i in range(20):
        ask(srv, f"a{i}@x.test", "127.0.0.20")
    check(ask(srv, "neu@x.test", "127.0.0.20") == (429, TOO_MANY_REQUESTS), "21. Anfrage je Client")

    # A stranger asks for codes and uses up the 30 failures of his client on a contact's
    # address and is refused the 31st …
    mailed = len(peer.mails())
    for i in range(5):
        check(ask(srv, IT_MAIL, "127.0.0.30")[0] == 200, f"fremde Anfrage {i}")
    peer.wait(mailed + 5)  # so that none of them is taken for hers below
    for i in range(30):
        check(verify(srv, IT_MAIL, "x", "127.0.0.30")[:2] == (401, BAD_CODE), f"Fehlversuch {i}")
    check(verify(srv, IT_MAIL, "x", "127.0.0.30")[:2] == (429, TOO_MANY_TRIES), "31. Fehlversuch")
    # … while the contact asks from her client, gets her code mailed and signs in with it:
    # strangers cannot lock her out of her portal. Her code is good only from her client.
    code = new_code(srv, peer, IT_MAIL, "127.0.0.40")
    check(verify(srv, IT_MAIL, code, "127.0.2.1")[:2] == (401, BAD_CODE), "Code von einem anderen Client")
    status, body, _, _ = verify(srv, IT_MAIL, code, "127.0.0.40")
    check((status, body) == (200, {"ok": True}), f"richtiger Code nach fremden Fehlversuchen: {status} {body}")
    check(verify(srv, IT_MAIL, "x", "127.0.0.30")[:2] == (429, TOO_MANY_TRIES),
          "der Fremde bleibt gesperrt")


def tables(srv, admin, portal, bakery, chefin):
    status, t = portal.call("GET", "/api/portal/org/table/benutzer")
    cols = ["Name", "Anmeldename (UPN)", "Aktiv", "Abteilung", "Position", "Lizenzen",
            "MFA registriert", "MFA-Methoden", "Letzte Anmeldung", "Gruppen", "Erstellt"]
    check(status == 200 and t.get("title") == "Benutzer" and t.get("columns") == cols
          and len(t.get("rows", [])) == 5 and t.get("ids", 0) is None and len(t) == 4,
          f"benutzer: {status} {t}")
    lic = portal.call("GET", "/api/portal/org/table/lizenzen")[1]["rows"]
    check(any(r[0] == "Microsoft 365 Business Premium" and r[2:] == ["3", "2", "1"] for r in lic),
          f"lizenzen: {lic}")
    mem = portal.call("GET", "/api/portal/org/table/gruppen-mitglieder")[1]["rows"]
    check(len([r for r in mem if r[0] == "Alle Mitarbeiter"]) == 5, f"gruppen-mitglieder: {mem}")

    items = []
    pc = admin.create("WindowsComputer", {"displayName": "PC Theke", "org": bakery})["id"]
    start = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    for cls, title, extra in (("Incident", "Drucker", {"classification": "cls.print"}),
                              ("Incident", "Mail", {"classification": "cls.print"}),
                              ("ChangeRequest", "Firewall",
                               {"affectedItems": [pc], "scheduledStart": start})):
        items.append(admin.create(cls, dict({"title": title, "org": bakery, "affectedUser": chefin},
                                            **extra))["id"])
        time.sleep(1.1)  # creation times a whole second apart
    status, t = portal.call("GET", "/api/portal/org/table/tickets")
    check(status == 200 and t["ids"] == items[::-1] and len(t["rows"]) == 3
          and [r[2] for r in t["rows"]] == ["Firewall", "Mail", "Drucker"], f"tickets: {t}")
    for path in ("/api/portal/org/table/Tickets", "/api/portal/org/table/Tickets?format=csv"):
        status, body = portal.call("GET", path)
        check((status, body) == (404, {"error": "Unbekannte Liste"}), f"{path}: {status} {body}")

    for comment in ({"text": 'Teil 1; "zitiert"\nZeile 2'}, {"text": "geheim", "private": True,
                                                             "minutes": 30},
                    {"text": '=HYPERLINK("x")'}):
        status, body = admin.call("PATCH", "/api/objects/" + items[0], {"props": {}, "comment": comment})
        check(status == 200, f"Kommentar: {status} {body}")
    status, raw, r = portal.raw("GET", "/api/portal/org/table/ticket-protokoll?format=csv")
    check(status == 200 and r.getheader("Content-Type") == "text/csv; charset=utf-8", f"CSV: {status}")
    check('filename="ticket-protokoll.csv"' in (r.getheader("Content-Disposition") or ""),
          f"Dateiname: {r.getheader('Content-Disposition')}")
    check(raw.startswith(b"\xef\xbb\xbfTicket;Zeitpunkt;Von;Art;Minuten;Eintrag\r\n"), f"Kopf: {raw[:60]}")
    check(raw.endswith(b"\r\n") and raw.count(b"\n") == raw.count(b"\r\n") + 1,
          f"Zeilenenden: {raw!r}")  # one LF lies inside a quoted cell
    rows = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline=""), delimiter=";"))
    texts = [row[5] for row in rows[1:]]
    check('Teil 1; "zitiert"\nZeile 2' in texts, f"Zelle mit ; \" und Zeilenumbruch: {texts}")
    check(["30", "Interne Tätigkeit"] in [row[4:6] for row in rows[1:]], f"interne Zeit: {rows}")
    check("'=HYPERLINK(\"x\")" in texts, f"Formelschutz: {texts}")
    return items


def overview(admin, portal, bakery, items):
    admin.call("POST", f"/api/objects/{items[0]}/task", {"task": "setStatus", "args": {"status": "Resolved"}})
    status, o = portal.call("GET", "/api/portal/org/overview")
    check(status == 200, f"Übersicht: {status} {o}")
    keys = [k["Key"] for k in o.get("kinds", [])]
    check(len(keys) == 30 and sorted(o.get("counts", {})) == sorted(keys)
          and o["counts"]["benutzer"] == 5 and o["counts"]["tickets"] == 3
          and o["counts"]["netzwerk"] == 0, f"counts: {o.get('counts')}")
    docs = o.get("documents", [])
    check(len(docs) == 62 and all("status" in d for d in docs), f"documents: {len(docs)}")
    check(o.get("openTickets") == 3 and o.get("org") == "Bäckerei Test", f"openTickets: {o.get('openTickets')}")
    check(o.get("minutes") == 30 and o.get("monthMinutes") == 30, f"Minuten: {o.get('minutes')}")


def wrapper_mends(admin, portal, chefin, bakery):
    path = "/api/portal/org/table/benutzer"
    status, _ = admin.call("PATCH", "/api/objects/" + chefin, {"props": {"portalAudit": False}})
    check(status == 200, f"Flag aus: {status}")
    status, body = portal.call("GET", path)
    check((status, body) == (401, {"error": "Nicht angemeldet"}), f"ohne Flag: {status} {body}")
    admin.call("PATCH", "/api/objects/" + chefin, {"props": {"portalAudit": True}})
    check(portal.call("GET", path)[0] == 200, "Flag wieder an")
    status, body = admin.call("POST", f"/api/objects/{bakery}/task", {"task": "delete"})
    check(status == 200, f"Kunde löschen: {status} {body}")
    status, body = portal.call("GET", "/api/portal/org/overview")
    check((status, body) == (403, NO_ORG), f"Kunde gelöscht: {status} {body}")


def main():
    tmp = e2e.temp_dir("pelkar-orgportal-")
    peer = Peer(tmp)
    srv = e2e.server_in(PELKAR, tmp, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {
            # The tenant is simulated; the mail goes by SMTP, not through the home tenant.
            "m365Mode": "sim", "mailHomeTenant": "", "smtpHost": "127.0.0.1", "smtpPort": peer.port,
            "smtpFrom": "Pelkar <portal@pelkar.test>"})
        check(status == 200, f"Einstellungen: {status} {body}")
        bakery = admin.create("Organisation", {"displayName": "Bäckerei Test"})["id"]
        status, body = admin.call("POST", f"/api/m365/{bakery}/connect", {"tenantId": BAKERY})
        check(status == 200, f"Verbinden: {status} {body}")
        deadline = time.time() + 120
        while time.time() < deadline:
            p = admin.call("GET", "/api/objects/" + bakery)[1].get("p", {})
            if p.get("m365LastSync"):
                break
            time.sleep(0.2)
        check(bool(p.get("m365LastSync")), "kein Abgleich")
        chefin = admin.create("User", {"displayName": "Clara Chefin", "email": MAIL,
                                       "portalAudit": True, "org": bakery})["id"]
        admin.create("User", {"displayName": "Otto Ohne", "email": "ohne@kunde.test",
                              "portalAudit": True})
        admin.create("User", {"displayName": "Ida IT", "email": IT_MAIL, "portalAudit": True,
                              "org": bakery})

        portal = login_flow(srv, peer, admin, chefin)
        items = tables(srv, admin, portal, bakery, chefin)
        overview(admin, portal, bakery, items)
        wrapper_mends(admin, portal, chefin, bakery)
        limits(srv, peer)
    finally:
        srv.stop()
        peer.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
