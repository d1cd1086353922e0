#!/usr/bin/env python3
"""The document templates through the running server, filled for a customer with users,
devices, licences, network devices, contracts and a remote-support policy: every template as
Markdown (the stored bytes with a byte-order mark, each placeholder filled, the own line ends),
as PDF (qpdf, pdftotext) and as Word file (unzip, xmllint, pandoc, LibreOffice); unknown names
and a customer the caller does not see.

Usage: vorlagen_test.py PATH-TO-PELKAR TEMPLATE-FOLDER
"""
import os
import re
import subprocess
import sys

import e2e_support as e2e
from e2e_support import check

PELKAR = sys.argv[1]
FOLDER = sys.argv[2]
TMP = e2e.temp_dir("pelkar-vorlagen-")
NAME = "Bäckerei Korn GmbH"
BOM = b"\xef\xbb\xbf"
DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"


def customer(admin):
    org = admin.create("Organisation", {
        "displayName": NAME, "address": "Hauptstraße 1\n12345 Musterstadt",
        "tenantDomain": "korn.example", "backupProvider": "Sicherung im Rechenzentrum",
        "rcPolicy": {"enabled": True, "allowControl": True, "requireMFA": True,
                     "contract": "Wartungsvertrag vom 01.02.2026", "unattended": True,
                     "unattendedBy": "Lena Wolf", "unattendedUntil": "31.12.2026"}})["id"]
    for props in (
            ("User", {"displayName": "Lena Wolf", "entraId": "e-1", "upn": "lena@korn.example",
                      "accountEnabled": True, "mfaRegistered": True, "jobTitle": "Geschäftsführerin",
                      "licenses": "Microsoft 365 Business Premium"}),
            ("User", {"displayName": "Tom Teig", "entraId": "e-2", "upn": "tom@korn.example",
                      "accountEnabled": True}),
            ("WindowsComputer", {"displayName": "PC-KASSE", "os": "Windows 11 Pro"}),
            ("WindowsComputer", {"displayName": "SRV-01", "os": "Windows Server 2022"}),
            ("MobileDevice", {"displayName": "iPhone Lena"}),
            ("License", {"displayName": "Microsoft 365 Business Premium", "skuPart": "SPB",
                         "total": 5, "assigned": 2}),
            ("NetworkSite", {"displayName": "Backstube", "location": "Musterstadt"}),
            ("NetworkDevice", {"displayName": "FW-01", "kind": "firewall", "vendor": "Netzwerk AG",
                               "model": "F 100", "ipAddress": "192.168.10.1", "site": "Backstube"}),
            ("ProviderContract", {"displayName": "Glasfaser", "kind": "internet", "provider": "Stadtnetz",
                                  "bandwidth": "250 Mbit/s", "supportPhone": "0800 123456"})):
        cls, p = props
        admin.create(cls, dict(p, org=org))
    return org


def filled_pattern(source):
    """The stored bytes with every placeholder as a wildcard of at least one character that
    holds no brace: the answer must be exactly the file, filled."""
    parts = re.split(rb"\{\{[A-Za-z]+\}\}", source)
    return re.compile(rb"(?:[^{}]+?)".join(re.escape(p) for p in parts), re.S)


def markdown(admin, name, source):
    status, body, r = admin.raw("GET", f"/api/vorlagen/{name}?org={ORG}&format=md")
    check(status == 200, f"{name} md: {status} {body[:200]}")
    check(r.getheader("Content-Type") == "text/markdown; charset=utf-8",
          f"{name} md: {r.getheader('Content-Type')}")
    check(r.getheader("Content-Disposition") == f'attachment; filename="{name}"',
          f"{name} md: {r.getheader('Content-Disposition')}")
    check(body.startswith(BOM), f"{name} md: kein Byte-Order-Mark")
    text = body[len(BOM):]
    check(filled_pattern(source).fullmatch(text) is not None, f"{name} md: nicht die Vorlage")
    check(b"{{" not in text and NAME.encode() in text, f"{name} md: nicht ausgefüllt")
    crlf = source.count(b"\r\n")
    check(text.count(b"\r\n") == (text.count(b"\n") if crlf else 0),
          f"{name} md: Zeilenenden nicht wie gespeichert")


def pdf(admin, name, title):
    stem = name[:-3]
    status, body, r = admin.raw("GET", f"/api/vorlagen/{name}?org={ORG}&format=pdf")
    check(status == 200 and r.getheader("Content-Type") == "application/pdf",
          f"{name} pdf: {status} {r.getheader('Content-Type')}")
    check(r.getheader("Content-Disposition") == f'attachment; filename="{stem}.pdf"',
          f"{name} pdf: {r.getheader('Content-Disposition')}")
    path = os.path.join(TMP, stem + ".pdf")
    with open(path, "wb") as f:
        f.write(body)
    qpdf = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    check(qpdf.returncode == 0, f"{name} pdf: qpdf {qpdf.stdout[-300:]} {qpdf.stderr}")
    text = " ".join(subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True,
                                   text=True).stdout.split())
    check(NAME in text and "{{" not in text, f"{name} pdf: Kunde fehlt oder Platzhalter übrig")
    return text


