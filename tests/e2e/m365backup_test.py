#!/usr/bin/env python3
"""The role "m365-backup" driven from outside: its command line, the master key file, the
start line and the end on SIGTERM."""
import base64
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
STATE_TOOL = os.path.join(HERE, "..", "support", "mb_state.py")
FORMATS = os.path.join(HERE, "..", "..", "docs", "formats.md")
BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PELKAR_BIN", "pelkar")
NAME = os.path.basename(BIN)
SECRET = "s" * 32


def run(*args, env=None):
    full = dict(os.environ, **(env or {}))
    return subprocess.run([BIN, "m365-backup", *args], env=full, capture_output=True, text=True,
                          timeout=60)


def start(data, *args, secret=SECRET):
    """Starts the service and waits for its start line; returns (process, lines so far)."""
    env = dict(os.environ, M365B_SECRET=secret, M365B_DATA=data)
    env.pop("M365B_SMTP_LISTEN", None)
    proc = subprocess.Popen([BIN, "m365-backup", *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    # Read from the pipe itself: a buffered reader may hold lines that select no longer sees.
    fd, seen, deadline = proc.stdout.fileno(), b"", time.time() + 60
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen += chunk
        lines = seen.decode("utf-8", "replace").splitlines(keepends=True)
        if any("lauscht auf" in line for line in lines):
            return proc, lines
    proc.kill()
    raise AssertionError("keine Startzeile: " + seen.decode("utf-8", "replace"))


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=60)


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
        for word in ("statistik", "notfall-export", "archiv-export"):
            r = run(word)
            self.assertEqual((r.returncode, r.stdout), (2, "noch nicht verfügbar\n"), word)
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
                         "M365B_SMTP_LISTEN": "127.0.0.1:0"})
            self.assertEqual(r.returncode, 1)
            self.assertIn("Journaling-Empfänger noch nicht verfügbar", r.stderr)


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
            self.assertIn("Pelkar m365-backup 1.3.1 lauscht auf 0.0.0.0:8095, Daten " + data +
                          ", 0 Kunden", out)

            proc, lines = start(data, "dienst", "--listen", "127.0.0.1:0")
            self.assertIn("lauscht auf 127.0.0.1:0", lines[-1])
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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
