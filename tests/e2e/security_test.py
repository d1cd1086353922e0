#!/usr/bin/env python3
"""The administrator's security pages against the running server: the security log's
month view, search, CSV download and chain check, the installation checks, and the
recovery code that the offline key command then takes, and the security report.

Usage: security_test.py PATH-TO-PELKAR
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
import urllib.parse

import e2e_support as e2e
from e2e_support import check, failures

PELKAR = sys.argv[1]
TMP = e2e.temp_dir("pelkar-security-")
DATA = os.path.join(TMP, "daten")
KEY = os.path.join(TMP, "machine-key")
ENV = dict(os.environ, TZ="Europe/Berlin", PELKAR_MACHINE_KEY_FILE=KEY,
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user-key"))
PASSWORD = "Lange-Wiese-2026"


class Server(e2e.Server):
    def __init__(self):
        super().__init__(PELKAR, DATA, ENV, os.path.join(TMP, "server.log"))


class Client(e2e.Client):
    def call(self, method, path, body=None):
        return self.send(method, path, body)


def month_now():
    return time.strftime("%Y-%m", time.localtime())


def view(c, query=""):
    status, body, _ = c.call("GET", "/api/security/log" + query)
    check(status == 200, f"Protokollansicht {query}: {status} {body}")
    return body


def main():
    os.environ["TZ"] = "Europe/Berlin"
    time.tzset()
    srv = Server()
    try:
        admin = Client(srv)
        status, _, _ = admin.call("POST", "/api/setup", {
            "name": "Erika Muster", "userName": "erika", "password": PASSWORD, "company": "Muster GmbH"})
        check(status == 200, "Einrichtung")
        # Before the first job pass (30 s after the start), which makes the day's backup once
        # the backup hour has passed.
        checks = {c["key"]: c for c in admin.call("GET", "/api/security/status")[1]["checks"]}
        target = os.path.join(TMP, "Sicherungen")
        check(checks["backup"]["state"] == "bad" and
              checks["backup"]["detail"] == "Noch keine Sicherung erstellt – Ziel: " + target,
              f"backup: {checks['backup']}")
        status, body, _ = admin.call("POST", "/api/objects", {
            "class": "User", "password": PASSWORD,
            "props": {"displayName": "Lea Lesen", "userName": "lea", "loginEnabled": True,
                      "roles": ["role.readonly"]}})
        check(status == 200, f"Benutzer lea: {status} {body}")
        lea = Client(srv)
        check(lea.call("POST", "/api/login", {"user": "lea", "password": PASSWORD})[0] == 200, "Anmeldung lea")
        evil = Client(srv)
        status, _, _ = evil.call("POST", "/api/login", {"user": '=HYPERLINK("x")', "password": "falsch-falsch"})
        check(status == 401, "Fehlanmeldung")

        # CSV: byte-order mark, header, CR LF, seven fields, local times, the guarded name.
        status, raw, r = admin.raw("GET", "/api/security/log.csv")
        check(status == 200, f"CSV: {status}")
        check(raw.startswith(b"\xef\xbb\xbfNr;Zeit;Benutzer;IP;Ereignis;Details;Erfolg\r\n"), f"CSV-Kopf: {raw[:60]!r}")
        check(raw.endswith(b"\r\n") and b"\n" not in raw.replace(b"\r\n", b""), "CSV: CR LF nach jeder Zeile")
        check(r.getheader("Content-Disposition") == f'attachment; filename="sicherheitsprotokoll-{month_now()}.csv"',
              f"CSV-Dateiname: {r.getheader('Content-Disposition')}")
        rows = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline=""), delimiter=";"))
        check(all(len(row) == 7 for row in rows), "CSV: sieben Felder je Zeile")
        fail = [row for row in rows if row[4] == "Anmeldung fehlgeschlagen"]
        check(len(fail) == 1 and fail[0][2] == "'=HYPERLINK(\"x\")", f"CSV: Formelschutz {fail}")
        if fail:
            check(re.fullmatch(r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d", fail[0][1]) is not None, f"CSV-Zeit {fail[0][1]}")
        check(b';"\'=HYPERLINK(""x"")";' in raw, "CSV: Benutzer stets in Anführungszeichen")

        # A non-administrator is refused, and nothing is recorded.
        before = len(view(admin, "?q=export")["items"])
        for method, path in (("GET", "/api/security/log"), ("GET", "/api/security/log.csv"),
                             ("POST", "/api/security/log/verify"), ("GET", "/api/security/status"),
                             ("POST", "/api/security/recovery"), ("GET", "/api/security/report.pdf")):
            status, body, _ = lea.call(method, path)
            check((status, body) == (403, {"error": "Nur für Administratoren"}), f"{path} als lea: {status} {body}")
        after = view(admin, "?q=export")["items"]
        # The view just before records itself; lea's attempts add nothing.
        check(len(after) == before + 1, f"Einträge nach lea: {before} → {len(after)}")
        check(after[0]["detail"] == "Sicherheitsprotokoll angesehen (" + month_now() + ")" and
              after[0]["event"] == "export" and after[0]["user"] == "Erika Muster", f"eigener Eintrag: {after[0]}")

        # A month with folder parts reads only the log folder's file of its last element.
        logdir = os.path.join(DATA, "protokoll")
        with open(os.path.join(logdir, "2026-01.log"), "w") as f:
            f.write("kein-gültiger-eintrag\n")
        with open(os.path.join(DATA, "2026-01.log"), "w") as f:
            f.write("anderswo\nanderswo\n")
        body = view(admin, "?month=" + urllib.parse.quote("../../2026-01"))
        check(body["month"] == "../../2026-01", f"month zurück: {body['month']}")
        check(body["items"] == [{"at": "", "event": "fehler", "label": "Zeile nicht entschlüsselbar", "ok": False}],
              f"nur 2026-01.log: {body['items']}")
        check(body["months"] == sorted(["2026-01", month_now()]), f"months: {body['months']}")

        items = view(admin, "?q=%20ANMELDUNG%20")["items"]
        events = {i["event"] for i in items}
        check({"login", "login.fail"} <= events, f"Suche anmeldung: {events}")
        check(all("anmeldung" in " ".join([i["user"], i["ip"], i["label"], i["detail"], i["event"]]).lower()
                  for i in items), "Suche: nur Treffer")
        check(all(list(i) == ["seq", "at", "user", "ip", "event", "label", "detail", "ok"] for i in items),
              "Schlüsselfolge der Einträge")
        status, _, _ = admin.call("PUT", "/api/settings", {"companyName": "Muster AG"})
        check(status == 200, "Einstellung gespeichert")
        items = view(admin, "?q=GE%C3%84NDERT")["items"]
        check({i["event"] for i in items} == {"settings.change", "user.change"} and
              items[0]["detail"] == "companyName", f"Suche GEÄNDERT: {items}")

        # The chain, then one changed character.
        os.remove(os.path.join(logdir, "2026-01.log"))
        status, body, _ = admin.call("POST", "/api/security/log/verify")
        check(status == 200 and body["ok"] is True and body["problem"] == "" and body["entries"] > 5,
              f"Prüfung: {body}")
        path = os.path.join(logdir, month_now() + ".log")
        with open(path) as f:
            lines = f.read().split("\n")
        k = 3
        line = lines[k - 1]
        lines[k - 1] = line[:10] + ("A" if line[10] != "A" else "B") + line[11:]
        with open(path, "w") as f:
            f.write("\n".join(lines))
        status, body, _ = admin.call("POST", "/api/security/log/verify")
        check(body["ok"] is False and
              body["problem"] == f"{month_now()}.log Zeile {k}: verändert oder nicht entschlüsselbar",
              f"Prüfung nach Änderung: {body}")

        # The installation checks of a fresh installation.
        status, st, _ = admin.call("GET", "/api/security/status")
        check(status == 200, f"Status: {status}")
        checks = {c["key"]: c for c in st["checks"]}
        check([c["key"] for c in st["checks"]][0] == "db" and st["checks"][-1]["key"] == "purge" and
              st["total"] == 23 and len(checks) == 23, "23 Prüfpunkte db … purge")
        check(st["ok"] == sum(c["state"] == "ok" for c in st["checks"]), "ok gezählt")
        check(st["keyProtection"] == "file" and st["dataDir"] == DATA, f"keyProtection {st['keyProtection']}")
        check(list(st) == ["checks", "ok", "total", "dataDir", "backupDir", "keyProtection", "tlsFingerprint",
                           "settings"], f"Schlüssel: {list(st)}")
        check(checks["tls"]["state"] == "ok" and checks["tls"]["detail"] ==
              f"nur lokal erreichbar ({srv.addr}) – keine Übertragung über das Netzwerk", f"tls: {checks['tls']}")
        check(checks["keyprot"]["state"] == "ok" and KEY in checks["keyprot"]["detail"], f"keyprot: {checks['keyprot']}")
        check(checks["log"]["state"] == "bad", "log nach der Änderung")
        check(checks["att"]["detail"] == "0 Dateien, davon 0 unverschlüsselt", f"att: {checks['att']}")
        check(checks["acl"]["action"] == "Rechte einschränken: chmod -R go-rwx " + DATA, f"acl: {checks['acl']}")
        acl_before = checks["acl"]["state"]

        status, body, _ = admin.call("POST", "/api/security/backup")
        check(status == 200, f"Sicherung: {status} {body}")
        os.chmod(DATA, 0o755)
        os.chmod(KEY, 0o644)
        os.makedirs(os.path.join(DATA, "anhaenge", "x"), exist_ok=True)
        with open(os.path.join(DATA, "anhaenge", "x", "kurz"), "wb") as f:
            f.write(b"12345")
        checks = {c["key"]: c for c in admin.call("GET", "/api/security/status")[1]["checks"]}
        check(checks["backup"]["state"] == "warn" and checks["backup"].get("action") ==
              "Sicherungsordner auf ein anderes Laufwerk/NAS legen (Einstellung „Sicherungsordner“)",
              f"backup danach: {checks['backup']}")
        check(checks["acl"]["state"] == "bad", f"acl 0755: {checks['acl']} (vorher {acl_before})")
        check(checks["keyprot"]["state"] == "bad" and
              checks["keyprot"].get("action") == "Rechte der Schlüsseldatei auf 0600 setzen", f"keyprot 0644: {checks['keyprot']}")
        check(checks["att"]["state"] == "warn" and checks["att"]["detail"] == "1 Datei, davon 1 unverschlüsselt",
              f"att: {checks['att']}")
        os.chmod(DATA, 0o700)
        os.chmod(KEY, 0o600)

        # Networks that admit everyone, however they are spelled.
        for nets in ("alle", "All", "0.0.0.0/0"):
            status, body, _ = admin.call("PUT", "/api/settings", {"allowedNetworks": nets})
            check(status == 200, f"allowedNetworks {nets}: {status} {body}")
            net = {c["key"]: c for c in admin.call("GET", "/api/security/status")[1]["checks"]}["net"]
            check(net["state"] == "bad", f"net bei {nets}: {net}")
        check(admin.call("PUT", "/api/settings", {"allowedNetworks": "privat"})[0] == 200, "privat")

        # The report states what the checks found, with the open action of the "warn" one.
        build = admin.call("GET", "/api/meta")[1]["build"]
        st = admin.call("GET", "/api/security/status")[1]
        for _ in range(2):
            status, raw, r = admin.raw("GET", "/api/security/report.pdf")
            check(status == 200 and r.getheader("Content-Type") == "application/pdf", f"Bericht: {status}")
            check(r.getheader("Content-Disposition") ==
                  f'attachment; filename="Sicherheitsbericht-Pelkar-{time.strftime("%Y-%m-%d")}.pdf"',
                  f"Berichtsname: {r.getheader('Content-Disposition')}")
        pdf = os.path.join(TMP, "bericht.pdf")
        with open(pdf, "wb") as f:
            f.write(raw)
        q = subprocess.run(["qpdf", "--check", pdf], capture_output=True, text=True)
        check(q.returncode == 0, f"qpdf --check: {q.stdout}{q.stderr}")
        def pdftotext(*flags):
            t = subprocess.run(["pdftotext", "-enc", "UTF-8", *flags, pdf, "-"], capture_output=True, text=True)
            return " ".join(t.stdout.split())
        text, rows = pdftotext(), pdftotext("-layout")
        att = {c["key"]: c for c in st["checks"]}["att"]
        for want in (f"{st['ok']} von 23 Prüfpunkten erfüllt.", f"Pelkar 2.3.0 ({build})", "eingeschränkt",
                     "Maßnahme: " + att["action"]):
            check(want in text, f"Bericht zeigt {want!r}")
        for want in ("Erstellt von Erika Muster", "Betreiber Muster AG"):
            check(want in rows, f"Bericht zeigt {want!r}")
        for unwanted in ("DPAPI", "NTFS", "BitLocker", "Pelkar.exe"):
            check(unwanted not in text, f"Bericht ohne {unwanted!r}")
        reports = [i for i in view(admin, "?q=sicherheitsbericht")["items"] if i["event"] == "export"]
        check([i["detail"] for i in reports] == ["Sicherheitsbericht (PDF) erstellt"] * 2, f"Berichte: {reports}")

        # Two recovery codes: only the second opens the recovery file afterwards.
        codes = []
        for _ in range(2):
            status, body, r = admin.call("POST", "/api/security/recovery")
            check(status == 200 and list(body) == ["code", "dataDir"] and body["dataDir"] == DATA,
                  f"Wiederherstellung: {status} {body}")
            check(r.getheader("Cache-Control") == "no-store", "no-store")
            codes.append(body["code"])
        entries = [i for i in view(admin, "?q=key.recovery")["items"] if i["event"] == "key.recovery"]
        check([i["detail"] for i in entries] == ["endet auf …" + c[-5:] for c in reversed(codes)],
              f"key.recovery: {entries}")
    finally:
        srv.stop()

    def restore(code):
        p = subprocess.run([PELKAR, "schluessel-wiederherstellen", "--code", code, "--data", DATA],
                           env=ENV, capture_output=True, text=True, timeout=120)
        return p.stdout + p.stderr
    out = restore(codes[0])
    check("Fehler: Wiederherstellungsschlüssel falsch" in out, f"erster Code: {out}")
    out = restore(codes[1])
    check("Fehler" not in out, f"zweiter Code: {out}")

    if failures:
        print(f"{len(failures)} Fehler; Daten in {TMP}", file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
