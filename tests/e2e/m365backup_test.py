#!/usr/bin/env python3
"""The role "m365-backup" driven from outside: its command line, the master key file, the
start line, the end on SIGTERM and the signed API of the running service."""
import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import hostile_clients  # noqa: E402
import m365b_client  # noqa: E402
from ports import held_port  # noqa: E402
from role_start import start_role  # noqa: E402
from e2e_support import wait_for  # noqa: E402
STATE_TOOL = os.path.join(HERE, "..", "support", "mb_state.py")
FORMATS = os.path.join(HERE, "..", "..", "docs", "formats.md")
BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PELKAR_BIN", "pelkar")
NAME = os.path.basename(BIN)
SECRET = "s" * 32


def run(*args, env=None):
    full = dict(os.environ, **(env or {}))
    return subprocess.run([BIN, "m365-backup", *args], env=full, capture_output=True, text=True,
                          timeout=600)


def sim_content(addr, tenant, drive, item):
    """The bytes of a drive item as the simulated tenant holds them."""
    req = urllib.request.Request(
        "http://%s/sim/graph.microsoft.com/v1.0/drives/%s/items/%s/content" % (addr, drive, item),
        headers={"Authorization": "Bearer sim.%s.x" % tenant})
    with urllib.request.urlopen(req) as r:
        return r.read()


# The benches take their ports from here as well.
free_port = held_port


def start(data, *args, secret=SECRET, env_add=None):
    """Starts the service and waits for its start line; returns (process, lines so far)."""
    env = dict(os.environ, M365B_SECRET=secret, M365B_DATA=data, **(env_add or {}))
    env.pop("M365B_SMTP_LISTEN", None)
    proc, _, seen = start_role([BIN, "m365-backup", *args], r"lauscht auf", env=env, timeout=300)
    return proc, seen.splitlines(keepends=True)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=300)


def polled(fetch, done, seconds=300):
    """fetch() asked again until done() holds for its answer or `seconds` have passed; the
    last answer."""
    last = []

    def ask():
        last[:] = [fetch()]
        return done(last[0])

    wait_for(ask, seconds)
    return last[0]


class CommandLine(unittest.TestCase):
    def test_usage_flags_and_not_yet_built_commands(self):
        r = run("xyz")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "Aufruf: " + NAME + " m365-backup "
                         "[dienst|lauf|statistik|notfall-export|archiv-export] …\n")
        r = run("dienst", "--gibt-es-nicht")
        self.assertEqual(r.returncode, 2)
        self.assertIn("-listen", r.stderr)
        self.assertIn("Datenordner (Volume)", r.stderr)
        self.assertEqual(run("-h").returncode, 0)
        self.assertIn("-max-gb float", run("lauf", "-help").stderr)
        r = run("notfall-export", "--gibt-es-nicht")
        self.assertEqual(r.returncode, 2)
        self.assertIn("Stand-ID (leer = jeweils letzter Stand je Laufwerk + Konfiguration)", r.stderr)
        # The report only reads: a folder without master key stays as it was.
        with tempfile.TemporaryDirectory() as empty:
            r = run("statistik", "--data", empty)
            self.assertEqual((r.returncode, r.stdout), (1, ""))
            self.assertIn("kein Datenordner des Sicherungsdienstes (hauptschluessel.key fehlt) – "
                          "es wird nichts angelegt", r.stderr)
            self.assertEqual(os.listdir(empty), [])
        r = run("archiv-export", "--kunde", "4711")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertIn("--kunde, --code und --ziel angeben", r.stderr)
        self.assertIn("m365-backup [dienst|lauf", subprocess.run(
            [BIN, "help"], capture_output=True, text=True).stdout)

    def test_secret_and_lauf_refusals(self):
        with tempfile.TemporaryDirectory() as data:
            r = run("--listen", "127.0.0.1:0", env={"M365B_SECRET": "s" * 31, "M365B_DATA": data})
            self.assertEqual(r.returncode, 1)
            self.assertIn("M365B_SECRET fehlt oder ist kürzer als 32 Zeichen", r.stderr)
            r = run("lauf", "--data", data, "--kunde", "4711", "--art", "nix")
            self.assertEqual(r.returncode, 1)
            self.assertIn("unbekannte Art", r.stderr)
            r = run(env={"M365B_SECRET": SECRET, "M365B_DATA": data,
                         "M365B_SMTP_LISTEN": "127.0.0.1:0",
                         "M365B_SMTP_ALLOW": "10.0.0.300/32"})
            self.assertEqual(r.returncode, 1)
            self.assertIn('M365B_SMTP_ALLOW "10.0.0.300/32": ', r.stderr)


