#!/usr/bin/env python3
"""The role "m365-sim" driven from outside: curl sees the raw bytes, urllib is a second client."""
import json
import os
import select
import subprocess
import unittest
import urllib.error
import urllib.parse
import urllib.request

import e2e_support

BIN = os.environ.get("PELKAR_BIN", "pelkar")
BAKERY = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10"
TOKEN = ("sim." + BAKERY + ".aHR0cHM6Ly9ncmFwaC5taWNyb3NvZnQuY29tLy5kZWZhdWx0")
TOKEN_BODY = ('{"access_token":"' + TOKEN + '","expires_in":3599,"token_type":"Bearer"}\n')
FORM = ["-d", "client_id=simulator", "-d", "client_secret=", "-d",
        "grant_type=client_credentials", "-d", "scope=https://graph.microsoft.com/.default"]


def start(*args):
    """Starts the role and waits for its start line; returns (process, address)."""
    return e2e_support.start_sim(BIN, *args)


def curl(*args):
    """Raw status line, headers and body as curl receives them."""
    out = subprocess.run(["curl", "-s", "-D", "-", *args], capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = dict(l.split(": ", 1) for l in lines[1:])
    return status, headers, body


LAW = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34"
PRACTICE = "c2b8d4f6-9e1a-4c3b-a7d5-2e8f0b6a4d91"
PROVIDER = "b0a0f0e0-1111-4222-8333-444455556666"


class SimCase(unittest.TestCase):
    """Test cases sharing one simulator of their own on a free loopback port (cls.addr)."""

    @classmethod
    def setUpClass(cls):
        cls.proc, cls.addr = start("--listen", "127.0.0.1:0")

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=30)


class Role(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.addr = start("--listen", "127.0.0.1:0")
        cls.base = "http://" + cls.addr

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=30)

    def url(self, path):
        return self.base + path

    def test_health(self):
        status, _, body = curl(self.url("/health"))
        self.assertEqual((status, body), (200, b"ok"))
        self.assertEqual(curl(self.url("/sonst"))[0], 404)

    def test_token_forms(self):
        for tenant in ("brandt.onmicrosoft.com", BAKERY, "brandt.example", "brandt"):
            status, headers, body = curl(*FORM, self.url(
                "/sim/login.microsoftonline.com/" + tenant + "/oauth2/v2.0/token"))
            self.assertEqual(status, 200, tenant)
            self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
            self.assertEqual(body.decode(), TOKEN_BODY, tenant)
        _, _, body = curl("-d", "grant_type=client_credentials", self.url(
            "/sim/login.microsoftonline.com/brandt/oauth2/v2.0/token"))
        self.assertTrue(json.loads(body)["access_token"].endswith(BAKERY + "."))
        status, _, body = curl(*FORM, self.url("/sim/login.microsoftonline.com/nix/oauth2/v2.0/token"))
        self.assertEqual(status, 400)
        self.assertEqual(body, b'{"error":"invalid_request","error_description":"AADSTS90002: '
                         b"Tenant 'nix' not found. Check to make sure you have the correct "
                         b'tenant ID."}\n')
        _, _, body = curl(self.url("/sim/login.microsoftonline.com/a%3Cb%3E%26c/x"))
        self.assertIn(rb"Tenant 'a\u003cb\u003e\u0026c' not found", body)

    def test_second_client_gets_the_same_token(self):
        data = urllib.parse.urlencode({"client_id": "simulator", "client_secret": "",
                                       "grant_type": "client_credentials",
                                       "scope": "https://graph.microsoft.com/.default"}).encode()
        with urllib.request.urlopen(self.url(
                "/sim/login.microsoftonline.com/brandt.onmicrosoft.com/oauth2/v2.0/token"),
                data=data, timeout=30) as r:
            self.assertEqual(json.loads(r.read())["access_token"], TOKEN)
        req = urllib.request.Request(self.url("/sim/graph.microsoft.com/v1.0/gibtsnicht"),
                                     headers={"Authorization": "Bearer " + TOKEN})
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=30)
        self.assertEqual(e.exception.code, 400)
        self.assertEqual(json.loads(e.exception.read())["error"]["message"],
                         "Nicht simuliert: GET /gibtsnicht")

    def test_front_door(self):
        auth = ["-H", "Authorization: Bearer " + TOKEN]
        invalid = (b'{"error":{"code":"InvalidAuthenticationToken",'
                   b'"message":"Access token is empty or invalid."}}\n')
        cases = [
            ([], "/sim/graph.microsoft.com", 404, b'{"error":{"code":"NotFound","message":"unbekannt"}}\n'),
            ([], "/sim/graph.microsoft.com/v1.0/users", 401, invalid),
            (["-H", "Authorization: Bearer abc"], "/sim/graph.microsoft.com/v1.0/users", 401, invalid),
            (["-H", "Authorization: x." + BAKERY], "/sim/graph.microsoft.com/v1.0/beta/gibtsnicht", 400,
             b'{"error":{"code":"BadRequest","message":"Nicht simuliert: GET /gibtsnicht"}}\n'),
            (auth, "/sim/graph.microsoft.com/beta/gibtsnicht", 400,
             b'{"error":{"code":"BadRequest","message":"Nicht simuliert: GET /gibtsnicht"}}\n'),
            (auth, "/sim/example.org/x", 404,
             b'{"error":{"code":"NotFound","message":"Dienst nicht simuliert: example.org"}}\n'),
            ([], "/sim/example.org/x", 401, invalid),
            (auth + ["-d", '{"CmdletInput":{"CmdletName":"get-mailbox"}}'],
             "/sim/outlook.office365.com/adminapi/beta/x/InvokeCommand", 400,
             '{"error":{"code":"BadRequest","message":"Cmdlet im Simulator nicht verfügbar: '
             'get-mailbox"}}\n'.encode()),
            (auth, "/sim/api.securitycenter.microsoft.com/api/Machines", 404,
             b'{"error":{"code":"ResourceNotFound","message":"Nicht simuliert: /Machines"}}\n'),
        ]
        for extra, path, status, body in cases:
            got = curl(*extra, self.url(path))
            self.assertEqual((got[0], got[2]), (status, body), path)

    def test_store_search(self):
        status, _, body = curl("-d", '{"Query":{"KeyWord":"Microsoft"}}', self.url(
            "/sim/storeedgefd.dsx.mp.microsoft.com/v9.0/manifestSearch"))
        self.assertEqual(status, 200)
        out = json.loads(body)
        self.assertIn("$type", out)
        self.assertEqual(len(out["Data"]), 8)
        self.assertEqual(out["Data"][0]["PackageIdentifier"], "9WZDNCRFJ3PZ")
        _, _, body = curl("-X", "POST", self.url("/sim/storeedgefd.dsx.mp.microsoft.com/v9.0/manifestSearch"))
        self.assertEqual(len(json.loads(body)["Data"]), 14)

    def test_body_limit(self):
        path = self.url("/sim/graph.microsoft.com/v1.0/upload")
        auth = "Authorization: Bearer " + TOKEN
        for size, status in ((8 * 1024 * 1024, 400), (8 * 1024 * 1024 + 1, 413)):
            got = subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", auth,
                 "-H", "Content-Type: application/octet-stream", "--data-binary", "@-", path],
                input=b"x" * size, capture_output=True, check=True).stdout
            self.assertEqual(int(got), status, size)


