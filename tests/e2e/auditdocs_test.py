#!/usr/bin/env python3
"""The audit documents against the running server: uploads with curl, the status list with
its validity, the refusals, and the readiness report that sees an approved document.

Usage: auditdocs_test.py PATH-TO-PELKAR
"""
import datetime
import os
import subprocess
import sys
import zoneinfo

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-auditdocs-")
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")


def curl(srv, client, path, *args, into="-"):
    """curl against the server as `client`, the answer into the file `into` (else returned);
    (status, the answer as JSON where it is JSON)."""
    out = subprocess.run(["curl", "-sS", "-o", into, "-w", "\n%{http_code}",
                          "-H", "X-Requested-With: Pelkar", "-b", "sid=" + client.sid, *args,
                          f"http://{srv.addr}{path}"], capture_output=True, check=True)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code), e2e.parse(body)


def upload(srv, client, key, query, form):
    return curl(srv, client, f"/api/auditdocs/{key}/upload{query}", "-F", form)


def sha256(path):
    return subprocess.run(["sha256sum", path], capture_output=True, check=True,
                          text=True).stdout.split()[0]


def statuses(client, org=""):
    status, answer = client.call("GET", "/api/auditdocs" + (f"?org={org}" if org else ""))
    check(status == 200, f"Liste: {status} {answer}")
    return answer


