#!/usr/bin/env python3
"""The support mailbox over the network: `pelkar server` in mode "live" talks to a separately
started `pelkar m365-sim` through PELKAR_M365_ENDPOINT. A poll turns the secretary's mail into a
ticket, the console answers it with its attachment, and curl reads the sent mail back from the
simulated mailbox the way any Graph client would.

Usage: mail_live_test.py PATH-TO-PELKAR
"""
import base64
import json
import os
import subprocess
import sys
import urllib.parse

import e2e_support as e2e
from e2e_support import check, failures

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-mail-live-")
ENV = dict(os.environ, PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, "machine-key"),
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user-key"))
PROVIDER = "b0a0f0e0-1111-4222-8333-444455556666"
SUPPORT = "support@tolvi.example"
SECRETARY = "melanie@kanzlei-hartmann.example"
PASSWORD = "Lange-Wiese-2026"


def curl_json(url):
    """What curl reads from the simulator with a token of the provider's tenant."""
    out = subprocess.run(["curl", "-s", "-f", "-H", "Authorization: Bearer sim." + PROVIDER + ".x",
                          url], capture_output=True, check=True).stdout
    return json.loads(out)


def main():
    sim, sim_addr = e2e.start_sim(PELKAR, "--listen", "127.0.0.1:0", env=ENV)
    srv = None
    try:
        env = dict(ENV, PELKAR_M365_ENDPOINT="http://" + sim_addr + "/sim")
        srv = e2e.Server(PELKAR, os.path.join(TMP, "daten"), env, os.path.join(TMP, "server.log"))
        admin = e2e.Client(srv)
        status, body = admin.call("POST", "/api/setup", {
            "name": "Erika Muster", "userName": "erika", "password": PASSWORD})
        if status != 200:
            raise SystemExit(f"Einrichtung: {status} {body}")
        # The poll loop stays off, so that only the explicit poll below reads the mailbox.
        status, body = admin.call("PUT", "/api/settings", {
            "m365Mode": "live", "m365ClientId": "pelkar-test", "m365ClientSecret": "geheim",
            "mailPollMinutes": 0})
        check(status == 200, f"Einstellungen: {status} {body}")
        # The console cannot set "tenantDomain" (the tenant sync does); the customer's own
        # address names the same domain.
        admin.create("Organisation", {"displayName": "Kanzlei Hartmann & Partner",
                                      "email": "kanzlei@kanzlei-hartmann.example"})

        status, polled = admin.call("POST", "/api/mail/poll")
        check(status == 200 and polled == {"read": 1, "created": 1, "assigned": 0, "skipped": 2},
              f"Abruf über das Netz: {status} {polled}")
        status, inbox = admin.call("GET", "/api/mail/inbox")
        rows = [m for m in inbox["messages"] if m.get("id") == "AAMkAG1"] if status == 200 else []
        check(len(rows) == 1 and rows[0].get("ticket"), f"Posteingang: {status} {inbox}")
        if not rows or not rows[0].get("ticket"):
            return
        ticket = rows[0]["ticket"]
        status, inc = admin.call("GET", "/api/objects/" + ticket["id"])
        pdf = [a for a in inc.get("attachments") or [] if a.get("name") == "Fehlermeldung-Drucker.pdf"]
        check(status == 200 and len(pdf) == 1, f"Anhang am Ticket: {status} {inc}")
        if not pdf:
            return

        status, sent = admin.call("POST", "/api/mail/send", {
            "workItem": ticket["id"], "to": SECRETARY, "subject": "Ihr Drucker",
            "body": "Erledigt.", "attachments": [pdf[0]["id"]]})
        subject = "Ihr Drucker [" + ticket["displayId"] + "]"
        check(status == 200 and sent == {"ok": True, "subject": subject,
                                          "attachments": ["Fehlermeldung-Drucker.pdf"]},
              f"Senden: {status} {sent}")

        base = ("http://" + sim_addr + "/sim/graph.microsoft.com/v1.0/users/" +
                urllib.parse.quote(SUPPORT, safe="") + "/")
        items = curl_json(base + "mailFolders/SentItems/messages")["value"]
        mine = [m for m in items if m.get("subject") == subject]
        check(len(mine) == 1, f"Gesendete Elemente: {[m.get('subject') for m in items]}")
        if not mine:
            return
        content = mine[0]["body"]["content"]
        check("Erledigt.\n\n--\nErika Muster" in content, f"Text mit Signatur: {content!r}")
        check([r["emailAddress"]["address"] for r in mine[0]["toRecipients"]] == [SECRETARY],
              f"Empfänger: {mine[0]['toRecipients']}")
        atts = curl_json(base + "messages/" + urllib.parse.quote(mine[0]["id"], safe="") +
                         "/attachments")["value"]
        check([a["name"] for a in atts] == ["Fehlermeldung-Drucker.pdf"], f"Anhänge: {atts}")
        if atts:
            raw = base64.b64decode(atts[0]["contentBytes"])
            check(len(raw) == 45 and raw.startswith(b"%PDF-1.4"), f"Anhang: {raw!r}")
    finally:
        if srv:
            srv.stop()
        sim.kill()
        sim.wait()


if __name__ == "__main__":
    main()
    if failures:
        with open(os.path.join(TMP, "server.log"), encoding="utf-8") as f:
            print(f.read()[-4000:], file=sys.stderr)
        sys.exit(1)
    print("ok")
