#!/usr/bin/env python3
"""The security proof and the access review through the running server, for the law firm after
a sync with the built-in simulator: the overall proof's score against the baseline view, its
confirmation page, the refusals, the portal's node proof of the own customer alone, and one
confirmed access review with its service request and history entry.

Usage: evidence_test.py PATH-TO-PELKAR
"""
import os
import re
import sys
import time

import e2e_support as e2e
from e2e_support import check, collapse, filename, pdf_pages
import org_portal_test as op

PELKAR = sys.argv[1]
LAW = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"
MAIL = "clara@kanzlei.test"


def props(client, oid):
    status, body = client.call("GET", "/api/objects/" + oid)
    check(status == 200, f"Objekt {oid}: {status}")
    return body if isinstance(body, dict) else {}


def synced(client, oid, seconds=120):
    deadline = time.time() + seconds
    while time.time() < deadline:
        o = props(client, oid)
        p = o.get("p", o.get("props", {}))
        if p.get("baseline") and p.get("m365Connected") and p.get("posture"):
            return o
        time.sleep(0.2)
    check(False, f"kein Abgleich für {oid}")
    return {}


def security_proof(tmp, admin, portal, org, other):
    status, raw, r = admin.raw("GET", f"/api/secproof/pdf?org={org}")
    name = filename(r)
    check(status == 200 and re.fullmatch(r"Sicherheitsnachweis-Kanzlei-Berg-\d{4}-\d{2}-\d{2}\.pdf",
                                         name), f"Gesamtnachweis: {status} {name}")
    pages = pdf_pages(tmp, raw, "gesamt.pdf")
    status, view = admin.call("GET", f"/api/policies?org={org}")
    score = view.get("score", {}) if status == 200 else {}
    c = score.get("counts", {})
    line = (f"Sicherheitswert: {score.get('pct')} % · Einstellungen aktiv: {c.get('ok', 0)} · "
            f"teilweise: {c.get('partial', 0)} · nicht aktiv: {c.get('missing', 0)} · noch nicht "
            f"geprüft: {c.get('open', 0)} · Lizenz fehlt: {c.get('lic', 0)} · nicht zutreffend: "
            f"{c.get('na', 0)}")
    check(pages and line in pages[0], f"Wertzeile: {line} / {pages[0][:600] if pages else ''}")
    check(c.get("ok", 0) > 0, f"nach dem Abgleich aktiv: {c}")
    last = pages[-1] if pages else ""
    for s in ("Bestätigung", "Ort, Datum, Unterschrift IT-Dienstleister (Pelkar)",
              "Ort, Datum, Kenntnisnahme Kunde"):
        check(s in last, f"letzte Seite: {s}")

    for path, error in (("", "Bitte einen Kunden wählen"),
                        ("?req=nope", "Anforderung nicht gefunden"),
                        ("?org=keine-id", "Kunde nicht gefunden"),
                        ("?node=gibt-es-nicht", "Für diesen Bereich gibt es keinen Nachweis")):
        status, body = admin.call("GET", "/api/secproof/pdf" + path)
        check((status, body) == (404, {"error": error}), f"{path}: {status} {body}")

    status, raw, _ = admin.raw("GET", "/api/secproof/pdf?node=sec.identity")
    whole = " ".join(pdf_pages(tmp, raw, "knoten.pdf"))
    check(status == 200 and "Kanzlei Berg" in whole and "Bäckerei Nord" in whole
          and whole.index("Bäckerei Nord") < whole.index("Kanzlei Berg")
          and "Sicherheits-Baseline: " not in whole, f"Knoten ohne Kunde: {whole[:400]}")

    status, raw, r = portal.raw("GET", "/api/portal/org/secproof.pdf?node=sec.email")
    whole = " ".join(pdf_pages(tmp, raw, "portal.pdf"))
    check(status == 200 and "Kanzlei Berg" in whole and "Bäckerei Nord" not in whole
          and "Sicherheits-Baseline: E-Mail" in whole, f"Portal-Nachweis: {status} {whole[:300]}")


def access_review(admin, portal, org):
    status, ans = portal.call("GET", "/api/portal/org/accessreview")
    users = ans.get("users") or [] if status == 200 else []
    check(status == 200 and ans.get("history") is None and users
          and [u["name"] for u in users] == sorted(u["name"] for u in users),
          f"Liste: {status} {str(ans)[:300]}")
    if not users:
        return
    first = users[0]
    rows = [{"id": u["id"], "keep": u is not first, "note": " bitte entfernen " if u is first else ""}
            for u in users]
    status, ans = portal.call("POST", "/api/portal/org/accessreview", {"rows": rows})
    ticket = ans.get("ticket", "") if status == 200 else ""
    check(status == 200 and ans.get("ok") is True and ans.get("remove") == 1
          and re.fullmatch(r"SR\d+", ticket), f"Bestätigen: {status} {ans}")
    o = props(admin, org)
    hist = [h.get("what", h.get("What", "")) for h in o.get("history", o.get("h", [])) or []]
    want = (f"Zugriffsrechte-Prüfung im Kundenportal: {len(users)} Konten geprüft, 1 zu "
            f"entfernen/ändern ({ticket})")
    check(want in hist, f"Verlauf: {hist[-3:]}")
    status, ans = portal.call("GET", "/api/portal/org/accessreview")
    check(status == 200 and len(ans.get("history") or []) == 1
          and ans["history"][0]["ticket"] == ticket, f"Verlauf im Portal: {ans.get('history')}")
    status, ans = portal.call("POST", "/api/portal/org/accessreview", {"rows": []})
    check((status, ans) == (400, {"error": "ungültige Anfrage"}), f"leer: {status} {ans}")


def main():
    tmp = e2e.temp_dir("pelkar-evidence-")
    peer = op.Peer(tmp)
    srv = e2e.server_in(PELKAR, tmp, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        status, body = admin.call("PUT", "/api/settings", {
            "m365Mode": "sim", "companyName": "", "mailHomeTenant": "", "smtpHost": "127.0.0.1",
            "smtpPort": peer.port, "smtpFrom": "Pelkar <portal@pelkar.test>"})
        check(status == 200, f"Einstellungen: {status} {body}")
        org = admin.create("Organisation", {"displayName": "Kanzlei Berg"})["id"]
        other = admin.create("Organisation", {"displayName": "Bäckerei Nord"})["id"]
        for oid, tenant in ((org, LAW), (other, op.BAKERY)):
            status, body = admin.call("POST", f"/api/m365/{oid}/connect", {"tenantId": tenant})
            check(status == 200, f"Verbinden: {status} {body}")
            status, body = admin.call("POST", f"/api/m365/{oid}/sync")
            check(status in (200, 202), f"Abgleich: {status} {body}")
        synced(admin, org)
        synced(admin, other)
        admin.create("User", {"displayName": "Clara Chefin", "email": MAIL, "portalAudit": True,
                              "org": org})
        code = op.new_code(srv, peer, MAIL)
        status, body, _, portal = op.verify(srv, MAIL, code)
        check(status == 200, f"Portalanmeldung: {status} {body}")

        security_proof(tmp, admin, portal, org, other)
        access_review(admin, portal, org)
    finally:
        srv.stop()
        peer.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
