#!/usr/bin/env python3
"""The configuration backup of the role "m365-backup" against the role "m365-sim": a customer
set up through the signed API with the bakery tenant and the simulator as its Microsoft,
two runs of "lauf --art config", and every stored blob decrypted from the written format."""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import m365b_client  # noqa: E402
from m365backup_test import start, stop  # noqa: E402
from ports import held_port  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PELKAR_BIN", "pelkar")
SUPPORT = os.path.join(HERE, "..", "support")
FORMATS = os.path.join(HERE, "..", "..", "docs", "formats.md")
SECRET = "k" * 32
BAKERY = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10"


class ConfigBackup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sim, addr = e2e_support.start_sim(BIN, "--listen", "127.0.0.1:0")
        self.data = os.path.join(self.tmp.name, "daten")
        self.store = os.path.join(self.tmp.name, "speicher")
        self.env = {"M365B_ALLOW_SIM": "1"}
        port = held_port()
        proc, _ = start(self.data, "dienst", "--listen", "127.0.0.1:%d" % port, secret=SECRET,
                        env_add=self.env)
        try:
            c = m365b_client.Client("http://127.0.0.1:%d" % port, SECRET)
            status, _, body = c.request("PUT", "/api/tenants/4711", {
                "name": "Bäckerei Brandt", "tenantId": BAKERY,
                "storage": {"kind": "local", "path": self.store},
                "read": {"clientId": "sicherung", "secret": "geheim-lesen"},
                "sim": "http://%s/sim" % addr})
            self.assertEqual(status, 200, body)
            self.code = body["recoveryCode"]
        finally:
            self.assertEqual(stop(proc), 0)
            proc.stdout.close()

    def tearDown(self):
        self.sim.terminate()
        self.sim.wait(timeout=30)
        self.sim.stdout.close()
        self.tmp.cleanup()

    def lauf(self):
        env = dict(os.environ, M365B_DATA=self.data, **self.env)
        r = subprocess.run([BIN, "m365-backup", "lauf", "--kunde", "4711", "--art", "config"],
                           env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        start = next(i for i, l in enumerate(lines) if l.startswith("{"))
        return lines[:start], json.loads("\n".join(lines[start:]))

    def blobs(self):
        """Every blob of the repository, decrypted: id -> content."""
        repo = glob.glob(os.path.join(self.store, "**", "repo.json"), recursive=True)
        self.assertEqual(len(repo), 1, repo)
        keys = subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "mb_repo_keys.py"),
                               FORMATS, repo[0], self.code, "--data"], capture_output=True, text=True)
        self.assertEqual(keys.returncode, 0, keys.stderr)
        data_key = re.search(r"^data (\w+)$", keys.stdout, re.M)
        self.assertIsNotNone(data_key, keys.stdout)
        out = os.path.join(self.tmp.name, "blobs")
        os.makedirs(out, exist_ok=True)
        r = subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "mb_repo_pack.py"), FORMATS,
                            data_key.group(1), os.path.dirname(repo[0]), out],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        blobs = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                blobs[name] = f.read()
        return blobs

    def test_two_runs_store_every_area_once(self):
        progress, job = self.lauf()
        self.assertTrue(progress, "keine Fortschrittszeile")
        for line in progress:
            self.assertRegex(line, r"^(running|ok|warning) Konfiguration \d+/51 ")
        self.assertIn(job["status"], ("ok", "warning"), job)
        result = job["result"]
        self.assertGreater(result["configObjects"], 0)
        self.assertGreater(job["requests"], 51)
        self.assertEqual(result["configAreaErrors"], len(job["warnings"] or []))
        first_new = result["repo"]["newBlobs"]
        self.assertGreater(first_new, 0)

        blobs = self.blobs()
        for content in blobs.values():
            self.assertNotIn(b"secretText", content)
            self.assertNotIn(b"geheim-lesen", content)
        trees = [json.loads(c) for c in blobs.values() if c.startswith(b'[{"error"')
                 or c.startswith(b'[{"group"')]
        self.assertEqual(len(trees), 1)
        areas = trees[0]
        self.assertEqual(len(areas), 51)
        self.assertEqual(areas[0]["key"], "entra.users")
        self.assertEqual(areas[-1]["key"], "exo.mailboxes")
        by_key = {a["key"]: a for a in areas}
        users = by_key["entra.users"]["objects"]
        self.assertTrue(users)
        self.assertEqual([o["id"] for o in users], sorted(o["id"] for o in users))
        for o in users:
            self.assertIn(o["blob"], blobs)
        groups = by_key["entra.groups"]["objects"]
        self.assertTrue(groups)
        group = json.loads(blobs[groups[0]["blob"]])
        self.assertIn("_members", group)
        self.assertEqual(by_key["entra.securityDefaults"]["objects"][0]["id"],
                         json.loads(blobs[by_key["entra.securityDefaults"]["objects"][0]["blob"]])
                         .get("id", "entra.securityDefaults"))
        failed = [a for a in areas if a.get("error")]
        self.assertEqual(len(failed), result["configAreaErrors"])
        for a in failed:
            self.assertIsNone(a["objects"])
            self.assertIn(a["title"] + ": " + a["error"], job["warnings"])
        forbidden = [a for a in failed if a["error"].startswith("keine Berechtigung")]
        for a in forbidden:
            self.assertTrue(a["error"].startswith("keine Berechtigung (%s fehlt?) – Microsoft 403"
                                                  % a["perm"]), a)

        # The second run stores only what changed. The simulator derives a few values from
        # the current second (secret expiries, rollout dates), so those objects may differ;
        # every other object deduplicates.
        _, again = self.lauf()
        new = {k: v for k, v in self.blobs().items() if k not in blobs}
        trees2 = [json.loads(v) for v in new.values() if v.startswith(b'[{"')]
        areas2 = trees2[0] if trees2 else areas
        self.assertEqual(len(areas2), 51)
        before = {(a["key"], o["id"]): o for a in areas for o in a["objects"] or []}
        changed = set()
        for a in areas2:
            for o in a["objects"] or []:
                old = before[(a["key"], o["id"])]
                if old["hash"] == o["hash"]:
                    self.assertEqual(old["blob"], o["blob"])
                    continue
                changed.add(o["blob"])
                stamp = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
                self.assertEqual(stamp.sub(b"T", blobs[old["blob"]]), stamp.sub(b"T", new[o["blob"]]),
                                 (a["key"], o["id"]))
        self.assertEqual(again["result"]["repo"]["newBlobs"], len(changed) + len(trees2),
                         again["result"])
        self.assertLess(len(changed), result["configObjects"] // 4)
        self.assertEqual(again["result"]["configObjects"], result["configObjects"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
