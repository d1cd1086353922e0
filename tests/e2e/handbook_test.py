#!/usr/bin/env python3
"""The customer IT handbook through the running server, for the law firm after a sync with the
built-in simulator, with one approved document and two saved access reviews: the console's
download read with qpdf, pdfinfo and pdftotext (page count against the cover, page labels,
bookmarks against the printed contents, dividers and footers, every link against the page its
line prints, the parts of every chapter), the refusals with their security-log entries, and
the organisation portal's download.

Usage: handbook_test.py PATH-TO-PELKAR
"""
import datetime
import json
import os
import re
import subprocess
import sys
import zoneinfo

import e2e_support as e2e
from e2e_support import check
import evidence_test as ev
import org_portal_test as op

PELKAR = sys.argv[1]
ORG = "Kanzlei Berg"
FRAMEWORKS = ["ISO/IEC 27001:2022", "NIS2", "BSI IT-Grundschutz", "DSGVO – TOMs (Art. 32)",
              "DSGVO", "CIS Controls v8", "NIST CSF 2.0"]
PAGE_H = 841.89


def today():
    return datetime.datetime.now(zoneinfo.ZoneInfo("Europe/Berlin")).date()


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def page_text(path, page, layout=True):
    opts = ["-layout"] if layout else []
    return run("pdftotext", "-enc", "UTF-8", *opts, "-f", str(page), "-l", str(page), path,
               "-").stdout


def words_of(path, page):
    """(xMin, yMin, xMax, yMax, word) of every word of a page, top-left origin."""
    html = run("pdftotext", "-enc", "UTF-8", "-bbox", "-f", str(page), "-l", str(page), path,
               "-").stdout
    out = []
    for m in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" '
                         r'yMax="([\d.]+)">([^<]*)</word>', html):
        out.append((float(m[1]), float(m[2]), float(m[3]), float(m[4]), m[5]))
    return out


def entries(text):
    """(title, printed page number) of the contents lines of a page (-layout text), in order."""
    found = []
    for line in text.splitlines():
        m = re.match(r"^\s*(\S.*?\S)\s{2,}(\d+)\s*$", line)
        if m:
            found.append((m[1], int(m[2])))
    return found


def shows(shown, title):
    return shown == title or (shown.endswith("…") and title.startswith(shown[:-1]))


class Lines:
    """Contents lines read in order: each title is matched by the next line that shows it, so
    two parts of the same title (two reviews of one day) each find their own line."""

    def __init__(self, found):
        self.found, self.at = found, 0

    def page_of(self, title):
        for i in range(self.at, len(self.found)):
            if shows(self.found[i][0], title):
                self.at = i + 1
                return self.found[i][1]
        return None


def qpdf_objects(path):
    q = json.loads(run("qpdf", "--json", "--json-key=qpdf", path).stdout)
    objs = {}
    for part in q["qpdf"][1:]:
        for k, v in part.items():
            if k.startswith("obj:"):
                objs[k[4:]] = v.get("value", v)
    return objs


def check_links(path, pages_from1):
    objs = qpdf_objects(path)
    page_pos = {ref: i + 1 for i, ref in enumerate(pages_from1)}
    links = 0
    for pos, ref in enumerate(pages_from1, 1):
        annots = objs.get(ref, {}).get("/Annots") or []
        if not annots:
            continue
        words = words_of(path, pos)
        for a in annots:
            link = objs[a]
            x1, y1, x2, y2 = link["/Rect"]
            target = page_pos.get(link["/Dest"][0])
            inside = [w for w in words
                      if PAGE_H - w[3] >= y1 - 1 and PAGE_H - w[1] <= y2 + 1 and w[0] >= x1 - 1]
            label = max(inside, key=lambda w: w[2])[4] if inside else ""
            check(label == str(target), f"Verweis auf Seite {pos} bei y {y1}: {label} statt {target}")
            links += 1
    return links


