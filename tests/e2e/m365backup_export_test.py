#!/usr/bin/env python3
"""The emergency export "m365-backup notfall-export" as a process of its own, run from a
folder without any data directory: configuration, files and mailboxes backed up from the
role "m365-sim", then read back with the store and the recovery code alone, from the local
folder and from an S3 bucket (moto_server). Files are compared with the simulator's bytes,
messages parsed with python's email package."""
import email
import email.policy
import glob
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import m365b_client  # noqa: E402
import mb_state  # noqa: E402
from m365backup_test import sim_content, start, stop  # noqa: E402
from ports import held_port  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PELKAR_BIN", "pelkar"))
SUPPORT = os.path.join(HERE, "..", "support")
FORMATS = os.path.join(HERE, "..", "..", "docs", "formats.md")
SECRET = "k" * 32
BAKERY = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10"


def safe(name):
    return re.sub(r"[^A-Za-z0-9._-]", "_", name)


def files_below(root):
    out = {}
    for folder, _, names in os.walk(root):
        for n in names:
            path = os.path.join(folder, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


class EmergencyExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.sim, cls.addr = e2e_support.start_sim(BIN, "--listen", "127.0.0.1:0")
        cls.data = os.path.join(cls.tmp.name, "daten")
        cls.store = os.path.join(cls.tmp.name, "speicher")
        cls.env = dict(os.environ, M365B_ALLOW_SIM="1", M365B_DATA=cls.data)
        port = held_port()
        proc, _ = start(cls.data, "dienst", "--listen", "127.0.0.1:%d" % port, secret=SECRET,
                        env_add={"M365B_ALLOW_SIM": "1"})
        try:
            c = m365b_client.Client("http://127.0.0.1:%d" % port, SECRET)
            status, _, answer = c.request("PUT", "/api/tenants/4711", {
                "name": "Bäckerei Brandt", "tenantId": BAKERY,
                "storage": {"kind": "local", "path": cls.store},
                "read": {"clientId": "sicherung", "secret": "geheim-lesen"},
                "sim": "http://%s/sim" % cls.addr})
            assert status == 200, answer
            cls.code = answer["recoveryCode"]
            status, _, answer = c.request("PUT", "/api/tenants/4711/mail/policy",
                                          {"policy": {"backup": True, "userMailboxes": True,
                                                      "shared": True, "calendar": True,
                                                      "contacts": True}})
            assert status == 200, answer
        finally:
            stop(proc)
            proc.stdout.close()
        for art in ("config", "files", "files", "mailbox"):
            r = subprocess.run([BIN, "m365-backup", "lauf", "--kunde", "4711", "--art", art],
                               env=cls.env, capture_output=True, text=True, timeout=600)
            assert r.returncode == 0, r.stdout + r.stderr
            assert re.search(r'"status": "(ok|warning)"', r.stdout), r.stdout
        # The command's own folder: nothing of the service's data lies here.
        cls.empty = os.path.join(cls.tmp.name, "leer")
        os.makedirs(cls.empty)

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait(timeout=30)
        cls.sim.stdout.close()
        cls.tmp.cleanup()

    def export(self, *args, code=None, env_add=None, cwd=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("M365B_")}
        env.update(env_add or {})
        return subprocess.run(
            [BIN, "m365-backup", "notfall-export", "--kunde", "4711", "--code", code or self.code,
             *args], cwd=cwd or self.empty, env=env, capture_output=True, text=True, timeout=600)

    def fresh(self, name):
        cwd = os.path.join(self.tmp.name, name)
        os.makedirs(cwd)
        return cwd

    def state(self, rel):
        with open(FORMATS, encoding="utf-8") as f:
            doc = f.read()
        return mb_state.open_state(doc, self.data, "4711", rel)

    def snapshots(self):
        """Every snapshot record, decrypted with the key the recovery code unwraps."""
        repo = os.path.join(self.store, "4711", "repo.json")
        keys = subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "mb_repo_keys.py"),
                               FORMATS, repo, self.code, "--data"], capture_output=True, text=True)
        self.assertEqual(keys.returncode, 0, keys.stderr)
        data_key = bytes.fromhex(re.search(r"^data (\w+)$", keys.stdout, re.M).group(1))
        enc = hmac.new(data_key, b"tolvi-m365|enc", hashlib.sha256).digest()
        out = []
        for path in sorted(glob.glob(os.path.join(self.store, "4711", "snapshots", "*"))):
            with open(path, "rb") as f:
                sealed = f.read()
            out.append(json.loads(AESGCM(enc).decrypt(sealed[:12], sealed[12:], b"snapshot")))
        return out

    def check_count(self, r, target="out"):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        m = re.fullmatch(r"(\d+) Dateien exportiert nach %s\n" % re.escape(target), r.stdout)
        self.assertTrue(m, r.stdout)
        return int(m.group(1))

    def test_the_newest_snapshots_as_files(self):
        cwd = self.fresh("lokal")
        n = self.check_count(self.export("--speicher", self.store, "--ziel", "out", cwd=cwd))
        self.assertEqual(os.listdir(cwd), ["out"])
        out = os.path.join(cwd, "out")
        folders = os.listdir(out)

        files = 0
        for d in self.state("laufwerke.enc"):
            mine = [f for f in folders if f.endswith("_" + safe(d["name"]))]
            self.assertEqual(len(mine), 1, (d["name"], folders))
            items = self.state("laufwerke/%s.enc" % safe(d["id"]))["items"]

            def path_of(item):
                parts = []
                while item and not item.get("r"):
                    parts.append(item["n"])
                    item = items.get(item.get("p", ""))
                return "/".join(reversed(parts))

            for item in items.values():
                if item.get("f"):
                    continue
                path = os.path.join(out, mine[0], path_of(item))
                with open(path, "rb") as f:
                    got = f.read()
                self.assertEqual(hashlib.sha256(got).hexdigest(),
                                 hashlib.sha256(sim_content(self.addr, BAKERY, d["id"], item["id"])).hexdigest())
                want = datetime.fromisoformat(item["m"].replace("Z", "+00:00")).timestamp()
                self.assertAlmostEqual(os.stat(path).st_mtime, want, delta=1e-6, msg=path)
                files += 1
        self.assertGreater(files, 0)

        config = [f for f in folders if f.endswith("_Mandantenkonfiguration")]
        self.assertEqual(len(config), 1, folders)
        objects = glob.glob(os.path.join(out, config[0], "*", "*.json"))
        self.assertTrue(objects)
        for path in objects:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            value = json.loads(text)
            if isinstance(value, dict) and value:
                self.assertTrue(text.startswith('{\n  "'), text[:40])
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

        messages = [p for p in glob.glob(os.path.join(out, "**", "*.eml"), recursive=True)]
        self.assertTrue(messages, folders)
        for path in messages:
            with open(path, "rb") as f:
                msg = email.message_from_bytes(f.read(), policy=email.policy.default)
            self.assertTrue(msg["From"], path)
            self.assertTrue(msg["Subject"] is not None or msg["Date"], path)
        counted = [p for p in files_below(out) if not p.endswith((".ics", ".vcf"))]
        self.assertEqual(n, len(counted))
        self.assertEqual(n, files + len(objects) + len(messages))

    def test_an_older_drive_snapshot_alone(self):
        drives = [s for s in self.snapshots() if s["kind"] == "drive"]
        by_unit = {}
        for s in drives:
            by_unit.setdefault(s["unit"], []).append(s)
        unit, runs = next((u, r) for u, r in sorted(by_unit.items()) if len(r) == 2)
        older = min(runs, key=lambda s: s["time"])
        cwd = self.fresh("stand")
        n = self.check_count(self.export("--speicher", self.store, "--ziel", "out", "--stand",
                                         older["id"], cwd=cwd))
        out = os.path.join(cwd, "out")
        self.assertEqual(len(os.listdir(out)), 1)
        self.assertTrue(os.listdir(out)[0].endswith("_" + safe(older["unitName"])))
        items = self.state("laufwerke/%s.enc" % safe(unit))["items"]
        self.assertEqual(n, sum(1 for i in items.values() if not i.get("f")))

    def test_a_wrong_code_writes_nothing(self):
        wrong = ("B" if self.code[0] != "B" else "C") + self.code[1:]
        cwd = self.fresh("falsch")
        r = self.export("--speicher", self.store, "--ziel", "out", code=wrong, cwd=cwd)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Wiederherstellungsschlüssel falsch", r.stderr)
        self.assertEqual(os.listdir(cwd), [])
        r = self.export("--speicher", self.store, cwd=cwd)
        self.assertEqual(r.returncode, 1)
        self.assertIn("--kunde, --code und --ziel angeben", r.stderr)

    def test_from_s3(self):
        moto = shutil.which("moto_server")
        self.assertTrue(moto, "moto_server nicht gefunden (siehe README, Tests)")
        port = held_port()
        proc = subprocess.Popen([moto, "-H", "127.0.0.1", "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            import botocore.session
            endpoint = "http://127.0.0.1:%d" % port
            s3 = botocore.session.get_session().create_client(
                "s3", endpoint_url=endpoint, region_name="eu-central-2",
                aws_access_key_id="test", aws_secret_access_key="test")
            # moto's imports take seconds on a quiet machine and many times that on a busy one.
            deadline = time.monotonic() + 120
            while True:
                try:
                    s3.create_bucket(Bucket="notfall", CreateBucketConfiguration={
                        "LocationConstraint": "eu-central-2"})
                    break
                except Exception:  # not listening yet
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            for rel, data in files_below(self.store).items():
                s3.put_object(Bucket="notfall", Key="sicherung/" + rel, Body=data)
            cwd = self.fresh("s3")
            r = self.export("--s3-endpunkt", endpoint, "--s3-bucket", "notfall", "--ziel", "out",
                            cwd=cwd, env_add={"S3_ACCESS_KEY": "test", "S3_SECRET_KEY": "test",
                                              "S3_PATHSTYLE": "1"})
            n = self.check_count(r)
            local = self.fresh("s3-lokal")
            self.assertEqual(self.check_count(self.export("--speicher", self.store, "--ziel",
                                                          "out", cwd=local)), n)
            self.assertEqual(files_below(os.path.join(cwd, "out")),
                             files_below(os.path.join(local, "out")))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
