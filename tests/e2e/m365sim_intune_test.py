#!/usr/bin/env python3
"""The simulator's Intune, key and printer-script routes seen from outside, with curl and jq."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from m365sim_test import BAKERY, LAW, SimCase, curl, start  # noqa: E402



def jq(program, data, *args):
    return subprocess.run(["jq", "-r", *args, program], input=data, capture_output=True,
                          check=True).stdout.decode().strip()


class Intune(SimCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.graph = "http://" + cls.addr + "/sim/graph.microsoft.com/beta"

    def get(self, tenant, path, *args):
        token = "Bearer sim." + tenant + ".x"
        return curl("-H", "Authorization: " + token, *args, self.graph + path)

    def test_apps_in_seed_order_without_internal_keys(self):
        status, _, body = self.get(BAKERY, "/deviceAppManagement/mobileApps")
        self.assertEqual(status, 200)
        self.assertEqual(jq('[.value[]."@odata.type"] | join(",")', body),
                         ",".join("#microsoft.graph." + t for t in
                                  ["officeSuiteApp", "winGetApp", "winGetApp", "win32LobApp",
                                   "win32LobApp"]))
        self.assertEqual(jq('[.value[] | keys[] | select(startswith("_"))] | length', body), "0")

    def test_wipe_answers_no_body(self):
        _, _, body = self.get(BAKERY, "/deviceManagement/managedDevices")
        device = jq('.value[] | select(.deviceName == "BRANDT-KASSE1") | .id', body)
        path = "/deviceManagement/managedDevices/" + device
        status, _, body = self.get(BAKERY, path + "/wipe", "-X", "POST")
        self.assertEqual((status, body), (204, b""))
        _, _, body = self.get(BAKERY, path)
        self.assertEqual(jq(".managementState", body), "wipePending")

    def test_laps_password_decodes_to_sixteen_characters(self):
        _, _, body = self.get(LAW, "/deviceManagement/managedDevices")
        entra = jq('.value[] | select(.deviceName == "HARTMANN-NB-02") | .azureADDeviceId', body)
        _, _, body = self.get(LAW, "/directory/deviceLocalCredentials/" + entra)
        encoded = jq(".credentials[0].passwordBase64", body)
        password = subprocess.run(["base64", "-d"], input=encoded.encode(), capture_output=True,
                                  check=True).stdout.decode()
        self.assertRegex(password, r"^[A-HJ-NP-Za-km-np-z2-9#%+!]{16}$")

    def test_printer_output_of_the_till_computer(self):
        _, _, body = self.get(BAKERY, "/deviceManagement/deviceHealthScripts/x/deviceRunStates")
        self.assertEqual(jq(".value | length", body), "3")
        program = ('.value[] | select(.managedDevice.deviceName == "BRANDT-KASSE1")'
                   ' | .preRemediationDetectionScriptOutput | fromjson | length')
        self.assertEqual(jq(program, body), "2")


if __name__ == "__main__":
    unittest.main()