class MasterKey(unittest.TestCase):
    def test_made_once_kept_and_checked(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "daten")
            proc, lines = start(data)
            self.assertEqual(stop(proc), 0)
            out = "".join(lines) + proc.stdout.read().decode()
            proc.stdout.close()
            key_file = os.path.join(data, "hauptschluessel.key")
            with open(key_file) as f:
                text = f.read()
            self.assertEqual(len(text), 45)
            self.assertTrue(text.endswith("\n"))
            self.assertEqual(len(base64.b64decode(text.strip(), validate=True)), 32)
            self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)
            self.assertIn("Neuer Hauptschlüssel erzeugt: " + key_file, out)
            self.assertIn("Achtung: API ohne TLS auf 0.0.0.0:8095 – nur in einem abgeschotteten "
                          "Container-Netz veröffentlichen", out)
            self.assertIn("Pelkar m365-backup 1.3.1 lauscht auf 0.0.0.0:8095, Daten " + data +
                          ", 0 Kunden", out)

            proc, lines = start(data, "dienst", "--listen", "127.0.0.1:0")
            self.assertIn("lauscht auf 127.0.0.1:0", lines[-1])
            self.assertNotIn("ohne TLS", "".join(lines))
            self.assertNotIn("Neuer Hauptschlüssel", "".join(lines))
            self.assertEqual(stop(proc), 0)
            proc.stdout.close()
            with open(key_file) as f:
                self.assertEqual(f.read(), text)

            for size in (31, 33):
                with open(key_file, "w") as f:
                    f.write(base64.b64encode(b"k" * size).decode() + "\n")
                r = run(env={"M365B_SECRET": SECRET, "M365B_DATA": data})
                self.assertEqual(r.returncode, 1)
                self.assertIn("Hauptschlüssel beschädigt", r.stderr)
            with open(key_file, "w") as f:
                f.write(text)
            os.chmod(key_file, 0o644)
            r = run("service", env={"M365B_SECRET": SECRET, "M365B_DATA": data})
            self.assertEqual(r.returncode, 1)
            self.assertIn("Hauptschlüssel " + key_file +
                          ": Dateirechte 0644 zu offen (erwartet 0600)", r.stderr)


class Customers(unittest.TestCase):
    def test_a_damaged_record_is_skipped_and_not_counted(self):
        with tempfile.TemporaryDirectory() as data:
            proc, _ = start(data)
            self.assertEqual(stop(proc), 0)
            proc.stdout.close()
            for customer in ("4711", "4712"):
                # An independent writer of the documented format (Debian's python3 with its
                # cryptography package).
                subprocess.run(["/usr/bin/python3", STATE_TOOL, "seal", FORMATS, data, customer,
                                "kunde.enc"], input='{"customerId": "%s"}' % customer, text=True,
                               check=True)
            path = os.path.join(data, "kunden", "4712", "kunde.enc")
            with open(path, "r+b") as f:
                f.seek(20)
                b = f.read(1)
                f.seek(20)
                f.write(bytes([b[0] ^ 1]))
            proc, lines = start(data)
            self.assertEqual(stop(proc), 0)
            proc.stdout.close()
            self.assertIn(", 1 Kunden", lines[-1])


