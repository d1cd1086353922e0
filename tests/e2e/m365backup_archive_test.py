#!/usr/bin/env python3
"""The mail archive's operations of the running service, every request signed as the outside
system signs it: the frame, import, the seal files checked with sha256sum, reading under
privacy views with their audit entries, the masked search and the auditor's ZIP checked with
unzip. Each test has a customer of its own."""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import m365b_client  # noqa: E402
from m365backup_test import start, stop  # noqa: E402
from ports import held_port  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PELKAR_BIN", "pelkar")
SECRET = "a" * 32
DENIED = ("Einsicht nicht freigegeben – Archivnachrichten nur mit Einsichtsfreigabe (Kunde) "
          "bzw. Recht „GoBD-Archiv“/Prüferzugang")


def mail(subject, sender="kunde@extern.example", day=15, body="Guten Tag"):
    return ("From: %s\r\nTo: chef@firma.example\r\nSubject: %s\r\n"
            "Date: Wed, %02d May 2024 10:00:00 +0000\r\nMessage-Id: <%s-%d@firma.example>\r\n"
            "\r\n%s\r\n" % (sender, subject, day, hashlib.sha1((subject + body).encode()).hexdigest(),
                     day, body)).encode()


def sha256sum(data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run(["sha256sum", f.name], capture_output=True, text=True,
                              check=True).stdout.split()[0]


class Archive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls.tmp.name, "daten")
        port = held_port()
        cls.proc, _ = start(cls.data, "dienst", "--listen", "127.0.0.1:%d" % port, secret=SECRET)
        cls.c = m365b_client.Client("http://127.0.0.1:%d" % port, SECRET)

    @classmethod
    def tearDownClass(cls):
        code = stop(cls.proc)
        cls.proc.stdout.close()
        cls.tmp.cleanup()
        assert code == 0, code

    def customer(self, cid, archive=True):
        status, _, body = self.c.request("PUT", "/api/tenants/" + cid, {
            "name": "Kunde " + cid, "domain": "firma.example", "tenantId": "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10",
            "storage": {"kind": "local", "path": os.path.join(self.tmp.name, "speicher")}})
        self.assertEqual(status, 200, body)
        if archive:
            store = os.path.join(self.tmp.name, "archiv-" + cid)
            status, _, body = self.c.request("PUT", "/api/tenants/%s/mail/policy" % cid, {
                "policy": {"archiving": True, "privateSenders": ["privat@"],
                           "storage": {"kind": "local", "path": store}}})
            self.assertEqual(status, 200, body)
            return store
        return None

    def arc(self, cid, op, query=None, body=None, view=None):
        uri = "/api/tenants/%s/archive%s" % (cid, "/" + op if op else "")
        if query:
            uri += "?" + urllib.parse.urlencode(query)
        return self.c.request("POST", uri, body, view=view)

    def view(self, cid, level, archive, grant="F-7"):
        v = {"c": cid, "l": level, "ar": archive, "e": int(time.time()) + 600}
        if grant:
            v["g"] = grant
        return m365b_client.make_view(SECRET, v)

    def protocol(self, cid):
        status, _, body = self.c.request("GET", "/api/tenants/%s/protocol" % cid)
        self.assertEqual(status, 200, body)
        return [(e["event"], e["detail"]) for e in body["entries"]]

    def imported(self, cid, mails, mailbox):
        emls = [base64.b64encode(m).decode() for m in mails]
        status, _, body = self.arc(cid, "import", {"mailbox": mailbox}, {"emls": emls})
        self.assertEqual(status, 200, body)
        return body

    def test_frame_and_empty_status(self):
        self.customer("4701", archive=False)
        self.customer("4702")
        table = [
            ("4701", "status", 200, {"error": "Zusatzmodul nicht gebucht", "exists": False}),
            ("4701", "xyz", 409, {"error": "Zusatzmodul nicht gebucht"}),
            ("4701", "", 409, {"error": "Zusatzmodul nicht gebucht"}),
            ("4702", "xyz", 404, {"error": "unbekannte Funktion"}),
            ("4702", "", 404, {"error": "unbekannte Funktion"}),
            ("4702", "STATUS", 404, {"error": "unbekannte Funktion"}),
        ]
        for cid, op, code, want in table:
            status, headers, body = self.arc(cid, op)
            self.assertEqual((status, body), (code, want), (cid, op))
            self.assertEqual(headers.get("Cache-Control"), "no-store", (cid, op))
        status, _, st = self.arc("4702", "status")
        self.assertEqual(status, 200, st)
        for key, want in [("exists", True), ("holds", []), ("retainByYear", {}), ("oldest", ""),
                          ("newest", ""), ("pending", 0), ("count", 0)]:
            self.assertEqual(st[key], want, key)
        self.assertEqual(len(st["signPub"]), 44)
        self.assertTrue(st["storage"].startswith("Verzeichnis "), st["storage"])

    def test_import_seals_and_seal_now(self):
        store = self.customer("4703")
        status, _, body = self.arc("4703", "seals")
        self.assertEqual(status, 200, body)
        self.assertIsNone(body["seals"])
        self.assertEqual(len(body["signPub"]), 44)
        a = base64.b64encode(mail("Altbestand")).decode()
        status, _, body = self.arc("4703", "import", {"mailbox": "anna@firma.example"},
                                   {"emls": [a, a, "!!"], "mailbox": "bob@firma.example"})
        self.assertEqual(status, 200, body)
        self.assertEqual({k: body[k] for k in ("added", "skipped", "failed")},
                         {"added": 1, "skipped": 1, "failed": 0}, body)
        self.assertEqual([r["result"] for r in body["results"]], ["added", "dup", "invalid"])
        self.assertEqual(self.protocol("4703")[-1],
                         ("archive.import",
                          "Altbestand: 1 Nachrichten aufgenommen, 1 Dubletten/ausgeschlossen"))
        status, _, st = self.arc("4703", "status")
        self.assertEqual((st["count"], st["duplicates"], st["pending"], st["sealSeq"]),
                         (1, 1, 0, 1), st)
        status, _, body = self.arc("4703", "search", {"mailbox": "anna@firma.example"},
                                   view=self.view("4703", 1, "*"))
        self.assertEqual(body["total"], 1, body)  # the query's mailbox, not the body's

        status, _, body = self.arc("4703", "seal")
        self.assertEqual((status, body), (200, {"ok": True, "seq": 2}))
        status, _, body = self.arc("4703", "seals")
        seals = body["seals"]
        self.assertEqual([s["seq"] for s in seals], [2, 1])
        self.assertEqual([s["count"] for s in seals], [0, 1])
        self.assertEqual(seals[0]["prev"], seals[1]["hash"])
        for s in seals:
            path = os.path.join(store, "4703", "siegel", "%06d-%s.json" % (s["seq"], s["date"]))
            with open(path, "rb") as f:
                self.assertEqual(s["hash"], sha256sum(f.read()), path)

    def test_item_and_raw_under_views(self):
        self.customer("4704")
        fillers = [mail("Nr %d" % i, day=1 + i % 28) for i in range(40)]
        self.imported("4704", fillers + [mail("Urlaub", sender="privat@extern.example")],
                      "anna@firma.example")
        msg = mail("Die zweiundvierzigste")
        self.imported("4704", [msg], "anna@firma.example")
        sha = sha256sum(msg)
        private = sha256sum(mail("Urlaub", sender="privat@extern.example"))
        level1, level2 = self.view("4704", 1, "*"), self.view("4704", 2, "*")
        table = [
            ("raw", sha, None, None, 403, "archive.view.denied",
             "Nr. 42: Ansicht ohne Einsichtsfreigabe abgelehnt"),
            ("raw", sha, None, level1, 403, "archive.view.denied",
             "Nr. 42: Ansicht ohne Einsichtsfreigabe abgelehnt"),
            ("item", sha, None, level1, 200, None, None),
            ("raw", sha, None, level2, 200, "archive.view",
             "Nr. 42 angezeigt/heruntergeladen [Freigabe F-7]"),
            ("raw", private, "1", level2, 403, "archive.view",
             "Nr. 41: Zugriff auf private Nachricht verweigert (Prüferzugang)"),
        ]
        for op, key, auditor, view, code, event, detail in table:
            before = self.protocol("4704")
            query = {"sha": key}
            if auditor:
                query["auditor"] = auditor
            status, headers, body = self.arc("4704", op, query, view=view)
            self.assertEqual(status, code, (op, view, body))
            after = self.protocol("4704")
            if event is None:
                self.assertEqual(after, before)
            else:
                self.assertEqual(after[len(before):], [(event, detail)])
            if code == 403 and event == "archive.view.denied":
                self.assertEqual(body, {"error": DENIED})
            if op == "raw" and code == 200:
                self.assertEqual(headers["Content-Type"], "message/rfc822")
                self.assertEqual(headers["X-Filename"], "Archiv-00000042.eml")
                self.assertIn("Archiv-00000042.eml", headers["Content-Disposition"])
                self.assertNotIn("Cache-Control", headers)
                self.assertEqual(headers["X-SHA256"], sha256sum(body.encode()))
                self.assertEqual(body.encode(), msg)
        status, _, body = self.arc("4704", "raw", {"sha": private, "auditor": "1"}, view=level2)
        self.assertEqual(body, {"error": "Als privat gekennzeichnet – für den Prüferzugang nur "
                                         "Betreff sichtbar"})

    def test_search_masked_and_paged(self):
        self.customer("4705")
        self.imported("4705", [mail("Großes Angebot", day=d) for d in (1, 2)] +
                      [mail("Anderes", day=3)], "anna@firma.example")
        self.imported("4705", [mail("Großes Angebot", day=4)], "bob@firma.example")
        status, _, body = self.arc("4705", "search", {"from": "kunde"})
        self.assertEqual((status, body),
                         (403, {"error": "Suche nach Absender/Empfänger nur mit Einsichtsfreigabe"}))
        status, _, body = self.arc("4705", "search", {"q": "  GROSSES angebot "})
        self.assertEqual(body["total"], 0)  # "ß" is no "ss", even under case folding
        status, _, body = self.arc("4705", "search", {"q": "  großes ANGEBOT "})
        self.assertEqual(body["total"], 3, body)
        for row in body["rows"]:
            self.assertEqual((row["masked"], row["subject"]), (True, "Großes Angebot"))
            self.assertNotIn("from", row)
        event, detail = self.protocol("4705")[-1]
        self.assertEqual(event, "archive.search")
        self.assertTrue(detail.startswith("Suche „exakt: großes ANGEBOT“"), detail)
        self.assertTrue(detail.endswith(": 3 Treffer [ohne Einsicht]"), detail)

        everything = self.view("4705", 1, "*")
        for limit, offset, want in [(0, 0, (50, 0, 4)), (-3, 0, (50, 0, 4)), (501, 0, (50, 0, 4)),
                                    (2, 3, (2, 3, 1)), (10, 9, (10, 4, None))]:
            status, _, body = self.arc("4705", "search", None,
                                       {"limit": limit, "offset": offset}, view=everything)
            rows = len(body["rows"]) if body["rows"] is not None else None
            self.assertEqual((body["limit"], body["offset"], rows), want, (limit, offset))
        status, _, body = self.arc("4705", "search", None,
                                   {"mailbox": "bob@firma.example", "q": "angebot"},
                                   view=self.view("4705", 1, "ANNA@firma.example"))
        self.assertEqual(body["total"], 2, body)
        self.assertEqual(body["rows"][0]["mailboxes"], ["anna@firma.example"])
        self.assertEqual(body["rows"][0]["from"], "kunde@extern.example")

    def test_export(self):
        self.customer("4706")
        big = ("x" * 76 + "\r\n") * 14000  # about 1.1 MB each
        self.imported("4706", [mail("Teil %d" % i, day=i, body=big) for i in (1, 2)] +
                      [mail("Privat", sender="privat@extern.example", day=3)],
                      "anna@firma.example")
        status, _, body = self.arc("4706", "export")
        self.assertEqual((status, body), (403, {
            "error": "Einsicht nicht freigegeben – Export nur mit Einsichtsfreigabe bzw. Recht "
                     "„GoBD-Archiv“/Prüferzugang"}))
        view = self.view("4706", 2, "*")
        status, _, body = self.arc("4706", "export", {"maxMB": "1"}, view=view)
        self.assertEqual((status, body),
                         (413, {"error": "Export größer als 1 MB – bitte Zeitraum eingrenzen"}))
        days = {time.strftime("%Y-%m-%d")}
        req = urllib.request.Request(
            self.c.base + "/api/tenants/4706/archive/export?auditor=1", data=b"", method="POST",
            headers=dict(m365b_client.sign_headers(SECRET, "POST",
                                                   "/api/tenants/4706/archive/export?auditor=1"),
                         **{"X-TOLVI-View": view}))
        with urllib.request.urlopen(req, timeout=120) as resp:
            headers, data = dict(resp.headers), resp.read()
        days.add(time.strftime("%Y-%m-%d"))
        self.assertEqual(headers["Content-Type"], "application/zip")
        self.assertIn(headers["X-Filename"],
                      {"E-Mail-Archiv-Export-%s.zip" % d for d in days})
        self.assertEqual(headers["X-Count"], "2")  # the private message as its index line only
        self.assertNotIn("Cache-Control", headers)
        with tempfile.NamedTemporaryFile(suffix=".zip") as f:
            f.write(data)
            f.flush()
            r = subprocess.run(["unzip", "-t", f.name], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("No errors detected", r.stdout)
        event, detail = self.protocol("4706")[-1]
        self.assertEqual(event, "archive.export")
        self.assertTrue(detail.startswith("Export (Z3) 2 Nachrichten ("), detail)
        self.assertTrue(detail.endswith("Suche „“ (Prüferzugang) [Freigabe F-7]"), detail)
        self.assertEqual(os.listdir(os.path.join(self.data, "tmp")), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