def months_on(local, months):
    """`local` moved by whole calendar months, a day the month lacks rolling on."""
    total = local.year * 12 + local.month - 1 + months
    first = local.replace(year=total // 12, month=total % 12 + 1, day=1)
    return first + datetime.timedelta(days=local.day - 1)


def readiness_item(report, check_id):
    for group in report["groups"] or []:
        for item in group["items"]:
            if item["id"] == check_id:
                return group["key"], item
    return None, None


def main():
    srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        org_a = admin.create("Organisation", {"displayName": "Kunde A"})["id"]
        org_b = admin.create("Organisation", {"displayName": "Kunde B"})["id"]
        org_c = admin.create("Organisation", {"displayName": "Kunde C"})["id"]
        role_a = admin.create("UserRole", {"displayName": "Autoren A", "profile": "author",
                                           "orgs": [org_a]})["id"]
        role_none = admin.create("UserRole", {"displayName": "Autoren ohne Kunden",
                                              "profile": "author"})["id"]
        for name, user, roles in (("Anja Autor", "anja", [role_a]), ("Nina Niemand", "nina", [role_none]),
                                  ("Lea Lesen", "lea", ["role.readonly"])):
            admin.create("User", {"displayName": name, "userName": user, "loginEnabled": True,
                                  "roles": roles}, password=e2e.PASSWORD)
        anja, nina, lea = (e2e.login(srv, u) for u in ("anja", "nina", "lea"))

        pdf = os.path.join(TMP, "x.pdf")
        with open(pdf, "wb") as f:
            f.write(b"%PDF-1.4\n" + os.urandom(64 << 10) + b"\n%%EOF\n")

        # Upload, list, download.
        before = datetime.datetime.now(BERLIN).replace(microsecond=0)
        status, answer = upload(srv, admin, "avv", f"?org={org_a}&validMonths=12", f"file=@{pdf}")
        after = datetime.datetime.now(BERLIN)
        check(status == 200 and answer.get("ok") is True and answer.get("object")
              and answer.get("attachment"), f"Hochladen: {status} {answer}")
        obj, aid = answer["object"], answer["attachment"]
        customers = statuses(admin, org_a)["customers"]
        check([c["id"] for c in customers] == [org_a], f"Filter org: {customers}")
        avv = customers[0]["status"]["avv"]
        check((avv["status"], avv["fileName"], avv["object"], avv["attachment"]) ==
              ("ok", "x.pdf", obj, aid), f"Status avv: {avv}")
        until = datetime.datetime.fromisoformat(avv["validUntil"].replace("Z", "+00:00"))
        check(avv["validUntil"].endswith("Z") and
              months_on(before, 12) <= until.astimezone(BERLIN) <= months_on(after, 12),
              f"gültig bis zwölf Monate nach {before}: {avv['validUntil']}")

        got = os.path.join(TMP, "zurueck.pdf")
        status, _ = curl(srv, admin, f"/api/objects/{obj}/attachments/{aid}", into=got)
        check(status == 200 and sha256(got) == sha256(pdf), "heruntergeladen wie hochgeladen")
        with open(os.path.join(TMP, "daten", "anhaenge", obj, aid), "rb") as f:
            stored = f.read()
        with open(pdf, "rb") as f:
            content = f.read()
        check(content[100:164] not in stored, "Datei liegt verschlüsselt")

        status, answer = upload(srv, admin, "avv", f"?org={org_a}",
                                f"file=@{pdf};filename=C:\\Scan\\Vertrag.pdf")
        avv = statuses(admin, org_a)["customers"][0]["status"]["avv"]
        check(status == 200 and avv["fileName"] == "Vertrag.pdf" and avv["object"] == obj,
              f"Windows-Pfad: {status} {avv}")

        status, _ = upload(srv, admin, "toms", "", f"file=@{pdf}")
        tom_status = {c["name"]: c["status"]["toms"]["status"] for c in statuses(admin)["customers"]}
        check(status == 200 and tom_status == {"Kunde A": "ok", "Kunde B": "ok", "Kunde C": "ok"},
              f"toms für alle: {status} {tom_status}")

        # Refusals.
        big = os.path.join(TMP, "gross.pdf")
        with open(big, "wb") as f:
            f.truncate(31 << 20)
        refusals = [
            ("inventar", admin, f"?org={org_a}", f"file=@{pdf}", 400, "Unbekanntes Dokument"),
            ("avv", admin, f"?org={org_a}", f"file=@{big}", 400, "Datei zu groß (max. 30 MB)"),
            ("avv", admin, f"?org={org_a}", f"anhang=@{pdf}", 400, "Keine Datei"),
            ("avv", anja, f"?org={org_b}", f"file=@{pdf}", 400, "Kunde nicht gefunden"),
            ("avv", admin, "?org=00000000000000000000", f"file=@{pdf}", 400, "Kunde nicht gefunden"),
            ("avv", lea, f"?org={org_a}", f"file=@{pdf}", 403, "Keine Berechtigung für diese Aktion"),
        ]
        for key, client, query, form, want_status, want_error in refusals:
            status, answer = upload(srv, client, key, query, form)
            check((status, answer) == (want_status, {"error": want_error}),
                  f"{key} {query} {form.split('=')[0]}: {status} {answer}")
        status, answer = upload(srv, anja, "avv", f"?org={org_a}", f"file=@{pdf}")
        check(status == 200, f"Autorin für ihren Kunden: {status} {answer}")

        # The whole list.
        answer = statuses(admin)
        check(len(answer["docs"]) == 62 and answer["docs"][0]["key"] == "avv", "62 Dokumente")
        for c in answer["customers"]:
            states = [s["status"] for s in c["status"].values()]
            check(len(c["status"]) == 62 and states.count("auto") == 4,
                  f"{c['name']}: {len(c['status'])} Schlüssel, {states.count('auto')} auto")
        check([c["name"] for c in statuses(anja)["customers"]] == ["Kunde A"], "Autorin sieht A")
        answer = statuses(nina)
        check(answer["customers"] is None and len(answer["docs"]) == 62,
              f"ohne Kunden: {answer['customers']}")

        # The readiness report sees the approved risk analysis.
        status, report = admin.call("GET", f"/api/policies/readiness?org={org_c}")
        group, item = readiness_item(report, "risk-assessment")
        check(status == 200 and group == "docs" and item["action"] ==
              "Freigeben im Kundenportal (Dokumente): Risikoanalyse und Behandlungsplan",
              f"Bereitschaft vorher: {status} {group} {item}")
        status, _ = upload(srv, admin, "risiko", f"?org={org_c}", f"file=@{pdf}")
        check(status == 200, f"risiko: {status}")
        _, later = admin.call("GET", f"/api/policies/readiness?org={org_c}")
        group, item = readiness_item(later, "risk-assessment")
        check(item is None and later["green"] == report["green"] + 1,
              f"Bereitschaft nachher: {group} {item}, grün {report['green']} → {later['green']}")
    finally:
        srv.stop()


main()
e2e.finish()