def handbook(tmp, admin, org):
    path = os.path.join(tmp, "handbuch.pdf")
    status, _ = ev_curl(admin, f"/api/orghandbook/{org}", path)
    check(status == 200, f"Handbuch: {status}")
    q = run("qpdf", "--check", path)
    check(q.returncode == 0, f"qpdf: {q.stdout} {q.stderr}")
    pages = int(re.search(r"Pages:\s+(\d+)", run("pdfinfo", path).stdout)[1])
    cover = page_text(path, 1, layout=False)
    m = re.search(r"(\d+) Seiten in 8 Kapiteln, mit Inhaltsverzeichnis und Lesezeichen", cover)
    check(m and int(m[1]) == pages, f"Umfang: {m and m[1]} gegen {pages} Seiten")
    check("Seite 1 von" not in cover, "Deckblatt ohne Seitenzahl")
    check(f"Seite 2 von {pages}" in page_text(path, 2), "Seite 2")

    outline = json.loads(run("qpdf", "--json", "--json-key=outlines", path).stdout)["outlines"]
    refs = [p["object"] for p in
            json.loads(run("qpdf", "--json", "--json-key=pages", path).stdout)["pages"]]
    check(outline[0]["title"] == "Inhaltsverzeichnis" and outline[0]["destpageposfrom1"] == 2,
          f"Inhaltsverzeichnis: {outline[0]}")
    chapters = outline[1:]
    check(len(chapters) == 8 and chapters[0]["title"] == "1 Überblick und Audit-Status"
          and chapters[-1]["title"] == "8 Anhang" and all(not c["open"] for c in chapters),
          f"Kapitel: {[(c['title'], c['open']) for c in chapters]}")

    first_chapter = chapters[0]["destpageposfrom1"]
    found = []
    for p in range(2, first_chapter):
        found += entries(page_text(path, p))
    toc = Lines(found)
    for c in chapters:
        start = c["destpageposfrom1"]
        end = c["kids"][0]["destpageposfrom1"] if c["kids"] else start + 1
        found = []
        for p in range(start, end):
            found += entries(page_text(path, p))
        divider = Lines(found)
        for kid in c["kids"]:
            title, page = kid["title"], kid["destpageposfrom1"]
            in_toc, in_divider = toc.page_of(title), divider.page_of(title)
            check(in_toc == page, f"Inhalt {title}: {in_toc} / {page}")
            check(in_divider == page, f"Trenner {title}: {in_divider} / {page}")
            foot = [ln.strip() for ln in page_text(path, page).splitlines() if ln.strip()][-1]
            shown = re.split(r"\s{2,}", foot)[0]
            check(shown.startswith(ORG + " · ") and (
                shown[len(ORG) + 3:] == title or (shown.endswith("…") and
                                                  title.startswith(shown[len(ORG) + 3:-1]))),
                  f"Fuß Seite {page}: {shown!r} für {title!r}")
    links = check_links(path, refs)
    check(links > 40, f"nur {links} Verweise")

    kids = [[k["title"] for k in c["kids"]] for c in chapters]
    year, month = today().year, today().month
    check(kids[0] == ["Audit-Übersicht ISO/IEC 27001 und Nachweismatrix",
                      f"Kundenbericht {year}-Q{(month - 1) // 3 + 1}"], f"Kapitel 1: {kids[0]}")
    check(kids[1][0] == "Sicherheitsnachweis: alle Einstellungen der Sicherheits-Baseline"
          and kids[1][1:] == [f"Compliance-Nachweis {f}" for f in FRAMEWORKS], f"Kapitel 2: {kids[1]}")
    check(len(kids[2]) + len(kids[3]) + len(kids[4]) == 29 and kids[2][0] == "Benutzer",
          f"Kapitel 3–5: {kids[2:5]}")
    check(len(kids[5]) == 12, f"Kapitel 6: {kids[5]}")
    approved = [k for k in kids[6] if k.endswith(" (freigegeben)")]
    check(kids[6][0] == "Leitfaden zu allen Audit-Dokumenten"
          and approved == ["Auftragsverarbeitungsvertrag (AVV) (freigegeben)"]
          and all(k.endswith(" (Entwurf)") for k in kids[6][1:] if k not in approved),
          f"Kapitel 7: {kids[6][:5]}")
    c7 = chapters[6]["kids"]
    at = [i for i, k in enumerate(c7) if k["title"] in approved]
    if at:
        first = c7[at[0]]["destpageposfrom1"]
        last = c7[at[0] + 1]["destpageposfrom1"] if at[0] + 1 < len(c7) else chapters[7]["destpageposfrom1"]
        text = "".join(page_text(path, p, layout=False) for p in range(first, last))
        check("Freigabestatus" in text and "avv-unterschrieben.pdf" in text, "Freigabestatus")
    check(len(kids[7]) == 3 and all(k.startswith("Zugriffsrechte-Prüfung vom ") for k in kids[7][:2])
          and kids[7][2] == "Übersicht aller Nachweise und Dateien", f"Kapitel 8: {kids[7]}")
    return pages


SRV = None


