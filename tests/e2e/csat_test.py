#!/usr/bin/env python3
"""The satisfaction survey against the binary: closing an incident through the task route
sends one survey mail to the aiosmtpd peer; curl then votes and comments on the public pages
the way a customer's mail program and browser would. The outbox keeps no working link, HEAD
casts no vote, a withdrawal in the portal asks nothing, and "csatMode" "off" stops surveys.

Usage: csat_test.py PATH-TO-PELKAR
"""
import json
import os
import re
import subprocess
import sys
import time

import e2e_support as e2e
from e2e_support import check, failures

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-csat-")
HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "support", "smtp_peer.py")
RECORD = os.path.join(TMP, "mails.jsonl")
LINK = re.compile(r"https://service\.example\.test/csat/([^/\s]+)/([0-9a-f]{24})\?s=(\d)")


def start_peer():
    certs = os.path.join(TMP, "certs")
    os.makedirs(certs)
    proc = subprocess.Popen(["/usr/bin/python3", PEER, "--record", RECORD, "--certs", certs],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    m = re.match(r"PORT (\d+)", line)
    if not m:
        proc.kill()
        raise SystemExit("SMTP-Gegenstelle startet nicht: " + line)
    return proc, int(m.group(1))


def mails(n=0, limit=120):
    """The survey mails so far (the notifier's own mails left out); waits until there are at
    least `n`."""
    deadline = time.time() + limit
    while True:
        out = []
        if os.path.exists(RECORD):
            with open(RECORD, encoding="utf-8") as f:
                out = [json.loads(line) for line in f if line.strip()]
        out = [m for m in out if m["subject"].endswith("Wie zufrieden waren Sie?")]
        if len(out) >= n or time.time() > deadline:
            return out
        time.sleep(0.1)


def curl(srv, method, path, data=None):
    """(status, content type, X-Frame-Options, body) as curl sees them."""
    args = ["curl", "-s", "-o", "-", "-D", os.path.join(TMP, "headers")]
    if method == "HEAD":
        args.append("-I")
    elif method != "GET":
        args += ["-X", method]
    if data is not None:
        body = os.path.join(TMP, "body")
        with open(body, "wb") as f:
            f.write(data)
        args += ["--data-binary", "@" + body, "-H", "Content-Type: application/x-www-form-urlencoded"]
    out = subprocess.run(args + ["http://" + srv.addr + path], capture_output=True, check=True).stdout
    with open(os.path.join(TMP, "headers"), encoding="latin-1") as f:
        head = f.read()
    status = int(head.split()[1])
    fields = {}
    for line in head.splitlines()[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    text = out.decode("utf-8", "replace") if method != "HEAD" else ""
    return status, fields.get("content-type", ""), fields.get("x-frame-options", ""), text


def obj(admin, oid):
    status, body = admin.call("GET", "/api/objects/" + oid)
    check(status == 200, f"Objekt {oid}: {status}")
    return body


def votes(o):
    return [h["what"] for h in o.get("history") or [] if h.get("what", "").startswith("Kunden")]


def main():
    peer, port = start_peer()
    srv = None
    try:
        srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin")
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {
            "smtpHost": "127.0.0.1", "smtpPort": port, "smtpFrom": "service@example.test",
            "portalUrl": "https://service.example.test/portal/"})
        check(status == 200, f"Einstellungen: {status} {body}")
        lena = admin.create("User", {"displayName": "Lena Kraus", "firstName": "Lena",
                                     "userName": "lena", "loginEnabled": True,
                                     "email": "lena@kunde.example"}, password=e2e.PASSWORD)["id"]

        numbers = {}

        def incident(title):
            inc = admin.create("Incident", {"title": title, "affectedUser": lena,
                                            "classification": "cls.print"})
            numbers[inc["id"]] = inc["displayId"]
            return inc["id"]

        def close(oid, **args):
            status, body = admin.call("POST", f"/api/objects/{oid}/task",
                                      {"task": "setStatus", "args": dict(status="Closed", **args)})
            check(status == 200, f"Schließen {oid}: {status} {body}")

        # The survey mail, once.
        first = incident("Drucker")
        close(first)
        got = mails(1)
        check(len(got) == 1 and got[0]["subject"] == f"[{numbers[first]}] Wie zufrieden waren Sie?",
              f"Umfrage-Mail: {[m.get('subject') for m in got]}")
        if not got:
            return
        body = got[0]["body"].replace("\r\n", "\n")
        lines = [line for line in body.split("\n") if LINK.search(line)]
        labels = ["sehr zufrieden", "zufrieden", "teils, teils", "unzufrieden", "sehr unzufrieden"]
        check([re.sub(r"https://\S+", "L", line) for line in lines] ==
              [f"  {5 - i} – {label}:  L" for i, label in enumerate(labels)], f"Zeilen: {lines}")
        found = [LINK.search(line).groups() for line in lines]
        check({f[0] for f in found} == {first} and [f[2] for f in found] == list("54321"),
              f"Links: {found}")
        token = found[0][1]
        check(obj(admin, first)["p"].get("csatSent"), "csatSent gesetzt")
        status, _ = admin.call("POST", f"/api/objects/{first}/task",
                               {"task": "setStatus", "args": {"status": "Open"}})
        check(status == 200, "wieder geöffnet")
        close(first)

        # Withdrawn in the portal, and surveys switched off: neither asks.
        portal = e2e.login(srv, "lena")
        withdrawn = incident("Zurückgezogen")
        status, view = portal.call("POST", f"/api/portal/requests/{withdrawn}/cancel")
        check(status == 200 and view.get("status") == "Closed", f"Rückzug: {status} {view}")
        check(not obj(admin, withdrawn)["p"].get("csatSent"), "Rückzug ohne Umfrage")
        admin.call("PUT", "/api/settings", {"csatMode": "off"})
        quiet = incident("Abgeschaltet")
        close(quiet)
        check(not obj(admin, quiet)["p"].get("csatSent"), "abgeschaltet ohne Umfrage")
        admin.call("PUT", "/api/settings", {"csatMode": "on"})
        last = incident("Letzter")
        close(last)
        got = mails(2)
        check([m["subject"] for m in got] == [f"[{numbers[first]}] Wie zufrieden waren Sie?",
                                              f"[{numbers[last]}] Wie zufrieden waren Sie?"],
              f"genau zwei Umfragen: {[m['subject'] for m in got]}")

        # The outbox shows the mail without its token.
        status, box = admin.call("GET", "/api/outbox")
        text = json.dumps(box, ensure_ascii=False)
        check(status == 200 and "••••••?s=5" in text and token not in text,
              f"Postausgang maskiert: {status} {text[:400]}")

        # Voting.
        base = f"/csat/{first}/{token}"
        status, ctype, frame, page = curl(srv, "GET", base + "?s=2")
        check(status == 200 and ctype == "text/html; charset=utf-8" and frame == "DENY",
              f"Abstimmung: {status} {ctype} {frame}")
        for want in ("Vielen Dank für Ihre Bewertung!", "★★☆☆☆", "Was können wir besser machen?",
                     numbers[first] + " Drucker", f'action="{base}"'):
            check(want in page, f"Seite enthält {want!r}")
        follow = [obj(admin, first)["p"].get("csatFollowUp")]
        curl(srv, "GET", base + "?s=2")
        follow.append(obj(admin, first)["p"].get("csatFollowUp"))
        status, _, _, page = curl(srv, "GET", base + "?s=5")
        follow.append(obj(admin, first)["p"].get("csatFollowUp"))
        check("Was hat Ihnen gefallen?" in page, "Platzhalter bei 5")
        check(follow == [True, True, False], f"csatFollowUp: {follow}")
        o = obj(admin, first)
        check(votes(o) == ["Kundenzufriedenheit: 2 von 5", "Kundenzufriedenheit: 5 von 5"],
              f"Historie: {votes(o)}")
        check({h["by"] for h in o["history"] if h.get("what", "").startswith("Kunden")} ==
              {"Kunde (Zufriedenheitsumfrage)"}, "von der Umfrage")
        # A link checker's HEAD sees the page and changes nothing.
        status, ctype, _, _ = curl(srv, "HEAD", base + "?s=1")
        o = obj(admin, first)
        check(status == 200 and ctype.startswith("text/html") and o["p"].get("csatScore") == 5 and
              len(votes(o)) == 2, f"HEAD ohne Stimme: {status} {o['p'].get('csatScore')}")

        wrong = "1" if token[-1] == "0" else "0"
        for bad in (token[:23], token + "0", token[:23] + wrong, "x" * 24):
            status, ctype, _, text = curl(srv, "GET", f"/csat/{first}/{bad}?s=3")
            check((status, ctype, text) == (404, "text/plain; charset=utf-8", "Link ungültig\n"),
                  f"Token {bad}: {status} {ctype} {text!r}")
        status, _, _, text = curl(srv, "GET", f"/csat/unbekannt/{token}?s=3")
        check(status == 404 and text == "Link ungültig\n", f"unbekannte id: {status}")
        for s in ("0", "6", "x", ""):
            status, ctype, _, text = curl(srv, "GET", f"{base}?s={s}")
            check((status, ctype, text) == (400, "text/plain; charset=utf-8", "Bewertung ungültig\n"),
                  f"s={s}: {status} {ctype} {text!r}")

        # Comments.
        status, ctype, _, page = curl(srv, "POST", base, b"comment=" + ("ä" * 2500).encode())
        o = obj(admin, first)
        check(status == 200 and "Ihre Rückmeldung ist bei uns angekommen." in page and
              o["p"].get("csatComment") == "ä" * 2000, f"Kommentar gekürzt: {status}")
        for data in (b"comment=" + b"x" * 20000, b"comment=+++%20%09"):
            status, _, _, page = curl(srv, "POST", base, data)
            after = obj(admin, first)
            check(status == 200 and "Danke!" in page and after["p"].get("csatComment") == "ä" * 2000
                  and len(after["history"]) == len(o["history"]), f"nichts gespeichert: {data[:20]}")
        status, _, _, text = curl(srv, "POST", f"/csat/{first}/{token[:23]}", b"comment=x")
        check(status == 404 and text == "Link ungültig\n", f"Kommentar mit falschem Token: {status}")

        # The console's statistics read the same rating.
        status, stats = admin.call("GET", "/api/csat")
        check(status == 200 and stats["sent"] == 2 and stats["rated"] == 1 and stats["avg"] == 5 and
              stats["recent"][0]["comment"] == "ä" * 2000, f"Statistik: {status} {stats}")
    finally:
        if srv:
            srv.stop()
        peer.kill()
        peer.wait()


if __name__ == "__main__":
    main()
    if failures:
        with open(os.path.join(TMP, "server.log"), encoding="utf-8") as f:
            print(f.read()[-4000:], file=sys.stderr)
        sys.exit(1)
    print("ok")
