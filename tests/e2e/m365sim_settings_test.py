#!/usr/bin/env python3
"""The simulator's tenant settings seen from outside, one token per demo tenant, with curl and jq."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from m365sim_test import BAKERY, LAW, PRACTICE, PROVIDER, SimCase, curl, start  # noqa: E402



def jq(program, data):
    return subprocess.run(["jq", "-c", program], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


class Settings(SimCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = "http://" + cls.addr + "/sim/"

    def graph(self, tenant, path, method="GET", body=None):
        args = ["-X", method, "-H", "Authorization: Bearer sim." + tenant + ".x"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        status, _, out = curl(*args, self.base + "graph.microsoft.com/v1.0/" + path)
        return status, out

    def cmdlet(self, tenant, name, params=None):
        body = {"CmdletInput": {"CmdletName": name, "Parameters": params or {}}}
        status, _, out = curl("-X", "POST", "-H", "Authorization: Bearer sim." + tenant + ".x",
                              "--data-binary", json.dumps(body),
                              self.base + "outlook.office365.com/adminapi/beta/x/InvokeCommand")
        return status, out

    def test_conditional_access_per_tenant(self):
        _, out = self.graph(LAW, "identity/conditionalAccess/policies")
        self.assertEqual(jq("[.value[].displayName]", out), json.dumps([
            "MFA für alle Benutzer", "Legacy-Authentifizierung blockieren",
            "MFA für Administratoren", "Admin-Sitzungen 4 Stunden", "Nur konforme Geräte (Test)",
            "Gerätecode-Flow blockieren"], ensure_ascii=False, separators=(",", ":")))
        self.assertEqual(jq('.value[3] | has("grantControls")', out), "false")
        _, out = self.graph(BAKERY, "identity/conditionalAccess/policies")
        self.assertEqual(jq("[.value | length, .[1].state]", out),
                         '[2,"enabledForReportingButNotEnforced"]')
        for tenant in (PRACTICE, PROVIDER):
            _, out = self.graph(tenant, "identity/conditionalAccess/policies")
            self.assertEqual(jq(".value | length", out), "3")

    def test_domains_and_banned_passwords(self):
        for tenant, first, validity in ((LAW, "kanzlei-hartmann", 2147483647),
                                        (BAKERY, "brandt", 90), (PROVIDER, "tolvi", 90)):
            _, out = self.graph(tenant, "domains")
            self.assertEqual(jq(".value | length", out), "2")
            self.assertEqual(jq('.value[1] | [.id, .isInitial, has("isDefault")]', out),
                             json.dumps([first + ".onmicrosoft.com", True, False],
                                        separators=(",", ":")))
            self.assertEqual(jq('.value[0] | has("isInitial")', out), "false")
            self.assertEqual(jq("[.value[].passwordValidityPeriodInDays] | unique", out),
                             "[%d]" % validity)
        _, out = self.graph(LAW, "groupSettings")
        words = jq('.value[0].values[] | select(.name == "BannedPasswordList") | .value', out)
        self.assertEqual(len(json.loads(words).split("\t")), 5)

    def test_pim_roles_and_sspr(self):
        _, users = self.graph(LAW, "users")
        first = json.loads(jq(".value[0].id", users))
        status, out = self.graph(LAW, "roleManagement/directory/roleAssignmentScheduleRequests",
                                 "POST", {"action": "adminRemove", "principalId": first})
        self.assertEqual((status, jq(".", out)), (400, '{"error":{"code":"RoleAssignmentDoesNotExist",'
                                                       '"message":"Zuerst berechtigte Zuweisung anlegen"}}'))
        _, out = self.graph(LAW, "roleManagement/directory/roleAssignmentSchedules")
        self.assertEqual(jq('[.value[].id | select(startswith("rs-bg-"))]', out), '["rs-bg-0","rs-bg-1"]')
        status, _ = self.graph(BAKERY, "_sim/sspr", "POST", {"enabled": True})
        self.assertEqual(status, 204)
        _, out = self.graph(BAKERY, "reports/authenticationMethods/userRegistrationDetails")
        self.assertEqual(jq("[.value[].isSsprEnabled] | unique", out), "[true]")
        self.graph(BAKERY, "_sim/sspr", "POST", {"enabled": "true"})
        _, out = self.graph(BAKERY, "reports/authenticationMethods/userRegistrationDetails")
        self.assertEqual(jq("[.value[].isSsprEnabled] | unique", out), "[false]")

    def test_expiry_sources(self):
        days = '(.%s | fromdate - now) / 86400 | round'
        _, out = self.graph(LAW, "deviceManagement/applePushNotificationCertificate")
        self.assertEqual(jq(days % "expirationDateTime", out), "19")
        status, out = self.graph(PRACTICE, "deviceManagement/applePushNotificationCertificate")
        self.assertEqual((status, jq(".error.message", out)), (404, '"Kein Apple-MDM-Push-Zertifikat"'))
        _, out = self.graph(LAW, "deviceManagement/depOnboardingSettings")
        self.assertEqual(jq(".value[0] | " + days % "tokenExpirationDateTime", out), "74")
        _, out = self.graph(BAKERY, "deviceAppManagement/vppTokens")
        self.assertEqual(jq(".value[0] | " + days % "expirationDateTime", out), "9")
        _, out = self.graph(BAKERY, "applications")
        self.assertEqual(jq('.value[] | select(.displayName == "Scanner an E-Mail") | '
                            '.passwordCredentials[0] | ' + days % "endDateTime", out), "-38")
        _, out = self.graph(LAW, "directory/subscriptions")
        self.assertEqual(jq(".value[0] | " + days % "nextLifecycleDateTime", out), "97")

    def test_exchange_cmdlets(self):
        self.assertEqual(self.cmdlet(LAW, "Set-TransportConfig")[0], 200)
        _, out = self.cmdlet(LAW, "Get-TransportConfig")
        self.assertEqual(jq(".", out), '{"value":[{"SmtpClientAuthenticationDisabled":false}]}')
        status, out = self.cmdlet(LAW, "get-transportconfig")
        self.assertEqual((status, jq(".error.message", out)),
                         (400, '"Cmdlet im Simulator nicht verfügbar: get-transportconfig"'))
        _, out = self.cmdlet(PRACTICE, "Get-RetentionCompliancePolicy")
        self.assertEqual(jq(".", out), '{"value":[]}')
        _, out = self.cmdlet(PROVIDER, "Get-DlpCompliancePolicy")
        self.assertEqual(jq(".", out), '{"value":[]}')
        _, out = self.cmdlet(LAW, "Get-DlpCompliancePolicy")
        self.assertEqual(jq(".value | length", out), "1")

    def test_ai_governance(self):
        _, before = self.graph(BAKERY, "subscribedSkus")
        _, again = self.graph(BAKERY, "subscribedSkus")
        self.assertEqual(jq('[.value[] | select(.skuPartNumber == "Microsoft_365_Copilot")] | length',
                            before), "1")
        self.assertEqual(jq(".value | length", before), jq(".value | length", again))
        _, out = self.graph(BAKERY, "groups")
        self.assertEqual(jq('[.value[] | select(.groupTypes == ["Unified"]) | [.displayName, .visibility]]'
                            ' | map(select(.[0] == "Verkauf")) | .[0][1]', out), '"Public"')
        _, out = self.graph(LAW, "groups")
        self.assertEqual(jq('[.value[] | select(.groupTypes == ["Unified"]) | .visibility]', out),
                         '["Private"]')
        _, out = self.graph(BAKERY, "servicePrincipals")
        self.assertEqual(jq(".value | length", out), "3")
        _, out = self.graph(LAW, "servicePrincipals")
        self.assertEqual(jq(".value | length", out), "2")
        _, out = self.graph(BAKERY, "servicePrincipals?$top=1")
        self.assertEqual(jq('[(.value | length), has("@odata.nextLink")]', out), "[1,true]")
        status, out = self.graph(LAW, "copilot/admin/catalog")
        self.assertEqual((status, jq(".error.code", out)), (403, '"Forbidden"'))
        self.graph(LAW, "admin/reportSettings", "PATCH", {"displayConcealedNames": "true"})
        _, out = self.graph(LAW, "admin/reportSettings")
        self.assertEqual(jq(".displayConcealedNames", out), "false")


if __name__ == "__main__":
    unittest.main()