def word(admin, name, title):
    stem = name[:-3]
    status, body, r = admin.raw("GET", f"/api/vorlagen/{name}?org={ORG}")
    check(status == 200 and r.getheader("Content-Type") == DOCX,
          f"{name} docx: {status} {r.getheader('Content-Type')}")
    check(r.getheader("Content-Disposition") == f'attachment; filename="{stem}.docx"',
          f"{name} docx: {r.getheader('Content-Disposition')}")
    path = os.path.join(TMP, stem + ".docx")
    with open(path, "wb") as f:
        f.write(body)
    check(subprocess.run(["unzip", "-tq", path], capture_output=True).returncode == 0,
          f"{name} docx: unzip -t")
    xml = subprocess.run(["unzip", "-p", path, "word/document.xml"], capture_output=True).stdout
    lint = subprocess.run(["xmllint", "--noout", "-"], input=xml, capture_output=True)
    check(lint.returncode == 0, f"{name} docx: xmllint {lint.stderr[:300]}")
    plain = subprocess.run(["pandoc", "-s", "-f", "docx", "-t", "plain", path], capture_output=True,
                           text=True)
    check(plain.returncode == 0 and title in " ".join(plain.stdout.split()),
          f"{name} docx: pandoc zeigt den Titel nicht")
    return path


def libreoffice(paths):
    """LibreOffice opens every Word file: one headless run converts them all to PDF."""
    out = os.path.join(TMP, "lo")
    profile = "file://" + os.path.join(TMP, "lo-profile")
    run = subprocess.run(["soffice", f"-env:UserInstallation={profile}", "--headless",
                          "--convert-to", "pdf", "--outdir", out, *paths],
                         capture_output=True, text=True, timeout=600)
    check(run.returncode == 0, f"soffice: {run.stdout[-300:]} {run.stderr[-300:]}")
    for p in paths:
        converted = os.path.join(out, os.path.basename(p)[:-5] + ".pdf")
        check(os.path.exists(converted) and os.path.getsize(converted) > 0,
              f"LibreOffice öffnet {os.path.basename(p)} nicht")


def refusals(srv, admin, org):
    # "." and ".." as typed are resolved by the HTTP layer before any route; encoded, they
    # reach the route as names.
    for name in ("avv", "%2E", "%2E%2E", "gibt-es-nicht.md", "avv.md%2F"):
        status, body = admin.call("GET", f"/api/vorlagen/{name}?org={org}&format=md")
        check(status == 404 and body == {"error": "Vorlage nicht gefunden"},
              f"{name}: {status} {body}")
    # Only the last element names the template, whichever separator came before it.
    for name in ("ordner%2Favv.md", "ordner%5Cavv.md"):
        status, body, _ = admin.raw("GET", f"/api/vorlagen/{name}?org={org}&format=md")
        check(status == 200 and body.startswith(BOM + b"# Vertrag"), f"{name}: {status}")
    # Whoever does not see the customer gets the template without its data.
    other = admin.create("Organisation", {"displayName": "Andere GmbH"})["id"]
    role = admin.create("UserRole", {"displayName": "Technik Andere", "profile": "analyst",
                                     "orgs": [other]})["id"]
    admin.create("User", {"displayName": "Tina Technik", "userName": "tina", "loginEnabled": True,
                          "roles": [role]}, password=e2e.PASSWORD)
    tina = e2e.login(srv, "tina")
    status, body, _ = tina.raw("GET", f"/api/vorlagen/avv.md?org={org}&format=md")
    check(status == 200 and b"[Kunde]" in body and NAME.encode() not in body,
          f"fremder Kunde: {status} {body[:200]}")


def main():
    global ORG
    srv = e2e.server_in(PELKAR, TMP, TZ="Europe/Berlin")
    try:
        admin = e2e.set_up(srv)
        ORG = customer(admin)
        names = sorted(n for n in os.listdir(FOLDER) if n.endswith(".md"))
        check(names, "keine Vorlagen")
        docs = []
        for name in names:
            with open(os.path.join(FOLDER, name), "rb") as f:
                source = f.read()
            title = source.split(b"\n", 1)[0].decode().rstrip("\r")[2:]
            markdown(admin, name, source)
            text = pdf(admin, name, title)
            check(" ".join(title.split()[:3]) in text, f"{name} pdf: Titel fehlt")
            docs.append(word(admin, name, title))
        libreoffice(docs)
        if "avv.md" in names:
            text = pdf(admin, "avv.md", "")
            check("Vertrag über die Auftragsverarbeitung (Art. 28 DSGVO)" in text,
                  "avv pdf: Titel fehlt")
        refusals(srv, admin, ORG)
    finally:
        srv.stop()
    e2e.finish()


if __name__ == "__main__":
    main()
