#!/usr/bin/env python3
"""The simulated mailboxes of the role "m365-sim" from outside: curl reads the support inbox and
its attachment, pngcheck reads the offer mail's logo, python's email package writes a MIME
draft, and curl sends an upload session's chunks."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest
from email.message import EmailMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from m365sim_test import start  # noqa: E402


def curl(*args, input=None):
    """Status, headers and body as curl receives them; `input` goes to standard input."""
    out = subprocess.run(["curl", "-s", "-D", "-", "-H", "Expect:", *args], input=input,
                         capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return int(lines[0].split()[1]), lines[1:], body

PROVIDER = "b0a0f0e0-1111-4222-8333-444455556666"
AUTH = ["-H", "Authorization: Bearer sim." + PROVIDER + ".x"]


class MailFromOutside(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.addr = start("--listen", "127.0.0.1:0")
        cls.base = "http://" + cls.addr + "/sim/graph.microsoft.com/v1.0/users/"

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()

    def get(self, path):
        status, _, body = curl(*AUTH, self.base + path)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_inbox_attachment_and_logo(self):
        inbox = self.get("support%40tolvi.example/mailFolders/inbox/messages?$top=50&"
                         "$filter=receivedDateTime+ge+2026-01-01T00:00:00Z")
        self.assertEqual([m["id"] for m in inbox["value"]], ["AAMkAG1", "AAMkAG2", "AAMkAG3"])
        self.assertNotIn("@odata.nextLink", inbox)
        for m in inbox["value"]:
            self.assertTrue(m["internetMessageId"])
            self.assertFalse([k for k in m if k.startswith("_")])
        att = self.get("support%40tolvi.example/messages/AAMkAG1/attachments")["value"][0]
        self.assertEqual((att["name"], att["size"]), ("Fehlermeldung-Drucker.pdf", 45))
        self.assertTrue(base64.b64decode(att["contentBytes"]).startswith(b"%PDF-1.4"))
        self.assertEqual(len(self.get("alex%40tolvi.example/messages")["value"]), 9)
        self.assertEqual(len(self.get("daniel%40tolvi.example/messages")["value"]), 8)
        logo = self.get("alex%40tolvi.example/messages/AAMkalexH1/attachments")["value"][0]
        with tempfile.NamedTemporaryFile(suffix=".png") as f:
            f.write(base64.b64decode(logo["contentBytes"]))
            f.flush()
            out = subprocess.run(["pngcheck", f.name], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertIn("(48x48,", out.stdout)

    def test_mime_draft_and_upload(self):
        msg = EmailMessage()
        msg["From"] = "Kunde <kunde@kunde.example>"
        msg["To"] = "support@tolvi.example"
        msg["Subject"] = "Grüße"
        msg.set_content("Text")
        msg.add_alternative("<p>HTML</p>", subtype="html")
        msg.add_attachment(b"%PDF-1.4\n", maintype="application", subtype="pdf",
                           filename="a.pdf")
        raw = base64.encodebytes(msg.as_bytes()).replace(b"\n", b"\r\n")
        status, _, body = curl(*AUTH, "-H", "Content-Type: text/plain", "--data-binary", "@-",
                               self.base + "support%40tolvi.example/messages", input=raw)
        self.assertEqual(status, 201, body)
        d = json.loads(body)
        self.assertEqual((d["body"]["contentType"], d["subject"]), ("html", "Grüße"))
        atts = self.get("support%40tolvi.example/messages/" + d["id"] + "/attachments")["value"]
        self.assertEqual([a["contentType"] for a in atts], ["application/pdf"])

        status, _, body = curl(*AUTH, "-H", "Content-Type: application/json", "-d",
                               '{"AttachmentItem":{"name":"x.bin","size":1000}}',
                               self.base + "support%40tolvi.example/messages/" + d["id"] +
                               "/attachments/createUploadSession")
        self.assertEqual(status, 201, body)
        url = json.loads(body)["uploadUrl"]
        self.assertTrue(url.startswith("https://outlook.office.com/api/v2.0/sim-upload/"))
        target = "http://" + self.addr + "/sim/" + url[len("https://"):]

        def put(rng, n, where=target):
            return curl("-X", "PUT", "-H", "Content-Range: bytes " + rng, "--data-binary", "@-",
                        where, input=b"z" * n)[0]
        self.assertEqual(put("0-599/1000", 600), 200)
        self.assertEqual(put("0-599/1000", 600), 416)
        self.assertEqual(put("600-1000/1000", 401), 416)
        self.assertEqual(put("600-999/1000", 400, target[:-2] + "xx"), 404)
        self.assertEqual(put("600-999/1000", 400), 201)
        self.assertEqual(put("600-999/1000", 400), 404)
        d = self.get("support%40tolvi.example/messages/" + d["id"])
        self.assertTrue(d["hasAttachments"])


if __name__ == "__main__":
    unittest.main()
