#!/usr/bin/env python3
"""The simulator's Exchange cmdlet endpoint and Defender API seen from outside, with curl and jq."""
import datetime
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from m365sim_test import BAKERY, LAW, PRACTICE, PROVIDER, SimCase, curl, start  # noqa: E402

INFO = "info@brandt.example"
NOT_FOUND = ("|Microsoft.Exchange.Configuration.Tasks.ManagementObjectNotFoundException|"
             "The operation couldn't be performed because object '{}' couldn't be found on '")


def jq(program, data, *args):
    return subprocess.run(["jq", "-c", *args, program], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)


class Endpoint(unittest.TestCase):
    # Every test that changes state starts its own simulator; the others share this one.
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.addr = start("--listen", "127.0.0.1:0")

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=30)

    def own_sim(self):
        proc, addr = start("--listen", "127.0.0.1:0")
        self.addCleanup(lambda: (proc.terminate(), proc.wait(timeout=30), proc.stdout.close()))
        return addr

    def post(self, body, tenant=BAKERY, path="/adminapi/beta/{}/InvokeCommand", addr=None):
        url = ("http://" + (addr or self.addr) + "/sim/outlook.office365.com" +
               path.format(tenant))
        return curl("-H", "Authorization: Bearer sim." + tenant + ".x", "-X", "POST",
                    "--data-binary", body, url)

    def cmdlet(self, name, params=None, tenant=BAKERY, addr=None, path=None):
        invocation = {"CmdletName": name}
        if params is not None:
            invocation["Parameters"] = params
        body = json.dumps({"CmdletInput": invocation})
        if path:
            status, _, out = self.post(body, tenant, path, addr)
        else:
            status, _, out = self.post(body, tenant, addr=addr)
        return status, out

    def error(self, out):
        e = json.loads(out)["error"]
        return (e["code"], e["message"])

    def test_get_mailbox_lists_public_copies_on_any_path(self):
        for path in ["/adminapi/beta/{}/InvokeCommand", "/x"]:
            status, out = self.cmdlet("Get-Mailbox", path=path)
            self.assertEqual(status, 200)
            self.assertEqual(jq(".value | length", out), "6")
            self.assertEqual(jq('[.value[] | has("PrimarySmtpAddress")] | all', out), "true")
            self.assertEqual(jq('[.value[] | keys[] | select(startswith("_"))]', out), "[]")
        _, out = self.cmdlet("Get-Mailbox", {"RecipientTypeDetails": "sharedmailbox"})
        self.assertEqual(jq(".value | length", out), "2")
        status, out = self.cmdlet("Get-Mailbox", {"Identity": "nix@x.example"})
        self.assertEqual((status, out), (200, b'{"value":[]}\n'))

    def test_unknown_cmdlet_and_missing_invocation(self):
        status, out = self.cmdlet("get-mailbox")
        self.assertEqual(status, 400)
        self.assertEqual(self.error(out),
                         ("BadRequest", "Cmdlet im Simulator nicht verfügbar: get-mailbox"))
        status, _, out = self.post("{}")
        self.assertEqual(status, 400)
        self.assertEqual(self.error(out),
                         ("BadRequest", "Cmdlet im Simulator nicht verfügbar: "))

    def test_mailbox_statistics(self):
        status, out = self.cmdlet("Get-MailboxStatistics", {"Identity": "nix@x.example"})
        self.assertEqual(status, 404)
        code, message = self.error(out)
        self.assertEqual(code, "NotFound")
        self.assertTrue(message.startswith(NOT_FOUND.format("nix@x.example")), message)
        self.assertRegex(message, r"found on '[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+'\.$")

        _, boxes = self.cmdlet("Get-Mailbox", {"Identity": INFO})
        name = jq(".value[0].DisplayName", boxes, "-r")
        oid = jq(".value[0].ExternalDirectoryObjectId", boxes, "-r")
        status, out = self.cmdlet("Get-MailboxStatistics", {"Identity": name.upper()})
        self.assertEqual(status, 200)
        stats = json.loads(out)["value"][0]
        size, _, rest = stats["TotalItemSize"].partition(" MB (")
        self.assertTrue(rest.endswith(" bytes)"), stats["TotalItemSize"])
        self.assertEqual(f"{int(rest[:-7]) / 1048576:.1f}", size)
        self.assertIsInstance(stats["ItemCount"], int)
        self.assertGreaterEqual(stats["ItemCount"], 500)
        age = now() - parse_time(stats["LastLogonTime"])
        self.assertLessEqual(age, datetime.timedelta(hours=72))
        self.assertGreaterEqual(age, datetime.timedelta(seconds=-5))

        self.assertEqual(self.cmdlet("Get-MailboxStatistics", {"Identity": oid})[0], 200)
        self.assertEqual(self.cmdlet("Get-MailboxStatistics", {"Identity": oid.upper()})[0], 404)

    def test_permissions_on_the_info_mailbox(self):
        addr = self.own_sim()
        _, out = self.cmdlet("Get-MailboxPermission", {"Identity": INFO}, addr=addr)
        rows = json.loads(out)["value"]
        self.assertEqual(rows[0]["User"], "NT AUTHORITY\\SELF")
        self.assertEqual(rows[0]["AccessRights"], ["FullAccess", "ReadPermission"])
        self.assertEqual([r["User"].split("@")[0] for r in rows[1:]],
                         ["sabine", "thomas", "lena"])

        baker = {"Identity": INFO, "User": "jonas.weber@brandt.example"}
        self.assertEqual(self.cmdlet("Add-MailboxPermission", baker, addr=addr),
                         (200, b'{"value":[]}\n'))
        self.assertEqual(
            json.loads(self.cmdlet("Add-MailboxPermission", baker, addr=addr)[1]),
            {"@adminapi.warnings": ["Der Benutzer hat bereits diese Berechtigung."],
             "value": []})
        self.assertEqual(self.cmdlet("Remove-MailboxPermission", baker, addr=addr),
                         (200, b'{"value":[]}\n'))
        status, out = self.cmdlet("Remove-MailboxPermission", baker, addr=addr)
        self.assertEqual((status, self.error(out)),
                         (400, ("BadRequest", "Die angegebene Berechtigung ist nicht vorhanden.")))

        stranger = {"Identity": INFO, "User": "Nix@Fremd.example"}
        status, out = self.cmdlet("Add-MailboxPermission", stranger, addr=addr)
        self.assertEqual(status, 404)
        self.assertTrue(self.error(out)[1].startswith(NOT_FOUND.format("Nix@Fremd.example")))

        trustee = {"Identity": INFO, "Trustee": "lena@brandt.example"}
        self.assertEqual(self.cmdlet("Add-RecipientPermission", trustee, addr=addr)[0], 200)
        _, out = self.cmdlet("Get-RecipientPermission", {"Identity": INFO}, addr=addr)
        rows = json.loads(out)["value"]
        self.assertEqual(rows[0]["Trustee"], "NT AUTHORITY\\SELF")
        self.assertEqual(rows[-1]["Trustee"], "lena@brandt.example")
        self.assertEqual(rows[-1]["AccessRights"], ["SendAs"])
        self.assertNotIn("User", rows[-1])

    def test_send_as_grants_of_a_trustee(self):
        _, out = self.cmdlet("Get-RecipientPermission", {"Trustee": "SABINE@brandt.example"})
        rows = json.loads(out)["value"]
        self.assertEqual(len(rows), 2)
        _, boxes = self.cmdlet("Get-Mailbox", {"RecipientTypeDetails": "SharedMailbox"})
        names = [b["DisplayName"].replace(" ", "") for b in json.loads(boxes)["value"]]
        self.assertEqual([r["Identity"] for r in rows], names)
        self.assertEqual({r["AccessControlType"] for r in rows}, {"Allow"})

    def test_mailbox_changes_in_the_practice(self):
        addr = self.own_sim()
        _, boxes = self.cmdlet("Get-Mailbox", tenant=PRACTICE, addr=addr)
        box = json.loads(boxes)["value"][0]
        ident = {"Identity": box["PrimarySmtpAddress"]}

        def stored(key):
            _, out = self.cmdlet("Get-Mailbox", ident, tenant=PRACTICE, addr=addr)
            return json.loads(out)["value"][0][key]

        self.cmdlet("Set-Mailbox", {**ident, "Type": "Shared"}, tenant=PRACTICE, addr=addr)
        self.assertEqual(stored("RecipientTypeDetails"), "SharedMailbox")
        for given, want in [("a@b.example", "smtp:a@b.example"),
                            ("smtp:a@b.example", "smtp:a@b.example"), ("", None)]:
            status, _ = self.cmdlet("Set-Mailbox", {**ident, "ForwardingSmtpAddress": given},
                                    tenant=PRACTICE, addr=addr)
            self.assertEqual((status, stored("ForwardingSmtpAddress")), (200, want), given)

        _, out = self.cmdlet("Enable-Mailbox", ident, tenant=PRACTICE, addr=addr)
        self.assertEqual(json.loads(out)["value"],
                         [{"ArchiveStatus": "Active", "Identity": box["DisplayName"]}])
        self.assertEqual(stored("ArchiveGuid"), "a2c40001-0000-4000-8000-000000000001")
        self.assertIs(stored("AutoExpandingArchiveEnabled"), True)

        _, out = self.cmdlet("Get-AcceptedDomain", tenant=PRACTICE, addr=addr)
        self.assertEqual(json.loads(out)["value"], [{"Default": True,
                                                     "DomainName": "praxis-lorenz.example",
                                                     "DomainType": "Authoritative"}])

    def test_message_trace(self):
        for name in ["Get-MessageTrace", "Get-MessageTraceV2"]:
            before = now().replace(microsecond=0)
            _, out = self.cmdlet(name)
            after = now()
            rows = json.loads(out)["value"]
            self.assertEqual(len(rows), 12)
            # The newest is the simulator's moment of the answer, in whole seconds.
            first = parse_time(rows[0]["Received"])
            self.assertTrue(before <= first <= after, (before, first, after))
            for i, row in enumerate(rows):
                self.assertEqual(first - parse_time(row["Received"]),
                                 datetime.timedelta(minutes=37 * i))
                self.assertEqual(row["Size"], 10240 + 71680 * i)
                self.assertEqual(row["RecipientAddress"], INFO)
                self.assertTrue(row["SenderAddress"].endswith(".example"))
            self.assertEqual([r["Status"] for r in rows[:6]],
                             ["Delivered"] * 3 + ["FilteredAsSpam", "Quarantined", "Failed"])
            self.assertEqual(rows[6]["Status"], "Delivered")

    def test_quarantine(self):
        addr = self.own_sim()
        for tenant, types in [(BAKERY, ["Phish", "Spam"]), (LAW, ["Phish", "Phish", "Spam"]),
                              (PRACTICE, ["Malware"]), (PROVIDER, [])]:
            _, out = self.cmdlet("Get-QuarantineMessage", tenant=tenant, addr=addr)
            self.assertEqual([q["Type"] for q in json.loads(out)["value"]], types, tenant)

        def left():
            _, out = self.cmdlet("Get-QuarantineMessage", addr=addr)
            return [q["Identity"] for q in json.loads(out)["value"]]

        status, out = self.cmdlet("Release-QuarantineMessage", {"Identity": "q-brandt-9"},
                                  addr=addr)
        self.assertEqual((status, self.error(out)[0]), (404, "NotFound"))
        status, out = self.cmdlet("Release-QuarantineMessage",
                                  {"Identities": ["q-brandt-2", "q-brandt-9"]}, addr=addr)
        self.assertEqual(status, 404)
        self.assertTrue(self.error(out)[1].startswith(NOT_FOUND.format("q-brandt-9")))
        self.assertEqual(left(), ["q-brandt-1", "q-brandt-2"])

        self.assertEqual(self.cmdlet("Release-QuarantineMessage",
                                     {"Identity": "q-brandt-1", "ReleaseToAll": True},
                                     addr=addr), (200, b'{"value":[]}\n'))
        self.assertEqual(left(), ["q-brandt-2"])
        self.assertEqual(self.cmdlet("Release-QuarantineMessage",
                                     {"Identities": ["q-brandt-2"]}, addr=addr)[0], 200)
        self.assertEqual(left(), [])

        status, _ = self.cmdlet("Delete-QuarantineMessage", {"Identities": ["q-hartmann-1",
                                                                          "q-hartmann-3"]},
                                tenant=LAW, addr=addr)
        self.assertEqual(status, 200)
        _, out = self.cmdlet("Get-QuarantineMessage", tenant=LAW, addr=addr)
        self.assertEqual(jq("[.value[].Identity]", out), '["q-hartmann-2"]')

        _, out = self.cmdlet("Get-HostedContentFilterPolicy")
        self.assertEqual(jq(".value[0].BulkThreshold", out), "7")

    def test_recipients(self):
        _, out = self.cmdlet("Get-Recipient")
        rows = json.loads(out)["value"]
        self.assertEqual(len(rows), 6)
        for r in rows:
            self.assertEqual(r["RecipientType"], "UserMailbox")
            self.assertNotIn(" ", r["Name"])
            self.assertEqual(r["EmailAddresses"], ["SMTP:" + r["PrimarySmtpAddress"]])
        status, out = self.cmdlet("Get-Recipient", {"Identity": rows[0]["Name"].upper()})
        self.assertEqual((status, json.loads(out)["value"]), (200, [rows[0]]))
        status, out = self.cmdlet("Get-Recipient", {"Identity": "nix"})
        self.assertEqual(status, 404)
        self.assertTrue(self.error(out)[1].startswith(NOT_FOUND.format("nix")))


