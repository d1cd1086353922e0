#!/usr/bin/env python3
"""Block routes, calendars and the backup surface of the role "m365-sim" from outside: curl
sends the requests, python's zoneinfo computes the windows, base64 reads the delta tokens,
rclone checks the file hashes and python's email package reads and writes the messages."""
import base64
import datetime
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
from email import message_from_bytes, policy
from email.message import EmailMessage
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from m365sim_test import BAKERY, PROVIDER, SimCase  # noqa: E402

GRAPH = "/sim/graph.microsoft.com/v1.0"


def curl(*args, data=None):
    """Status, headers (lower-case names) and body; `data` goes to standard input."""
    out = subprocess.run(["curl", "-s", "-D", "-", "-H", "Expect:", *args], input=data,
                         capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
    return int(lines[0].split()[1]), headers, body


class Sim(SimCase):
    def call(self, method, path, body=None, tenant=PROVIDER, host=GRAPH, raw=None, ctype=None):
        args = ["-X", method, "-H", "Authorization: Bearer sim." + tenant + ".x"]
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            args += ["-H", "Content-Type: application/json"]
        if ctype:
            args += ["-H", "Content-Type: " + ctype]
        if data is not None:
            args += ["--data-binary", "@-"]
        url = path if path.startswith("http") else "http://" + self.addr + host + path
        status, headers, out = curl(*args, url, data=data)
        parsed = json.loads(out) if headers.get("content-type", "").startswith(
            "application/json") and out else None
        return status, parsed, out, headers

    def json(self, method, path, body=None, want=200, **kw):
        status, parsed, out, _ = self.call(method, path, body, **kw)
        self.assertEqual(status, want, out)
        return parsed

    def cmdlet(self, name, params):
        return self.call("POST", "/adminapi/beta/" + PROVIDER + "/InvokeCommand",
                         {"CmdletInput": {"CmdletName": name, "Parameters": params}},
                         host="/sim/outlook.office365.com")


class Blocks(Sim):
    def test_rule_entry_injection_and_controls(self):
        rules = "/users/support@tolvi.example/mailFolders/inbox/messageRules"
        rule = self.json("POST", rules, {"displayName": "x", "actions": {"moveToFolder": "archive"}},
                         want=201)
        self.assertEqual(rule["id"], "AQAAAsimrule0001=")
        status, entry, _, _ = self.cmdlet("New-TenantAllowBlockListItems", {
            "ListType": "Sender", "Block": True, "Entries": ["spam.example"]})
        self.assertEqual(status, 200)
        entry = entry["value"][0]
        self.assertEqual(entry["Identity"], "RgAAAAsim000002")
        expiry = datetime.datetime.fromisoformat(entry["ExpirationDate"].replace("Z", "+00:00"))
        ahead = expiry - datetime.datetime.now(datetime.timezone.utc)
        self.assertTrue(datetime.timedelta(days=29, hours=23) < ahead <= datetime.timedelta(days=30))

        junk = "/users/support@tolvi.example/mailFolders/JunkEmail"
        before = self.json("GET", junk)["unreadItemCount"]
        injected = self.json("POST", "/_sim/inbound", {"mailbox": "support@tolvi.example",
                                                       "from": "x@spam.example", "subject": "s"},
                             want=201)
        self.assertEqual(injected["folder"], "junkemail")
        self.assertEqual(self.json("GET", junk)["unreadItemCount"], before + 1)

        status, body, _, _ = self.cmdlet("New-TenantAllowBlockListItems", {
            "ListType": "Sender", "Block": True, "Entries": ["a.example", "a.example"]})
        self.assertEqual((status, body["error"]["message"]), (400, "|Microsoft.Exchange.Management."
                         "Tasks.ValidationException|Entry a.example already exists."))
        listed = self.cmdlet("Get-TenantAllowBlockListItems", {})[1]["value"]
        self.assertEqual([e["Value"] for e in listed], ["spam.example"])

        self.assertEqual(self.call("POST", "/_sim/exodeny",
                                   {"cmdlets": ["New-TenantAllowBlockListItems"]})[0], 204)
        status, body, _, _ = self.cmdlet("New-TenantAllowBlockListItems", {
            "ListType": "Sender", "Block": True, "Entries": ["b.example"]})
        self.assertEqual(status, 403)
        self.assertTrue(body["error"]["message"].endswith(
            "allow running the cmdlet New-TenantAllowBlockListItems."))
        self.assertEqual(self.cmdlet("Get-TenantAllowBlockListItems", {})[0], 200)
        self.call("POST", "/_sim/exodeny", {"rules": False})
        status, body, _, _ = self.call("GET", rules)
        self.assertEqual((status, body["error"]["code"]), (403, "ErrorAccessDenied"))
        self.call("POST", "/_sim/exodeny", {})
        self.assertEqual(self.call("GET", rules)[0], 200)


def working_day(base, n):
    day = base
    while n:
        day += datetime.timedelta(days=1)
        if day.weekday() < 5:
            n -= 1
    return day


class Calendars(Sim):
    def test_seeded_events_zones_and_delta(self):
        boss = "/users/alex@tolvi.example"
        events = self.json("GET", boss + "/events")["value"]
        self.assertEqual([e["subject"] for e in events],
                         ["Arzttermin", "Teamsitzung Technik", "Angebot Neukunde besprechen"])
        today = datetime.datetime.now(datetime.timezone.utc).date()
        d1 = working_day(today, 1)
        self.assertEqual(events[0]["start"]["dateTime"], d1.isoformat() + "T13:00:00.0000000")
        self.assertEqual(events[0]["end"]["dateTime"], d1.isoformat() + "T14:00:00.0000000")

        made = self.json("POST", boss + "/events", {
            "subject": "Berlin", "start": {"dateTime": "2027-02-01T13:00:00", "timeZone": "Europe/Berlin"},
            "end": {"dateTime": "2027-02-01T13:30:00", "timeZone": "Europe/Berlin"},
            "isOnlineMeeting": True}, want=201)
        self.assertTrue(made["onlineMeeting"]["joinUrl"].endswith("%40thread.v2/0"))
        start = datetime.datetime(2027, 2, 1, 13, tzinfo=ZoneInfo("Europe/Berlin"))
        utc = start.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        later = (start + datetime.timedelta(minutes=10)).astimezone(
            datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        view = self.json("GET", boss + "/calendarView?startDateTime=" + utc + "&endDateTime=" + later)
        self.assertEqual([e["subject"] for e in view["value"]], ["Berlin"])
        self.json("DELETE", boss + "/events/" + made["id"], want=204)

        status, body, _, _ = self.call("GET", boss + "/calendarView?startDateTime=" + utc)
        self.assertEqual((status, body["error"]["message"]), (400, "The request must include the "
                         "startDateTime and endDateTime query parameters."))
        status, body, _, _ = self.call("POST", boss + "/events", {"start": events[0]["start"]})
        self.assertEqual((status, body["error"]["message"]), (400, "end fehlt oder ungültig"))

        tech = "/users/daniel@tolvi.example"
        first = self.json("GET", tech + "/calendarView/delta?startDateTime=" + today.isoformat() +
                          "T00:00:00Z&endDateTime=" + (today + datetime.timedelta(days=14)).isoformat() +
                          "T00:00:00Z")
        self.assertEqual(len(first["value"]), 3)
        link = first["@odata.deltaLink"]
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)["$deltatoken"][0]
        inner = base64.urlsafe_b64decode(token + "=" * (-len(token) % 4)).decode()
        self.assertTrue(inner.endswith("|6"), inner)
        self.assertTrue(link.startswith("https://graph.microsoft.com/v1.0/users/daniel@tolvi.example/"))

        def follow(url):
            path = url[len("https://graph.microsoft.com/v1.0"):]
            return self.json("GET", path)

        ev = first["value"][0]["id"]
        self.json("PATCH", tech + "/events/" + ev, {"subject": "Elternabend (verschoben)"})
        step = follow(link)
        self.assertEqual([e["id"] for e in step["value"]], [ev])
        self.json("DELETE", tech + "/events/" + ev, want=204)
        step = follow(step["@odata.deltaLink"])
        self.assertEqual(step["value"], [{"id": ev, "@removed": {"reason": "deleted"}}])
        moved = first["value"][1]["id"]
        self.json("PATCH", tech + "/events/" + moved, {
            "start": {"dateTime": "2030-01-01T10:00:00", "timeZone": "UTC"},
            "end": {"dateTime": "2030-01-01T11:00:00", "timeZone": "UTC"}})
        step = follow(step["@odata.deltaLink"])
        self.assertEqual(step["value"], [{"id": moved, "@removed": {"reason": "deleted"}}])
        status, body, _, _ = self.call("GET", tech + "/calendarView/delta?$deltatoken=kaputt!")
        self.assertEqual((status, body["error"]["code"]), (410, "SyncStateNotFound"))


class Backup(Sim):
    def user(self):
        users = self.json("GET", "/users", tenant=BAKERY)["value"]
        return users[0]["id"]

    def test_drives_hash_like_rclone(self):
        uid = self.user()
        drive = self.json("GET", "/users/" + uid + "/drive", tenant=BAKERY)["id"]
        self.assertEqual(drive, "od-" + uid)
        delta = self.json("GET", "/drives/" + drive + "/root/delta", tenant=BAKERY)
        self.assertEqual(len(delta["value"]), 5)
        self.assertRegex(delta["@odata.deltaLink"], r"/root/delta\?token=\d+$")
        done = self.json("GET", delta["@odata.deltaLink"], tenant=BAKERY)
        self.assertEqual(done["value"], [])
        sizes = []
        with tempfile.TemporaryDirectory() as tmp:
            for item in delta["value"]:
                if "file" not in item:
                    continue
                status, _, data, _ = self.call("GET", "/drives/" + drive + "/items/" + item["id"] +
                                               "/content", tenant=BAKERY)
                self.assertEqual(status, 200)
                sizes.append(len(data))
                path = os.path.join(tmp, item["id"])
                with open(path, "wb") as f:
                    f.write(data)
                out = subprocess.run(["rclone", "hashsum", "quickxor", "--base64", path],
                                     capture_output=True, text=True, check=True).stdout
                # rclone writes the URL-safe alphabet; the service reports the standard one.
                theirs = out.split()[0].replace("-", "+").replace("_", "/")
                self.assertEqual(item["file"]["hashes"]["quickXorHash"], theirs, item["name"])
        self.assertEqual(sizes, [18000, 900, 24000])

        sites = self.json("GET", "/sites", tenant=BAKERY)["value"]
        site = next(s for s in sites if s["displayName"] == "Dokumente")
        lib = self.json("GET", "/sites/" + site["id"] + "/drives", tenant=BAKERY)["value"][0]["id"]
        items = self.json("GET", "/drives/" + lib + "/root/delta", tenant=BAKERY)["value"]
        self.assertEqual((len([i for i in items if "folder" in i]) - 1,
                          len([i for i in items if "file" in i])), (7, 64))

        put = "/drives/" + drive + "/items/" + drive + "-doc:/Bericht.docx:/content"
        names = [self.json("PUT", put, tenant=BAKERY, raw=b"x", want=201)["name"] for _ in range(2)]
        self.assertEqual(names, ["Bericht.docx", "Bericht 2.docx"])
        children = "/drives/" + drive + "/items/" + drive + "-doc/children"
        self.json("POST", children, {"name": "Neu"}, tenant=BAKERY, want=201)
        status, body, _, _ = self.call("POST", children, {"name": "Neu"}, tenant=BAKERY)
        self.assertEqual((status, body["error"]["code"]), (409, "nameAlreadyExists"))
        status, _, _, _ = self.call("PUT", put, tenant=BAKERY, raw=b"x" * (9 << 20))
        self.assertEqual(status, 413)
        after = self.json("GET", "/drives/" + drive + "/root/delta", tenant=BAKERY)["value"]
        self.assertEqual(len(after), 8)

        # The link of a complete listing reports what changes after it, and only that.
        link = self.json("GET", "/drives/" + drive + "/root/delta", tenant=BAKERY)["@odata.deltaLink"]
        f3 = "/drives/" + drive + "/items/" + drive + "-f3"
        self.json("PUT", f3 + "/content", tenant=BAKERY, raw=b"y" * 24000)
        self.json("DELETE", "/drives/" + drive + "/root:/Dokumente/Notizen.txt", tenant=BAKERY,
                  want=204)
        step = self.json("GET", link, tenant=BAKERY)
        self.assertEqual([(i["id"], "deleted" in i) for i in step["value"]],
                         [(drive + "-f3", False), (drive + "-f2", True)])
        status, _, data, _ = self.call("GET", f3 + "/content", tenant=BAKERY)
        self.assertEqual((status, data), (200, b"y" * 24000))

    def test_mailbox_mime_import_and_archive(self):
        uid = self.user()
        u = "/users/" + uid
        ids = self.json("GET", u + "/settings/exchange", tenant=BAKERY)
        self.assertEqual((ids["primaryMailboxId"], ids["archiveMailboxId"]), ("mbx-" + uid, "arc-" + uid))
        self.assertEqual(len(self.json("GET", u + "/mailFolders", tenant=BAKERY)["value"]), 7)
        first = self.json("GET", u + "/mailFolders/inbox/messages/delta", tenant=BAKERY)
        self.assertEqual(len(first["value"]), 7)
        self.assertTrue(first["@odata.nextLink"].endswith("deltatoken=d0&skiptoken=7"))
        second = self.json("GET", first["@odata.nextLink"], tenant=BAKERY)
        self.assertEqual(len(second["value"]), 3)
        self.assertTrue(second["@odata.deltaLink"].endswith("deltatoken=d21"))
        self.assertEqual(self.json("GET", second["@odata.deltaLink"], tenant=BAKERY)["value"], [])

        _, _, raw, headers = self.call("GET", u + "/messages/" + first["value"][0]["id"] + "/$value",
                                       tenant=BAKERY)
        self.assertEqual(headers["content-type"], "message/rfc822")
        msg = message_from_bytes(raw, policy=policy.default)
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        self.assertEqual(msg["Subject"], "Anfrage 1 – Lieferung KW 30")
        kinds = [p.get_content_type() for p in msg.walk()]
        self.assertIn("text/plain", kinds)
        self.assertIn("text/html", kinds)
        self.assertEqual([p.get_filename() for p in msg.iter_attachments()], ["Rechnung-2026-100.pdf"])

        mail = EmailMessage()
        mail["From"] = "Jürgen <j@partner.example>"
        mail["To"] = "a@x.example"
        mail["Subject"] = "Wiederhergestellt"
        mail.set_content("Hallo")
        data = mail.as_bytes()
        made = self.json("POST", u + "/mailFolders/inbox/messages", tenant=BAKERY,
                         raw=base64.b64encode(data), ctype="text/plain", want=201)
        self.assertTrue(made["isDraft"])
        self.assertEqual(self.call("GET", u + "/messages/" + made["id"] + "/$value", tenant=BAKERY)[2],
                         data)

        arc = "/admin/exchange/mailboxes/" + ids["archiveMailboxId"]
        status, body, _, _ = self.call("POST", arc + "/exportItems", {"itemIds": list(range(21))},
                                       tenant=BAKERY)
        self.assertEqual((status, body["error"]["message"]), (400, "Höchstens 20 Elemente je Aufruf."))
        session = self.json("POST", arc + "/createImportSession", {}, tenant=BAKERY)
        url = session["importUrl"]
        self.assertEqual(self.json("POST", url, raw=b"FTS", tenant=BAKERY), {"itemId": "imp-1"})
        for method, target in (("GET", url), ("POST", url[:-2] + "zz")):
            status, body, _, _ = self.call(method, target, raw=b"x" if method == "POST" else None)
            self.assertEqual((status, body["error"]["message"]), (404, "Import-Sitzung unbekannt"))

        status, body, _, _ = self.call("GET", "/users/support@tolvi.example/mailFolders")
        self.assertEqual((status, body["value"]), (200, []))


if __name__ == "__main__":
    unittest.main()
