#!/usr/bin/env python3
"""Legal holds, retention extension, private marking, deletion with four eyes and the deletion
log of the running service, every request signed as the outside system signs it; the lock
records of the local archive store read back from disk."""
import base64
import hashlib
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import m365b_client  # noqa: E402
from m365backup_test import start, stop  # noqa: E402
from ports import held_port  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PELKAR_BIN", "pelkar")
SECRET = "h" * 32
FOUR_EYES = "Löschung nur mit Grund und Freigabe durch eine zweite Person (Vier-Augen-Prinzip)"


def mail(subject, day):
    return ("From: kunde@extern.example\r\nTo: chef@firma.example\r\nSubject: %s\r\n"
            "Date: Wed, %02d May 2024 10:00:00 +0000\r\nMessage-Id: <%d@firma.example>\r\n"
            "\r\nGuten Tag\r\n" % (subject, day, day)).encode()


class Holds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        port = held_port()
        cls.proc, _ = start(os.path.join(cls.tmp.name, "daten"), "dienst", "--listen",
                            "127.0.0.1:%d" % port, secret=SECRET)
        cls.c = m365b_client.Client("http://127.0.0.1:%d" % port, SECRET)

    @classmethod
    def tearDownClass(cls):
        code = stop(cls.proc)
        cls.proc.stdout.close()
        cls.tmp.cleanup()
        assert code == 0, code

    def arc(self, op, body=None):
        body = dict(body or {})
        body.setdefault("actor", "Anna")
        return self.c.request("POST", "/api/tenants/4801/archive/" + op, body)

    def ok(self, op, body=None):
        status, _, answer = self.arc(op, body)
        self.assertEqual(status, 200, (op, answer))
        return answer

    def lock(self, sha):
        """The lock record of a message's .eml in the local archive store."""
        path = os.path.join(self.store, "4801", "mail", "2024", "05", sha + ".eml.sperre")
        with open(path) as f:
            return json.load(f)

    def test_holds_extension_private_and_deletion(self):
        status, _, body = self.c.request("PUT", "/api/tenants/4801", {
            "name": "Kunde 4801", "domain": "firma.example",
            "tenantId": "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10",
            "storage": {"kind": "local", "path": os.path.join(self.tmp.name, "speicher")}})
        self.assertEqual(status, 200, body)
        self.store = os.path.join(self.tmp.name, "archiv")
        status, _, body = self.c.request("PUT", "/api/tenants/4801/mail/policy", {
            "policy": {"archiving": True, "storage": {"kind": "local", "path": self.store}}})
        self.assertEqual(status, 200, body)
        mails = [mail("Rechnung", 6), mail("Angebot", 7)]
        self.ok("import", {"emls": [base64.b64encode(m).decode() for m in mails],
                           "mailbox": "chef@firma.example"})
        shas = [hashlib.sha256(m).hexdigest() for m in mails]

        self.assertEqual(self.ok("deletions"), {"entries": None})
        for op, body, code, error in [
            ("hold", {}, 400, "Grund fehlt"),
            ("hold", {"reason": "Prüfung", "scope": "alles"}, 400,
             "Umfang der Löschsperre unbekannt (all, mailbox, range oder items)"),
            ("hold", {"release": "00000000"}, 404, "Löschsperre nicht gefunden"),
            ("extend", {"until": "2040-13-01", "reason": "Verfahren"}, 400,
             "Datum (JJJJ-MM-TT) und Grund angeben"),
            ("private", {"private": True, "items": shas}, 400, "Grund fehlt"),
            ("delete", {"actor": "Anna", "approvedBy": "anna ", "reason": "Frist",
                        "items": shas}, 400, FOUR_EYES),
        ]:
            status, _, answer = self.arc(op, body)
            self.assertEqual((status, answer), (code, {"error": error}), (op, body))

        # A hold over everything, released again.
        self.assertEqual(self.ok("hold", {"reason": "Prüfung", "scope": ""}),
                         {"changed": 2, "ok": True})
        holds = self.ok("status")["holds"]
        self.assertEqual([h["scope"] for h in holds], ["all"])
        self.assertTrue(self.lock(shas[0])["hold"])
        self.assertEqual(self.ok("hold", {"release": holds[0]["id"]}), {"changed": 2, "ok": True})
        self.assertFalse(self.lock(shas[0])["hold"])
        status, _, answer = self.arc("hold", {"release": holds[0]["id"]})
        self.assertEqual((status, answer), (404, {"error": "Löschsperre nicht gefunden"}))

        self.assertEqual(self.ok("extend", {"until": "2040-12-31", "reason": "Verfahren"}),
                         {"changed": 2, "ok": True})
        self.assertEqual(self.lock(shas[1])["until"], "2040-12-31T23:59:59Z")

        mark = {"private": True, "reason": "privat", "items": [shas[1]]}
        self.assertEqual(self.ok("private", mark)["changed"], 1)
        self.assertEqual(self.ok("private", mark)["changed"], 0)

        first = self.ok("delete", {"approvedBy": "Bernd", "reason": "Frist", "items": [shas[0]]})
        self.assertEqual((first["deleted"], first["refused"]),
                         (0, ["Nr. 1: Aufbewahrungsfrist läuft bis 31.12.2040"]))
        self.assertTrue(first["verfahren"].startswith("Kryptolöschung: "), first)
        second = self.ok("delete", {"approvedBy": "Bernd", "reason": "privat",
                                    "items": [shas[1]], "private": True})
        self.assertEqual((second["deleted"], second["stillLocked"], second["refused"]),
                         (1, 1, None))
        self.assertEqual(self.ok("deletions"), {"entries": [first, second]})

        status, _, body = self.c.request("GET", "/api/tenants/4801/protocol")
        details = [e["detail"] for e in body["entries"]]
        self.assertIn("Aufbewahrung von 2 Nachrichten bis 31.12.2040 verlängert; Grund: Verfahren",
                      details)
        self.assertEqual(details[-1], "1 Nachrichten gelöscht (Kryptolöschung), 0 abgelehnt; "
                                      "freigegeben von Bernd; Grund: privat")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