class Defender(SimCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.api = "http://" + cls.addr + "/sim/api.securitycenter.microsoft.com"

    def get(self, path, tenant=BAKERY):
        status, _, body = curl("-g", "-H", "Authorization: Bearer sim." + tenant + ".x",
                               self.api + path)
        return status, body

    def machines(self):
        return json.loads(self.get("/api/machines")[1])["value"]

    def test_machines_on_three_spellings(self):
        for path in ["/api/machines", "/api/machines/", "/api/machines?$filter=x"]:
            status, out = self.get(path)
            self.assertEqual(status, 200, path)
            rows = json.loads(out)["value"]
            self.assertEqual({m["computerDnsName"]: m["exposureLevel"] for m in rows},
                             {"brandt-kasse1": "Medium", "brandt-filiale": "Medium",
                              "brandt-buero": "Low"}, path)
            self.assertEqual({m["osPlatform"] for m in rows}, {"Windows11"})

    def test_recommendations_and_software_of_the_till(self):
        till = next(m["id"] for m in self.machines() if m["computerDnsName"] == "brandt-kasse1")
        _, out = self.get("/api/machines/" + till + "/recommendations")
        recs = json.loads(out)["value"]
        self.assertEqual(len(recs), 5)
        os_rec = [r for r in recs if r["id"] == "va-_-microsoft-_-windows_11"]
        self.assertEqual([r["relatedComponent"] for r in os_rec], ["10.0.26100.6584"])
        self.assertEqual(jq('[.value[] | keys[] | select(startswith("_"))]', out), "[]")
        _, out = self.get("/api/machines/" + till + "/software")
        self.assertEqual(jq("[.value[] | keys]| unique", out),
                         '[["id","installedVersion","name","vendor"]]')
        self.assertEqual(jq(".value | length", out), "5")
        self.assertEqual(self.get("/api/machines/nix/software"), (200, b'{"value":[]}\n'))

    def test_paths_that_are_not_simulated(self):
        till = self.machines()[0]["id"]
        for path, message in [("/api/machines/" + till, "Nicht simuliert: /machines/" + till),
                              ("/api/Machines", "Nicht simuliert: /Machines"),
                              ("/api", "Nicht simuliert: ")]:
            status, out = self.get(path)
            self.assertEqual(status, 404, path)
            self.assertEqual(json.loads(out)["error"],
                             {"code": "ResourceNotFound", "message": message})

    def test_alerts_and_the_vulnerability_export(self):
        status, out = self.get("/api/alerts/x/y", LAW)
        self.assertEqual(status, 200)
        self.assertRegex(jq("[.value[].id] | join(\",\")", out, "-r"), r"^da638\d+a,da638\d+b$")
        status, out = self.get("/api/machines/SoftwareVulnerabilitiesByMachine")
        self.assertEqual((status, jq(".value | length > 0", out)), (200, "true"))


if __name__ == "__main__":
    unittest.main()