def ev_curl(client, target, into):
    out = subprocess.run(["curl", "-sS", "-o", into, "-w", "%{http_code} %header{content-disposition}",
                          "-H", "X-Requested-With: Pelkar", "-b", "sid=" + client.sid,
                          f"http://{SRV.addr}{target}"], capture_output=True, text=True, check=True)
    code, _, disposition = out.stdout.partition(" ")
    if code == "200":
        check(disposition == want_name(), f"Dateiname: {disposition}")
    return int(code), disposition


def want_name():
    return f'attachment; filename="IT-Dokumentation-Kanzlei-Berg-{today().isoformat()}.pdf"'


def export_details(admin):
    status, body = admin.call("GET", "/api/security/log")
    check(status == 200, f"Sicherheitsprotokoll: {status}")
    return [i["detail"] for i in body.get("items", []) if i.get("event") == "export"]


def main():
    global SRV
    tmp = e2e.temp_dir("pelkar-handbook-")
    peer = op.Peer(tmp)
    SRV = e2e.server_in(PELKAR, tmp, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(SRV)
        status, body = admin.call("PUT", "/api/settings", {
            "m365Mode": "sim", "mailHomeTenant": "", "smtpHost": "127.0.0.1",
            "smtpPort": peer.port, "smtpFrom": "Pelkar <portal@pelkar.test>"})
        check(status == 200, f"Einstellungen: {status} {body}")
        org = admin.create("Organisation", {"displayName": ORG})["id"]
        other = admin.create("Organisation", {"displayName": "Andere GmbH"})["id"]
        status, body = admin.call("POST", f"/api/m365/{org}/connect", {"tenantId": ev.LAW})
        check(status == 200, f"Verbinden: {status} {body}")
        status, body = admin.call("POST", f"/api/m365/{org}/sync")
        check(status in (200, 202), f"Abgleich: {status} {body}")
        ev.synced(admin, org)

        signed = os.path.join(tmp, "avv-unterschrieben.pdf")
        with open(signed, "wb") as f:
            f.write(b"%PDF-1.4\n%%EOF\n")
        out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                              "X-Requested-With: Pelkar", "-b", "sid=" + admin.sid, "-F",
                              f"file=@{signed}",
                              f"http://{SRV.addr}/api/auditdocs/avv/upload?org={org}&validMonths=12"],
                             capture_output=True, text=True)
        check(out.stdout == "200", f"Freigabe hochladen: {out.stdout} {out.stderr}")

        admin.create("User", {"displayName": "Clara Chefin", "email": ev.MAIL, "portalAudit": True,
                              "org": org})
        code = op.new_code(SRV, peer, ev.MAIL)
        status, body, _, portal = op.verify(SRV, ev.MAIL, code)
        check(status == 200, f"Portalanmeldung: {status} {body}")
        for _ in range(2):
            status, ans = portal.call("GET", "/api/portal/org/accessreview")
            rows = [{"id": u["id"], "keep": True, "note": ""} for u in ans.get("users") or []]
            status, ans = portal.call("POST", "/api/portal/org/accessreview", {"rows": rows})
            check(status == 200, f"Zugriffsrechte-Prüfung: {status} {ans}")

        handbook(tmp, admin, org)

        role = admin.create("UserRole", {"displayName": "Nur andere", "profile": "author",
                                         "orgs": [other]})["id"]
        admin.create("User", {"displayName": "Otto Other", "userName": "otto", "loginEnabled": True,
                              "roles": [role]}, password=e2e.PASSWORD)
        otto = e2e.login(SRV, "otto")
        status, body = otto.call("GET", f"/api/orghandbook/{org}")
        check((status, body) == (403, {"error": "Keine Berechtigung für diese Aktion"}),
              f"fremder Kunde: {status} {body}")
        check(f"Gesamtdokumentation (PDF): {ORG}" in export_details(admin), "Export im Protokoll")
        status, body = admin.call("GET", "/api/orghandbook/00000000000000000000")
        check((status, body) == (400, {"error": "Kunde nicht gefunden"}), f"kein Kunde: {status} {body}")

        own = os.path.join(tmp, "portal.pdf")
        status, _ = ev_curl(portal, "/api/portal/org/handbook.pdf", own)
        with open(own, "rb") as f:
            check(status == 200 and f.read(8) == b"%PDF-1.4", f"Portal: {status}")
        check(f"Kundenportal: Gesamtdokumentation: {ORG}" in export_details(admin),
              "Portal-Export im Protokoll")
    finally:
        SRV.stop()
        peer.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