class Flags(unittest.TestCase):
    def run_role(self, *args):
        return subprocess.run([BIN, "m365-sim", *args], capture_output=True, text=True, timeout=60)

    def test_flag_error_and_help(self):
        bad = self.run_role("--port", "1")
        self.assertEqual(bad.returncode, 2)
        self.assertIn("port", bad.stderr)
        self.assertRegex(bad.stderr, r"-listen string\n\s+Adresse:Port")
        self.assertEqual(self.run_role("-h").returncode, 0)

    def test_address_in_use(self):
        proc, addr = start("--listen", "127.0.0.1:0")
        try:
            second = self.run_role("--listen", addr)
            self.assertEqual(second.returncode, 1)
            self.assertIn("Microsoft-365-Simulator", second.stderr)
        finally:
            proc.terminate()
            proc.wait(timeout=30)

    def test_open_address_warns(self):
        # An address of no interface here: the warning comes before the bind fails.
        run = self.run_role("--listen", "203.0.113.1:0")
        self.assertIn("Warnung: Der Simulator prüft keine Anmeldedaten – nur an 127.0.0.1 binden.",
                      run.stderr)
        self.assertEqual(run.returncode, 1)


class Directory(unittest.TestCase):
    """The directory as the tenant sync reads it: a token by client credentials, then pages."""

    @classmethod
    def setUpClass(cls):
        cls.proc, cls.addr = start("--listen", "127.0.0.1:0")
        data = urllib.parse.urlencode({"client_id": "simulator", "client_secret": "",
                                       "grant_type": "client_credentials",
                                       "scope": "https://graph.microsoft.com/.default"}).encode()
        with urllib.request.urlopen("http://" + cls.addr + "/sim/login.microsoftonline.com/"
                                    + BAKERY + "/oauth2/v2.0/token", data=data, timeout=30) as r:
            cls.token = json.loads(r.read())["access_token"]

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=30)

    def call(self, method, url, body=None):
        if url.startswith("https://"):
            url = "http://" + self.addr + "/sim/" + url[len("https://"):]
        elif not url.startswith("http://"):
            url = "http://" + self.addr + "/sim/graph.microsoft.com" + url
        req = urllib.request.Request(url, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + self.token})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                raw = r.read()
                return r.status, json.loads(raw) if raw else None
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def pages(self, path):
        out, links, url = [], [], path
        while url:
            status, body = self.call("GET", url)
            self.assertEqual(status, 200, url)
            out.append(body["value"])
            url = body.get("@odata.nextLink")
            links.append(url)
        return out, links

    def test_users_paging_and_errors(self):
        pages, _ = self.pages("/v1.0/users")
        users = [u for p in pages for u in p]
        self.assertEqual(len(users), 7)
        self.assertFalse([k for u in users for k in u if k.startswith("_")])
        for u in users:
            if u["mobilePhone"] is not None:
                self.assertRegex(u["mobilePhone"], r"^\+49 151 \d{7}$")
        self.assertEqual([u["mobilePhone"] for u in users[5:]], [None, None])
        baker = users[3]
        self.assertEqual(baker["accountEnabled"], False)
        self.assertNotIn("signInActivity", baker)
        self.assertEqual(self.call("GET", "/beta/users/" + users[0]["userPrincipalName"].upper()),
                         self.call("GET", "/v1.0/users/" + users[0]["id"]))
        _, org = self.call("GET", "/v1.0/organization")
        self.assertEqual(org["value"][0]["verifiedDomains"],
                         [{"isDefault": True, "name": "brandt.example"},
                          {"isInitial": True, "name": "brandt.onmicrosoft.com"}])
        _, skus = self.call("GET", "/v1.0/subscribedSkus")
        # the third, Copilot, comes with the first Graph request
        self.assertEqual(len(skus["value"]), 3)
        self.assertEqual(skus["value"][0]["prepaidUnits"], {"enabled": 3, "suspended": 0, "warning": 0})

        for n in range(53):
            status, _ = self.call("POST", "/v1.0/users",
                                  {"userPrincipalName": "u%d@brandt.onmicrosoft.com" % n})
            self.assertEqual(status, 201)
        pages, links = self.pages("/v1.0/users")
        self.assertEqual([len(p) for p in pages], [25, 25, 10])
        self.assertTrue(links[0].endswith("users?%24skiptoken=25"), links[0])
        self.assertTrue(links[1].endswith("users?%24skiptoken=50"), links[1])
        self.assertIsNone(links[2])
        self.assertEqual(len({u["id"] for p in pages for u in p}), 60)
        _, top = self.call("GET", "/v1.0/users?$top=10")
        self.assertEqual(len(top["value"]), 10)
        self.assertTrue(top["@odata.nextLink"].endswith("%24skiptoken=10&%24top=10"))
        _, sel = self.call("GET", "/v1.0/users?$select=id")
        self.assertIn("%24select=id", sel["@odata.nextLink"])
        _, exp = self.call("GET", "/v1.0/users?$expand=manager($select=id)")
        rows = exp["value"]
        for row in rows[1:5]:
            self.assertEqual(row["manager"], {"@odata.type": "#microsoft.graph.user",
                                              "id": rows[0]["id"]})

        # The raw wire of an error and of an answer without body.
        auth = ["-H", "Authorization: Bearer " + self.token]
        base = "http://" + self.addr + "/sim/graph.microsoft.com/v1.0/users/"
        status, headers, body = curl(*auth, base + "x")
        self.assertEqual((status, body), (404, b'{"error":{"code":"Request_ResourceNotFound",'
                         b'"message":"Resource \'x\' does not exist or one of its queried '
                         b'reference-property objects are not present."}}\n'))
        status, headers, body = curl(*auth, "-X", "PATCH", "-d", '{"jobTitle":"Neu"}',
                                     base + rows[1]["id"])
        self.assertEqual((status, body), (204, b""))
        self.assertNotIn("Content-Type", headers)

    def test_groups_and_roles(self):
        _, groups = self.call("GET", "/v1.0/groups")
        self.assertEqual(len(groups["value"]), 5)
        members = "/v1.0/groups/" + groups["value"][1]["id"] + "/members"
        ref = {"@odata.id": "https://graph.microsoft.com/v1.0/directoryObjects/bg-3f1c2a8e-0"}
        self.assertEqual(self.call("POST", members + "/$ref", ref), (204, None))
        _, listed = self.call("GET", members)
        self.assertEqual(listed["value"][-1], {"@odata.type": "#microsoft.graph.user",
                                               "displayName": "Notfallkonto",
                                               "id": "bg-3f1c2a8e-0"})
        status, body = self.call("POST", members, ref)
        self.assertEqual(status, 400)
        self.assertEqual(body["error"]["message"], "Nicht simuliert: POST " + members[5:])
        _, roles = self.call("GET", "/v1.0/directoryRoles?$expand=members")
        self.assertEqual([m["id"] for m in roles["value"][0]["members"]][2:], ["bg-3f1c2a8e-0"])
        _, devices = self.call("GET", "/v1.0/devices")
        self.assertEqual(len(devices["value"]), 6)

if __name__ == "__main__":
    unittest.main()
