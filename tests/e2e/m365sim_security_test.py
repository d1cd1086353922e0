#!/usr/bin/env python3
"""The simulator's security data from outside: device control and USB hunting with curl and jq,
the update routes, the feeds, and the vulnerability export recomputed by a second client."""
import datetime
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from m365sim_test import BAKERY, LAW, PRACTICE, PROVIDER, SimCase, curl, start  # noqa: E402

DC = "Pelkar – Wechseldatenträger sperren (Windows)"


def jq(program, data):
    return subprocess.run(["jq", "-c", program], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


def fnv(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) % 2**32
    return h & 0x7FFFFFFF


class Security(SimCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = "http://" + cls.addr + "/sim/"

    def call(self, tenant, host, path, method="GET", body=None):
        args = ["-X", method, "-H", "Authorization: Bearer sim." + tenant + ".x"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        status, _, out = curl(*args, self.base + host + path)
        return status, out

    def graph(self, tenant, path, method="GET", body=None):
        return self.call(tenant, "graph.microsoft.com", "/beta/" + path, method, body)

    def hunt(self, tenant, query):
        return self.graph(tenant, "security/runHuntingQuery", "POST", {"Query": query})

    def dc_policy(self, tenant):
        _, out = self.graph(tenant, "deviceManagement/configurationPolicies")
        return [p for p in json.loads(out)["value"] if p["displayName"] == DC]

    def test_seeded_device_control(self):
        _, out = self.graph(LAW, "deviceManagement/configurationPolicies")
        names = jq("[.value[].displayName]", out)
        self.assertIn('"OneDrive – Ordnersicherung und Anmeldung","' + DC +
                      '","Microsoft Defender Antivirus – Echtzeitschutz"', names)
        p = self.dc_policy(LAW)[0]
        self.assertEqual(p["settingCount"], 4)
        self.assertFalse(any(k.startswith("_") for k in p))
        _, out = self.graph(LAW, "deviceManagement/configurationPolicies/" + p["id"] + "/settings")
        rules = ('.value[3].settingInstance.groupSettingCollectionValue | map(.children[0]'
                 '.groupSettingCollectionValue[0].children)')
        self.assertEqual(jq(".value | length", out), "4")
        self.assertEqual(jq(rules + " | map(.[0].simpleSettingValue.value)", out),
                         '["Wechseldatenträger gesperrt – Freigabe bei der IT anfragen",'
                         '"Freigegebene Wechseldatenträger"]')
        self.assertEqual(jq(rules + " | map(length)", out), "[4,3]")
        entries = jq(rules + " | .[0][3].groupSettingCollectionValue | map(.children[0]"
                     ".choiceSettingValue | [(.value|split(\"_\")|last), (.children[0]"
                     ".choiceSettingValue.value|split(\"_\")|last)])", out)
        self.assertEqual(entries, '[["deny","0"],["auditdenied","3"]]')
        entry_id = jq(rules + " | .[0][3].groupSettingCollectionValue[0].children[2]"
                      ".simpleSettingValue.value", out)
        self.assertRegex(entry_id, r'^"\{[0-9a-f]{8}-[0-9a-f-]{27}\}"$')
        _, out = self.graph(BAKERY, "deviceManagement/configurationPolicies/" +
                            self.dc_policy(BAKERY)[0]["id"] + "/settings")
        self.assertEqual(jq(rules + " | .[0][0].simpleSettingValue.value", out),
                         '"Wechseldatenträger – nur Überwachung (noch keine Sperre)"')
        _, out = self.graph(LAW, "deviceManagement/reusablePolicySettings")
        self.assertEqual(jq(".value | map(keys)", out), json.dumps(
            [["description", "displayName", "id", "settingDefinitionId"]] * 2,
            separators=(",", ":")))
        for tenant in (PRACTICE, PROVIDER):
            self.assertEqual(self.dc_policy(tenant), [])

    def test_hunting(self):
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        _, out = self.hunt(LAW, "DeviceEvents | where ActionType == 'UsbDriveMounted'")
        after = datetime.datetime.now(datetime.timezone.utc)
        res = json.loads(out)["results"]
        self.assertEqual([r["Manufacturer"] for r in res], ["SanDisk", "Kingston"])
        self.assertEqual(res[1]["Devices"], ["HARTMANN-NB-02", "HARTMANN-NB-03"])
        # 20 hours before the simulator's moment of the answer.
        seen = datetime.datetime.fromisoformat(res[1]["LastSeen"].replace("Z", "+00:00"))
        hours = datetime.timedelta(hours=20)
        self.assertTrue(before - hours <= seen <= after - hours, (before, seen, after))
        _, out = self.hunt(LAW, "PnpDeviceConnected UsbDriveMounted")
        self.assertEqual(jq(".results | length", out), "2")
        _, out = self.hunt(LAW, "PnpDeviceConnected")
        self.assertEqual(jq("[.results[].DeviceDescription | split(\" \")[0]]", out),
                         '["SanDisk","Kingston","Intenso"]')
        self.assertEqual(jq(".results[2].VendorIds | fromjson | length", out), "2")
        _, out = self.hunt(LAW, "RemovableStoragePolicyTriggered")
        self.assertEqual(jq("[.results[] | .MediaName, .Verdicts]", out),
                         '["Intenso Basic Line USB Device",["Deny"]]')
        for tenant in (BAKERY, PROVIDER):
            _, out = self.hunt(tenant, "RemovableStoragePolicyTriggered")
            self.assertEqual(jq("[(.schema | length), .results]", out), "[9,[]]")
        status, out = self.hunt(LAW, "usbdrivemounted")
        self.assertEqual((status, jq(".error.message", out)),
                         (400, '"Abfrage im Simulator nicht verfügbar"'))
        # Unassigning the block policy ends the deny events; stray elements are skipped.
        p = self.dc_policy(LAW)[0]["id"]
        status, out = self.graph(LAW, "deviceManagement/configurationPolicies/" + p + "/assign",
                                 "POST", {"assignments": [1, "x"]})
        self.assertEqual((status, jq(".value", out)), (200, "[]"))
        _, out = self.hunt(LAW, "RemovableStoragePolicyTriggered")
        self.assertEqual(jq(".results", out), "[]")

    def test_device_configurations_and_creation(self):
        _, out = self.graph(LAW, "deviceManagement/deviceConfigurations")
        before = json.loads(out)["value"][0]
        path = "deviceManagement/deviceConfigurations/" + before["id"]
        status, out = self.graph(LAW, path, "PATCH", {"description": "x", "_assignments": "x"})
        self.assertEqual((status, out), (204, b""))
        _, out = self.graph(LAW, path)
        after = json.loads(out)
        changed = {k for k in after if after[k] != before.get(k)}
        self.assertEqual(changed, {"description", "lastModifiedDateTime"})
        status, _ = self.graph(LAW, path + "/assignments")
        self.assertEqual(status, 200)
        status, out = self.graph(LAW, "deviceManagement/deviceConfigurations/nope", "PATCH", {})
        self.assertEqual((status, jq(".error.message", out)), (404, '"Policy not found"'))
        status, out = self.graph(LAW, "deviceManagement/configurationPolicies", "POST", {
            "name": "Neu", "templateReference": {"templateId": "0f2034c6-3cd6-4ee1-bd37-f3c0693e9548_1"}})
        self.assertEqual(status, 201)
        new = json.loads(out)["id"]
        _, out = self.graph(LAW, "deviceManagement/configurationPolicies/" + new + "/settings")
        self.assertEqual(out.strip(), b'{"value":[]}')

    def test_updates(self):
        _, out = self.graph(BAKERY, "deviceManagement/deviceConfigurations")
        ring = jq('.value[] | select(."@odata.type" | contains("windowsUpdateForBusiness")) | .id',
                  out).strip('"')
        _, out = self.graph(BAKERY, "deviceManagement/deviceConfigurations/" + ring +
                            "/microsoft.graph.windowsUpdateForBusinessConfiguration/deviceUpdateStates")
        states = json.loads(out)["value"]
        _, out = self.graph(BAKERY, "deviceManagement/managedDevices")
        devices = {d["id"]: d for d in json.loads(out)["value"]}
        for s in states:
            d = devices[s["deviceId"]]
            self.assertEqual(d["operatingSystem"], "Windows")
            self.assertFalse(d["complianceState"] == "noncompliant" and d["isEncrypted"] is False)
            if d["osVersion"] == "10.0.26100.6899":
                self.assertEqual(s["status"], "upToDate")
            else:
                self.assertEqual(s["status"], ["pendingInstallation", "pendingReboot"][fnv(d["id"]) % 2])
        for bad in ("nope", ring + "x"):
            status, out = self.graph(BAKERY, "deviceManagement/deviceConfigurations/" + bad +
                                     "/microsoft.graph.windowsUpdateForBusinessConfiguration/deviceUpdateStates")
            self.assertEqual((status, jq(".error.message", out)), (404, '"Update-Ring nicht gefunden"'))
        for tenant, feature in ((LAW, 1), (BAKERY, 1), (PRACTICE, 0), (PROVIDER, 1)):
            _, out = self.graph(tenant, "deviceManagement/windowsQualityUpdateProfiles")
            self.assertEqual(jq(".value", out), "[]")
            _, out = self.graph(tenant, "deviceManagement/windowsFeatureUpdateProfiles?$expand=assignments")
            self.assertEqual(jq(".value | length", out), str(feature))
        _, out = self.graph(PRACTICE, "deviceManagement/windowsDriverUpdateProfiles/x/assignments")
        self.assertEqual(jq(".value[0].id", out), '"a1"')
        status, out = self.graph(LAW, "deviceManagement/windowsDriverUpdateProfiles/x")
        self.assertEqual((status, jq(".error.message", out)), (404, '"Nicht simuliert"'))

    def test_vulnerability_export_matches_second_client(self):
        host = "api.securitycenter.microsoft.com"
        _, out = self.call(LAW, host, "/api/machines/SoftwareVulnerabilitiesByMachine")
        rows = json.loads(out)["value"]
        now = datetime.datetime.now(datetime.timezone.utc)
        _, out = self.call(LAW, host, "/api/machines")
        expected = []
        for m in json.loads(out)["value"]:
            _, out = self.call(LAW, host, "/api/machines/" + m["id"] + "/recommendations")
            for r in sorted(json.loads(out)["value"], key=lambda r: r["id"].encode()):
                h = fnv(m["id"] + r["id"])
                for i in range(h % 3 + 1):
                    cve = "CVE-2026-%05d" % ((h // (i + 7)) % 30000 + 20000)
                    os_row = r["productName"] == "windows_11"
                    score = 9.8 if os_row and i == 0 else r["severityScore"] - 1.5 * i
                    expected.append((m["id"] + "_" + r["productName"] + "_" + cve, cve,
                                     round(score, 6), r["relatedComponent"],
                                     (h // (i + 1)) % 40 + 3))
        self.assertGreater(len(expected), 0)
        got = []
        for row in rows:
            first = datetime.datetime.strptime(row["firstSeenTimestamp"], "%Y-%m-%d %H:%M:%S")
            days = round((now.replace(tzinfo=None) - first).total_seconds() / 86400)
            got.append((row["id"], row["cveId"], round(row["cvssScore"], 6),
                        row["softwareVersion"], days))
        self.assertEqual(got, expected)
        os_rows = [r for r in rows if r["softwareName"] == "windows_11"]
        self.assertEqual([(r["vulnerabilitySeverityLevel"], r["exploitabilityLevel"])
                          for r in os_rows[:1]], [("Critical", "ExploitIsVerified")])

    def test_feeds_without_token(self):
        status, ctype, page = curl(self.base + "learn.microsoft.com/en-us/windows/release-health/"
                                   "windows11-release-information")
        page = page.decode()
        self.assertEqual((status, ctype["Content-Type"]), (200, "text/html; charset=utf-8"))
        for i in range(9):
            self.assertIn("KB506000%d" % i, page)
        back = (datetime.datetime.now(datetime.timezone.utc).date() -
                datetime.timedelta(days=760)).isoformat()
        self.assertIn("<td></td><td>" + back + "</td><td>26100.1742</td><td>KB5060007</td>", page)
        lint = subprocess.run(["xmllint", "--html", "--noout", "-"], input=page.encode(),
                              capture_output=True)
        self.assertEqual((lint.returncode, lint.stderr), (0, b""))
        _, _, page = curl(self.base + "learn.microsoft.com/windows10-release-information")
        self.assertEqual(page.count(b"<tr><td>"), 2)
        status, _, out = curl(self.base + "gdmf.apple.com/v2/pmv")
        self.assertEqual(status, 200)
        self.assertEqual(jq('.PublicAssetSets | [(.iOS|length), (.macOS|length), '
                            '([.iOS[3], .macOS[]] | map(has("ExpirationDate")) | any)]', out),
                         "[4,3,false]")


if __name__ == "__main__":
    unittest.main()
