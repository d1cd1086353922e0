#!/usr/bin/env python3
"""The file backup of the role "m365-backup" against the role "m365-sim", with the counting
proxy of tests/support between them: runs of "lauf --art files", every tree and blob
decrypted from the written format, the hashes checked against the simulator's own bytes."""
import datetime
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import m365b_client  # noqa: E402
import mb_state  # noqa: E402
from m365backup_test import sim_content, start, stop  # noqa: E402
from ports import held_port  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PELKAR_BIN", "pelkar")
SUPPORT = os.path.join(HERE, "..", "support")
FORMATS = os.path.join(HERE, "..", "..", "docs", "formats.md")
SECRET = "k" * 32
BAKERY = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10"


def port_line(proc):
    line = proc.stdout.readline()
    m = re.match(r"PORT (\d+)", line)
    if not m:
        raise RuntimeError("Proxy startet nicht: " + line)
    return int(m.group(1))


class FileBackup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sim, self.addr = e2e_support.start_sim(BIN, "--listen", "127.0.0.1:0")
        self.proxy = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SUPPORT, "count_proxy.py"), "--port-line",
             "--target", "http://" + self.addr], stdout=subprocess.PIPE, text=True)
        self.proxy_addr = "127.0.0.1:%d" % port_line(self.proxy)
        self.data = os.path.join(self.tmp.name, "daten")
        self.store = os.path.join(self.tmp.name, "speicher")
        self.env = {"M365B_ALLOW_SIM": "1"}
        first = self.configure({
            "name": "Bäckerei Brandt", "tenantId": BAKERY,
            "storage": {"kind": "local", "path": self.store},
            "read": {"clientId": "sicherung", "secret": "geheim-lesen"},
            "sim": "http://%s/sim" % self.proxy_addr})
        self.code = first["recoveryCode"]
        self.policy = first["tenant"]["policy"]

    def configure(self, body):
        port = held_port()
        proc, _ = start(self.data, "dienst", "--listen", "127.0.0.1:%d" % port, secret=SECRET,
                        env_add=self.env)
        try:
            c = m365b_client.Client("http://127.0.0.1:%d" % port, SECRET)
            status, _, answer = c.request("PUT", "/api/tenants/4711", body)
            self.assertEqual(status, 200, answer)
            return answer
        finally:
            self.assertEqual(stop(proc), 0)
            proc.stdout.close()

    def tearDown(self):
        for p in (self.proxy, self.sim):
            p.terminate()
            p.wait(timeout=30)
            p.stdout.close()
        self.tmp.cleanup()

    def lauf(self, *extra):
        env = dict(os.environ, M365B_DATA=self.data, **self.env)
        r = subprocess.run([BIN, "m365-backup", "lauf", "--kunde", "4711", "--art", "files",
                            *extra], env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        begin = next(i for i, l in enumerate(lines) if l.startswith("{"))
        return json.loads("\n".join(lines[begin:]))

    def counts(self):
        with urllib.request.urlopen("http://%s/_zaehler?leeren=1" % self.proxy_addr) as r:
            return json.loads(r.read())

    def contents(self, counts):
        return sum(n for k, n in counts.items() if k.startswith("GET ") and k.endswith("/content"))

    def state(self, rel):
        with open(FORMATS, encoding="utf-8") as f:
            doc = f.read()
        return mb_state.open_state(doc, self.data, "4711", rel)

    def blobs(self):
        repo = glob.glob(os.path.join(self.store, "**", "repo.json"), recursive=True)
        keys = subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "mb_repo_keys.py"),
                               FORMATS, repo[0], self.code, "--data"], capture_output=True, text=True)
        self.assertEqual(keys.returncode, 0, keys.stderr)
        data_key = re.search(r"^data (\w+)$", keys.stdout, re.M).group(1)
        out = os.path.join(self.tmp.name, "blobs")
        os.makedirs(out, exist_ok=True)
        r = subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "mb_repo_pack.py"), FORMATS,
                            data_key, os.path.dirname(repo[0]), out], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        blobs = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                blobs[name] = f.read()
        return blobs

    def test_two_runs_and_the_volume_limit(self):
        job = self.lauf()
        self.assertIn(job["status"], ("ok", "warning"), job)
        result = job["result"]
        drives = self.state("laufwerke.enc")
        self.assertGreater(len(drives), 1)
        self.assertEqual(result["drivesFound"], len(drives))
        self.assertEqual(result["drives"], len(drives))
        self.assertTrue(any(d["type"] == "onedrive" for d in drives))
        self.assertTrue(any(d["type"] != "onedrive" for d in drives))
        first = self.counts()
        self.assertGreater(self.contents(first), 0)

        blobs = self.blobs()
        trees = {}
        for d in drives:
            st = self.state("laufwerke/%s.enc" % re.sub(r"[^A-Za-z0-9._-]", "_", d["id"]))
            self.assertNotIn("nextLink", st)
            self.assertIn("deltaLink", st)
            trees[d["id"]] = st["items"]
        files = 0
        for d in drives:
            for item in trees[d["id"]].values():
                if item.get("f"):
                    continue
                files += 1
                self.assertEqual(item.get("oq"), item.get("q"), item)
                data = sim_content(self.addr, BAKERY, d["id"], item["id"])
                self.assertEqual(item["h"], hashlib.sha256(data).hexdigest(), item)
                stored = b"".join(blobs[k] for k in item.get("k", []))
                self.assertEqual(stored, data)
        self.assertEqual(result["files"], files)
        docs = [d for d in drives if d["type"] != "onedrive" and d["name"].endswith(" – Dokumente")]
        self.assertTrue(docs, drives)
        items = trees[docs[0]["id"]].values()
        self.assertEqual(sum(1 for i in items if i.get("r")), 1)
        self.assertEqual(sum(1 for i in items if i.get("f") and not i.get("r")), 7)
        self.assertEqual(sum(1 for i in items if not i.get("f")), 64)

        # Unchanged: nothing fetched, nothing new stored (so every tree keeps its blob ids).
        again = self.lauf()
        self.assertIn(again["status"], ("ok", "warning"), again)
        self.assertEqual(again["result"]["newFiles"], 0)
        self.assertEqual(again["result"]["changed"], 0)
        self.assertEqual(again["result"]["repo"]["newBlobs"], 0, again["result"])
        self.assertEqual(self.contents(self.counts()), 0)

    def test_volume_limit_leaves_the_rest_for_the_next_run(self):
        # One download at a time: with the default four, every file of the simulator's
        # three-file OneDrive is under way before the first one passes the limit.
        self.configure({"policy": dict(self.policy, maxParallel=1)})
        job = self.lauf("--max-gb", "0.000000001")
        self.assertEqual(job["status"], "partial", job)
        self.assertGreater(job["result"]["skippedDrives"], 0)
        self.assertEqual(self.contents(self.counts()), 1)
        drives = self.state("laufwerke.enc")
        path = "laufwerke/%s.enc" % re.sub(r"[^A-Za-z0-9._-]", "_", drives[0]["id"])
        st = self.state(path)
        self.assertIn("nextLink", st)
        pending = [i["id"] for i in st["items"].values() if i.get("x")]
        self.assertEqual(len(pending), 2, st["items"])

        rest = self.lauf()
        self.assertIn(rest["status"], ("ok", "warning"), rest)
        fetched = [k for k, n in self.counts().items()
                   if k.startswith("GET ") and k.endswith("/content")]
        for i in pending:
            self.assertTrue(any("/items/%s/content" % i in k for k in fetched), fetched)
        st = self.state(path)
        self.assertNotIn("nextLink", st)
        for i in pending:
            self.assertNotIn("x", st["items"][i])
            self.assertIn("k", st["items"][i])

    def test_a_killed_run_is_recorded_at_the_next_start(self):
        # The proxy stopped: the run hangs at its first request to the tenant, with its
        # marker written, until it is killed.
        os.kill(self.proxy.pid, signal.SIGSTOP)
        env = dict(os.environ, M365B_DATA=self.data, **self.env)
        proc = subprocess.Popen([BIN, "m365-backup", "lauf", "--kunde", "4711", "--art", "files"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        markers = os.path.join(self.data, "kunden", "4711", "laufend")
        try:
            # The marker is written under a temporary name first; only the finished one
            # names the run.
            def marker():
                names = os.listdir(markers) if os.path.isdir(markers) else []
                return [n for n in names if n.endswith(".enc")]
            e2e_support.wait_for(lambda: proc.poll() is not None or marker())
            self.assertIsNone(proc.poll(), "der Lauf endete vor dem Abbruch")
            killed = marker()[0][:-len(".enc")]
            self.assertTrue(e2e_support.wait_for(self.lock_placed), "keine Sperre des Laufs")
            proc.kill()
            proc.wait(timeout=30)
        finally:
            os.kill(self.proxy.pid, signal.SIGCONT)
        self.assertNotIn(killed, [r["id"] for r in self.runs()])
        # The killed process's lock stays behind; its process is gone, so the next run of
        # this machine takes it over at once, exclusive as maintenance wants it.
        self.assertEqual(len(self.locks()), 1)
        maint = self.result(self.lauf_any("maintenance"))
        self.assertEqual(maint["status"], "ok", maint)

        job = self.lauf()
        self.assertIn(job["status"], ("ok", "warning"), job)
        runs = self.runs()
        self.assertEqual([r["id"] for r in runs], [killed, maint["id"], job["id"]])
        self.assertEqual(runs[0]["status"], "cancelled")
        self.assertEqual(runs[0]["error"], "abgebrochen")
        self.assertEqual(runs[0]["kind"], "files")
        self.assertEqual(os.listdir(markers), [])

    def locks_dir(self):
        repo = glob.glob(os.path.join(self.store, "**", "repo.json"), recursive=True)
        return os.path.join(os.path.dirname(repo[0]), "locks")

    def locks(self):
        d = self.locks_dir()
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def lock_placed(self):
        # A lock is written under a temporary name, synced and then linked into place, so the
        # folder shows the temporary name first and both names for a moment after.
        names = self.locks()
        return bool(names) and not any(".tmp" in n for n in names)

    def lauf_any(self, kind):
        env = dict(os.environ, M365B_DATA=self.data, **self.env)
        return subprocess.Popen([BIN, "m365-backup", "lauf", "--kunde", "4711", "--art", kind],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)

    def result(self, proc):
        out, _ = proc.communicate(timeout=600)
        self.assertEqual(proc.returncode, 0, out)
        lines = out.splitlines()
        begin = next(i for i, l in enumerate(lines) if l.startswith("{"))
        return json.loads("\n".join(lines[begin:]))

    def test_maintenance_beside_a_running_backup_is_refused_and_rounds_stay_clean(self):
        # Every unit keeps its newest snapshot only, so that each maintenance deletes.
        self.configure({"policy": dict(self.policy, keep={
            "last": 0, "daily": 0, "weekly": 0, "monthly": 0, "yearly": 0})})
        self.lauf()
        os.kill(self.proxy.pid, signal.SIGSTOP)
        files = self.lauf_any("files")
        try:
            e2e_support.wait_for(lambda: files.poll() is not None or self.lock_placed())
            self.assertIsNone(files.poll(), "der Lauf endete vor der Prüfung")
            self.assertEqual(len(self.locks()), 1)
            self.assertTrue(self.locks()[0].startswith("geteilt-"), self.locks())
            maint = self.result(self.lauf_any("maintenance"))
        finally:
            os.kill(self.proxy.pid, signal.SIGCONT)
        self.assertEqual(maint["status"], "failed", maint)
        self.assertRegex(maint["error"], r"^Repository gesperrt: geteilte Sperre von Host \S+, "
                         r"Prozess %d, Auftrag \S+ files, zuletzt erneuert " % files.pid)
        self.assertNotIn("snapshotsRemoved", maint["result"])
        self.assertIn(self.result(files)["status"], ("ok", "warning"))
        self.assertEqual(self.locks(), [])

        # Side by side, started together: each either runs alone or is refused.
        ran = {"files": 0, "maintenance": 0}
        for _ in range(8):
            procs = {k: self.lauf_any(k) for k in ran}
            for kind, proc in procs.items():
                job = self.result(proc)
                if job["status"] == "failed":
                    self.assertTrue(job["error"].startswith("Repository gesperrt: "), job)
                else:
                    self.assertIn(job["status"], ("ok", "warning"), job)
                    ran[kind] += 1
        self.assertGreater(ran["files"] + ran["maintenance"], 0)
        check = self.result(self.lauf_any("verify"))
        self.assertEqual(check["status"], "ok", check)
        self.assertEqual(check["result"]["missingBlobs"], 0)
        self.assertEqual(self.locks(), [])

    def test_a_stale_lock_of_another_machine_is_taken_over(self):
        self.lauf()
        os.makedirs(self.locks_dir(), exist_ok=True)

        def foreign(name, age):
            at = datetime.datetime.now(datetime.timezone.utc) - age
            with open(os.path.join(self.locks_dir(), name), "w") as f:
                json.dump({"art": "exklusiv", "refreshed": at.strftime("%Y-%m-%dT%H:%M:%SZ"),
                           "holder": {"host": "anderer-rechner", "pid": 4242, "start": "x",
                                      "job": "20260101-050000-abcdef maintenance"}}, f)

        # Refreshed just now: its holder may still work, so the backup waits its turn.
        foreign("exklusiv-frisch-0", datetime.timedelta(0))
        job = self.result(self.lauf_any("files"))
        self.assertEqual(job["status"], "failed", job)
        self.assertRegex(job["error"], r"^Repository gesperrt: exklusive Sperre von Host "
                         r"anderer-rechner, Prozess 4242, Auftrag 20260101-050000-abcdef "
                         r"maintenance")
        os.remove(os.path.join(self.locks_dir(), "exklusiv-frisch-0"))
        # Not refreshed for longer than the stale time: taken over.
        foreign("exklusiv-alt-0", datetime.timedelta(hours=2))
        job = self.result(self.lauf_any("files"))
        self.assertIn(job["status"], ("ok", "warning"), job)
        self.assertEqual(self.locks(), [])

    def runs(self):
        try:
            return self.state("laeufe.enc")
        except FileNotFoundError:
            return []


class LostIndexFile(unittest.TestCase):
    """An index file lost from the store under the running service, on a local folder and on
    S3 with Object Lock: the service's weekly check finds it, the next backup and maintenance
    heal it, and every file then downloads through the service's API as the simulator holds
    it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sim, self.addr = e2e_support.start_sim(BIN, "--listen", "127.0.0.1:0")
        self.data = os.path.join(self.tmp.name, "daten")
        self.peers = []

    def tearDown(self):
        if getattr(self, "svc", None):
            self.assertEqual(stop(self.svc), 0)
        for p in self.peers + [self.sim]:
            p.terminate()
            p.wait(timeout=30)
        self.tmp.cleanup()

    def serve(self, storage):
        port = held_port()
        self.svc, _ = start(self.data, "dienst", "--listen", "127.0.0.1:%d" % port,
                            secret=SECRET, env_add={"M365B_ALLOW_SIM": "1"})
        # The service's log goes on while it runs; a pipe nobody reads would stop it.
        threading.Thread(target=self.svc.stdout.read, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % port
        self.api = m365b_client.Client(self.base, SECRET)
        status, _, answer = self.api.request("PUT", "/api/tenants/4711", {
            "name": "Bäckerei Brandt", "tenantId": BAKERY, "storage": storage,
            "read": {"clientId": "sicherung", "secret": "geheim-lesen"},
            "sim": "http://%s/sim" % self.addr})
        self.assertEqual(status, 200, answer)

    def run_job(self, kind):
        started = e2e_support.wait_for(lambda: self.try_start(kind), timeout=300)
        self.assertTrue(started, kind)
        record = e2e_support.wait_for(lambda: self.record(started), timeout=600)
        self.assertTrue(record, kind)
        return record

    def record(self, job):
        status, _, answer = self.api.request("GET", "/api/tenants/4711/job?id=" + job)
        return answer if status == 200 else None

    def try_start(self, kind):
        # The run before is recorded a moment before the service lets the next one start.
        status, _, answer = self.api.request("POST", "/api/tenants/4711/run", {"kind": kind})
        if status == 409 and "läuft bereits" in answer.get("error", ""):
            return None
        self.assertEqual(status, 200, answer)
        return answer["job"]

    def download(self, snapshot, item):
        uri = "/api/tenants/4711/download?snapshot=%s&items=%s" % (snapshot, item)
        view = m365b_client.make_view(SECRET, {"c": "4711", "l": 2, "u": ["*"],
                                               "e": int(time.time()) + 600})
        headers = m365b_client.sign_headers(SECRET, "GET", uri)
        headers["X-TOLVI-View"] = view
        req = urllib.request.Request(self.base + uri, headers=headers)
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.read()

    def state(self, rel):
        with open(FORMATS, encoding="utf-8") as f:
            doc = f.read()
        return mb_state.open_state(doc, self.data, "4711", rel)

    def lose_and_heal(self, index_files, remove, damage):
        first = self.run_job("files")
        self.assertIn(first["status"], ("ok", "warning"), first)
        self.assertEqual(self.run_job("verify")["status"], "ok")
        # Each index file of a first backup names packs of its own; the largest names the
        # chunks of the most files.
        files = index_files()
        self.assertGreater(len(files), 1)
        remove(max(files, key=lambda f: f[1])[0])

        check = self.run_job("verify")
        self.assertEqual(check["status"], "failed", check)
        self.assertTrue(any("fehlen im Index" in e for e in check["result"]["errors"]), check)

        healed = self.run_job("files")
        self.assertEqual(healed["status"], "warning", healed)
        self.assertGreater(healed["result"]["healed"], 0, healed["result"])
        self.assertTrue(any("neu gespeichert" in w for w in healed["warnings"]), healed)
        # The first run's snapshots still name blobs only the unnamed packs hold: maintenance
        # indexes those packs again from their own tables.
        maint = self.run_job("maintenance")
        self.assertEqual(maint["status"], "warning", maint)
        self.assertGreater(maint["result"]["reindexedBlobs"], 0, maint["result"])
        self.assertEqual(self.run_job("verify")["status"], "ok")

        # Every file of the newest snapshot of every drive, through the API, byte for byte.
        _, _, listed = self.api.request("GET", "/api/tenants/4711/snapshots?kind=drive")
        newest = {}
        for snap in listed["snapshots"]:  # newest first
            newest.setdefault(snap["unit"], snap["id"])
        downloaded = 0
        for d in self.state("laufwerke.enc"):
            st = self.state("laufwerke/%s.enc" % re.sub(r"[^A-Za-z0-9._-]", "_", d["id"]))
            for item in st["items"].values():
                if item.get("f"):
                    continue
                got = self.download(newest[d["id"]], item["id"])
                self.assertEqual(hashlib.sha256(got).hexdigest(),
                                 hashlib.sha256(sim_content(self.addr, BAKERY, d["id"], item["id"])).hexdigest(),
                                 item)
                downloaded += 1
        self.assertGreater(downloaded, 0)
        again = self.run_job("files")
        self.assertEqual(again["result"]["healed"], 0, again["result"])

        # An index file damaged where it lies is found by the next check of the same process,
        # which read the sound copy before.
        damage(index_files()[0][0])
        check = self.run_job("verify")
        self.assertEqual(check["status"], "failed", check)
        self.assertIn("nicht lesbar", check["error"])

    def test_on_a_local_folder(self):
        store = os.path.join(self.tmp.name, "speicher")
        self.serve({"kind": "local", "path": store})
        index = lambda: [(f, os.path.getsize(f))
                         for f in sorted(glob.glob(os.path.join(store, "4711", "index", "*")))]

        def remove(path):
            os.chmod(path, 0o600)
            os.remove(path)

        def damage(path):
            os.chmod(path, 0o600)
            with open(path, "r+b") as f:
                f.seek(-1, os.SEEK_END)
                last = f.read(1)
                f.seek(-1, os.SEEK_END)
                f.write(bytes([last[0] ^ 1]))
            os.chmod(path, 0o400)

        self.lose_and_heal(index, remove, damage)

    def test_on_s3_with_object_lock(self):
        moto = shutil.which("moto_server")
        self.assertTrue(moto, "moto_server nicht gefunden (siehe README, Tests)")
        port = held_port()
        self.peers.append(subprocess.Popen([moto, "-H", "127.0.0.1", "-p", str(port)],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        endpoint = "http://127.0.0.1:%d" % port
        import botocore.session
        s3 = botocore.session.get_session().create_client(
            "s3", endpoint_url=endpoint, region_name="us-east-1",
            aws_access_key_id="test", aws_secret_access_key="test")
        # moto's imports take seconds on a quiet machine and many times that on a busy one.
        created = e2e_support.wait_for(lambda: self.bucket(s3), timeout=120)
        self.assertTrue(created, "moto_server antwortet nicht")
        # The shim answers the retention queries that maintenance's version cleanup sends.
        shim = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "s3_retention_shim.py"),
                                 "--upstream", endpoint, "--listen", "127.0.0.1:0"],
                                stdout=subprocess.PIPE, text=True)
        self.peers.append(shim)
        self.serve({"kind": "s3", "endpoint": "http://127.0.0.1:%d" % port_line(shim),
                    "bucket": "sicherung", "accessKey": "test", "secretKey": "test",
                    "pathStyle": True, "lockMode": "governance", "lockDays": 1})

        def index():
            got = s3.list_objects_v2(Bucket="sicherung", Prefix="sicherung/4711/index/")
            return sorted((o["Key"], o["Size"]) for o in got.get("Contents", []))

        def damage(key):
            body = s3.get_object(Bucket="sicherung", Key=key)["Body"].read()
            s3.put_object(Bucket="sicherung", Key=key, Body=body[:-1] + bytes([body[-1] ^ 1]))

        # A plain delete, as an operator's tool sends it: on a bucket with Object Lock it
        # leaves a delete marker over the retained version.
        self.lose_and_heal(index, lambda key: s3.delete_object(Bucket="sicherung", Key=key),
                           damage)

    def bucket(self, s3):
        try:
            s3.create_bucket(Bucket="sicherung", ObjectLockEnabledForBucket=True)
            return True
        except Exception:  # not listening yet
            return False


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