API_SECRET = "k" * 40


class Api(unittest.TestCase):
    """The listener with the python signer, as the outside management system calls it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.tmp.name, "daten")
        port = held_port()
        self.proc, _ = start(self.data, "dienst", "--listen", "127.0.0.1:%d" % port,
                             secret=API_SECRET)
        self.base = "http://127.0.0.1:%d" % port
        self.c = m365b_client.Client(self.base, API_SECRET)

    def tearDown(self):
        self.assertEqual(stop(self.proc), 0)
        self.proc.stdout.close()
        self.tmp.cleanup()

    def test_unfinished_bodies_hold_no_thread(self):
        held = hostile_clients.unfinished_bodies(self.base[len("http://"):], 300, "/api/config")
        try:
            self.assertEqual(hostile_clients.statuses(self.base[len("http://"):]), [200] * 10)
        finally:
            for s in held:
                s.close()

    def test_health_routes_and_signatures(self):
        r = subprocess.run(["curl", "-s", "-i", self.base + "/healthz"], capture_output=True,
                           timeout=30)
        head, body = r.stdout.decode().split("\r\n\r\n", 1)
        self.assertEqual(body, '{"dienst":"Pelkar m365-backup","ok":true,"tenants":0,'
                               '"version":"1.3.1"}\n')
        self.assertIn("Content-Type: application/json; charset=utf-8", head)
        self.assertIn("Cache-Control: no-store", head)
        self.assertEqual(self.c.request("GET", "/api/other")[::2], (404, {"error": "unbekannt"}))
        status, headers, text = self.c.request("GET", "/x")
        self.assertEqual(status, 404)
        self.assertFalse(text.startswith("{"))

        # Whole seconds on both sides and a loaded machine between them: the exact edge of the
        # 60 s window is the unit test's, which moves the service's clock. Here a request late
        # by up to 40 s still meets each stamp where it was meant to be, inside or outside.
        for name, signing, want in [
                ("+50 s", {"skew": 50}, 200), ("-10 s", {"skew": -10}, 200),
                ("+110 s", {"skew": 110}, 401), ("-75 s", {"skew": -75}, 401),
                ("nonce 16", {"nonce": "n" * 16}, 200), ("nonce 64", {"nonce": "m" * 64}, 200),
                ("nonce 15", {"nonce": "o" * 15}, 401), ("nonce 65", {"nonce": "p" * 65}, 401),
                ("upper-case signature", {"upper": True}, 200),
                ("replayed nonce", {"nonce": "n" * 16}, 401)]:
            status, _, body = self.c.request("GET", "/api/tenants", **signing)
            self.assertEqual(status, want, name)
            if want == 401:
                self.assertEqual(body, {"error": "Signatur ungültig"}, name)

        # A body beyond 8 MiB, signed whole, is cut before its digest.
        status, _, _ = self.c.request("POST", "/api/tenants", b"a" * (9 << 20))
        self.assertEqual(status, 401)

        # A stale time stamp is answered before the body is read: the 401 comes while all but
        # the first MiB of the announced 5 MiB are still to go (the server drops up to 256 KiB
        # of an unread body before it answers).
        line = self.c.partial_request("POST", "/api/tenants", 5 << 20, 1 << 20, skew=-120)
        self.assertIn(" 401 ", line)

    def test_customer_set_up_status_and_operations(self):
        storage = {"kind": "local", "path": os.path.join(self.tmp.name, "speicher")}
        status, _, body = self.c.request("PUT", "/api/tenants/4711",
                                         {"name": "Muster", "storage": storage,
                                          "read": {"clientId": "c", "secret": "geheim"}})
        self.assertEqual(status, 200, body)
        self.assertTrue(body["ok"])
        self.assertIn("recoveryCode", body)
        self.assertEqual(body["tenant"]["read"], {"clientId": "c", "hasSecret": True,
                                                  "hasCert": False})
        self.assertNotIn("geheim", json.dumps(body))
        repo_id = body["tenant"]["repoId"]

        _, _, proto = self.c.request("GET", "/api/tenants/4711/protocol")
        self.assertEqual([e["event"] for e in proto["entries"]], ["repo.init"])
        self.assertEqual(proto["entries"][0]["detail"], "Repository %s angelegt (Verzeichnis %s)"
                         % (repo_id, storage["path"]))

        status, _, body = self.c.request("PUT", "/api/tenants/4711", {"name": "Muster 2"})
        self.assertEqual(status, 200, body)
        self.assertNotIn("recoveryCode", body)
        self.assertEqual(body["tenant"]["storage"]["path"], storage["path"])
        status, _, body = self.c.request("PUT", "/api/tenants/4711", {
            "storage": {"kind": "local", "path": os.path.join(self.tmp.name, "anders")}})
        self.assertEqual(status, 409)
        self.assertTrue(body["error"].startswith(
            "Das Hauptspeicherziel kann nach der Ersteinrichtung nicht gewechselt werden"))
        status, _, body = self.c.request("PUT", "/api/tenants/4711",
                                         {"sim": "http://evil.example/"})
        self.assertEqual((status, body["error"]), (400, "sim muss auf diesen Rechner zeigen "
                                                        "(127.0.0.1, ::1 oder localhost)"))

        _, _, st = self.c.request("GET", "/api/tenants/4711/status")
        self.assertEqual(st["ampel"], "rot")
        self.assertIn("Konfiguration noch nie erfolgreich gesichert", st["ampelGruende"])
        self.assertIn("Dateien noch nie erfolgreich gesichert", st["ampelGruende"])
        self.assertEqual(self.c.request("GET", "/api/tenants/x/status")[::2],
                         (200, {"configured": False}))
        self.assertEqual(self.c.request("GET", "/api/tenants/x")[::2],
                         (404, {"error": "Kunde im Sicherungsdienst nicht eingerichtet"}))

        _, _, t = self.c.request("POST", "/api/tenants/4711/storage-test", {})
        self.assertEqual(t, {"ok": True, "message": "Schreiben/Lesen in Ordnung (Verzeichnis %s)"
                             % storage["path"]})
        _, _, t = self.c.request("POST", "/api/tenants/4711/storage-test", {"which": "archive"})
        self.assertEqual(t, {"ok": False,
                             "message": "Zusatzmodul E-Mail-Sicherung/Archiv nicht gebucht"})
        self.assertEqual(self.c.request("POST", "/api/tenants/4711/run", {})[::2],
                         (400, {"error": "unbekannte Art"}))
        self.assertEqual(self.c.request("GET", "/api/tenants/4711/run")[::2],
                         (404, {"error": "unbekannte Funktion"}))

        # A restore record shows its paths only with a view over every unit (made by the
        # signer the way the outside system makes them); the audit chain is checked
        # independently from the written format.
        restore = [{"id": "r1", "kind": "restore", "warnings": ["Plan.docx fehlt"],
                    "result": {"files": [{"path": "/Projekte/Plan.docx"}]}}]
        subprocess.run(["/usr/bin/python3", STATE_TOOL, "seal", FORMATS, self.data, "4711",
                        "laeufe.enc"], input=json.dumps(restore), text=True, check=True)
        _, _, jobs = self.c.request("GET", "/api/tenants/4711/jobs")
        self.assertEqual(jobs["jobs"][0]["result"]["files"][0]["path"],
                         "/Ordner DF87/Datei C1F1 (.docx)")
        view = m365b_client.make_view(API_SECRET, {"c": "4711", "l": 1, "u": ["*"],
                                                   "e": int(time.time()) + 600})
        _, _, jobs = self.c.request("GET", "/api/tenants/4711/jobs", view=view)
        self.assertEqual(jobs["jobs"][0]["result"]["files"][0]["path"], "/Projekte/Plan.docx")
        self.assertEqual(jobs["jobs"][0]["warnings"], ["Plan.docx fehlt"])
        chain = subprocess.run(["/usr/bin/python3", STATE_TOOL, "audit", FORMATS, self.data,
                                "4711"], capture_output=True, text=True)
        self.assertEqual(chain.stdout.strip(), "ok 1", chain.stderr)

        # The storage move is a job of the service: refused here for its target, and audited.
        status, _, started = self.c.request("POST", "/api/tenants/4711/run",
                                            {"kind": "umzug", "target": {"kind": "local"}})
        self.assertEqual(status, 200, started)
        status, _, record = polled(
            lambda: self.c.request("GET", "/api/tenants/4711/job?id=" + started["job"]),
            lambda got: got[0] == 200)
        self.assertEqual(status, 200, record)
        self.assertEqual((record["status"], record["error"]), ("failed", "Zielart muss s3 sein"))
        # The service records the run first and writes its audit entry after that.
        _, _, proto = polled(lambda: self.c.request("GET", "/api/tenants/4711/protocol"),
                             lambda got: got[2]["entries"][-1]["event"] == "job.umzug")
        self.assertEqual(proto["entries"][-1]["event"], "job.umzug")

        # The statistics, computed on demand and printed by the report beside the running
        # service.
        status, _, stats = self.c.request("POST", "/api/tenants/4711/stats")
        self.assertEqual(status, 200, stats)
        self.assertEqual((stats["workloads"], stats["compression"]), ({}, "best"))
        self.assertGreater(stats["repoBlobBytes"], -1)
        r = run("statistik", "--data", self.data, "--kunde", "4711")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith('== Kunde 4711 (Muster 2)\n  {\n    "compression": '
                                            '"best",\n'), r.stdout)
        self.assertRegex(r.stdout, r'\n  }\n  \(berechnet in [0-9.]+(ms|s|µs)\)\n$')
        self.assertEqual(run("statistik", "--data", self.data, "--kunde", "0815").stdout, "")

        # A customer with a job under way is refused; the move leaves the running jobs only
        # after its record and its audit entry.
        polled(lambda: self.c.request("GET", "/api/tenants"),
               lambda got: not any(t["running"] for t in got[2]["tenants"]))
        status, _, proof = self.c.request("POST", "/api/tenants/4711/crypto-erase",
                                          {"confirm": "4711", "actor": "Anna"})
        self.assertEqual(status, 200, proof)
        self.assertIn("Kryptolöschung", proof["verfahren"])
        self.assertFalse(os.path.exists(os.path.join(self.data, "kunden", "4711")))
        self.assertEqual(self.c.request("GET", "/api/tenants")[::2], (200, {"tenants": []}))


class Tls(unittest.TestCase):
    def test_served_with_the_named_pair_and_refused_without_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = os.path.join(tmp, "c.pem"), os.path.join(tmp, "k.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                            cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost"], check=True,
                           capture_output=True)
            port = held_port()
            proc, lines = start(os.path.join(tmp, "d"), "--listen", "0.0.0.0:%d" % port,
                                env_add={"M365B_TLS_CERT": cert, "M365B_TLS_KEY": key})
            try:
                self.assertNotIn("ohne TLS", "".join(lines))
                r = subprocess.run(["curl", "-s", "--cacert", cert, "https://localhost:%d/healthz"
                                    % port], capture_output=True, text=True, timeout=30)
                self.assertIn('"ok":true', r.stdout)
            finally:
                self.assertEqual(stop(proc), 0)
                proc.stdout.close()
            r = run("--listen", "127.0.0.1:0", env={
                "M365B_SECRET": SECRET, "M365B_DATA": os.path.join(tmp, "d"),
                "M365B_TLS_CERT": os.path.join(tmp, "fehlt.pem"), "M365B_TLS_KEY": key})
            self.assertEqual(r.returncode, 1)
            self.assertIn("TLS-Zertifikat: ", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
