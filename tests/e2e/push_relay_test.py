#!/usr/bin/env python3
"""The role "push-relay" driven from outside: start-up, the unsigned routes, the signature
check and the key configuration, with the outside system's signer and the web-push
library's key generator."""
import base64
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import push_signer  # noqa: E402
from role_start import start_role  # noqa: E402
import hostile_clients  # noqa: E402

BIN = os.environ.get("PELKAR_BIN", "pelkar")
PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standalone", "webpush")
SECRET = b"0123456789abcdef0123456789abcdef"
DEFAULT_HOSTS = ("web.push.apple.com, *.push.apple.com, fcm.googleapis.com, *.googleapis.com, "
                 "updates.push.services.mozilla.com, *.push.services.mozilla.com, "
                 "*.notify.windows.com")
# P-256's group order: one above the largest private scalar.
ORDER = bytes.fromhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def relay_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PUSH_")}
    env["PUSH_SECRET"] = SECRET.decode()
    env.update(extra)
    return env


def start(*args, env=None):
    """Starts the relay and waits for its start line: (process, address, lines so far)."""
    proc, m, seen = start_role(
        [BIN, "push-relay", "--listen", "127.0.0.1:0", *args],
        r"push-relay: Schnittstelle auf (\S+:\d+), zugelassene Push-Dienste: .*\n",
        env=env or relay_env())
    return proc, m.group(1), [seen]


def stop(proc):
    proc.kill()
    out = proc.stdout.read().decode(errors="replace")
    proc.stdout.close()
    proc.wait(10)
    return out


def web_push_keys():
    out = subprocess.run(["npx", "--no-install", "web-push", "generate-vapid-keys", "--json"],
                         cwd=PEERS, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("web-push fehlt (scripts/install-deps): " + out.stderr)
    return json.loads(out.stdout)


class Relay:
    def __init__(self, addr, tls=False):
        host, port = addr.rsplit(":", 1)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.conn = http.client.HTTPSConnection(host, int(port), timeout=30, context=ctx)
        else:
            self.conn = http.client.HTTPConnection(host, int(port), timeout=30)

    def close(self):
        self.conn.close()

    def raw(self, method, target, body=b"", headers=None):
        self.conn.request(method, target, body, headers or {})
        r = self.conn.getresponse()
        data = r.read()
        if r.getheader("Connection", "").lower() == "close":
            self.conn.close()
        return r.status, data, r

    def signed(self, method, target, body=b"", **sign):
        return self.raw(method, target, body,
                        push_signer.headers(SECRET, method, target, body, **sign))

    def json(self, method, target, body=b"", **sign):
        status, data, _ = self.signed(method, target, body, **sign)
        return status, json.loads(data)


class StartTest(unittest.TestCase):
    def test_secret_flags_and_start_line(self):
        short = subprocess.run([BIN, "push-relay", "--listen", "127.0.0.1:0"],
                               env=relay_env(PUSH_SECRET="x" * 31), capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(short.returncode, 1)
        self.assertIn("push-relay: PUSH_SECRET fehlt oder ist kürzer als 32 Zeichen", short.stderr)
        env = relay_env()
        del env["PUSH_SECRET"]
        self.assertEqual(subprocess.run([BIN, "push-relay"], env=env, capture_output=True,
                                        timeout=30).returncode, 1)

        bad = subprocess.run([BIN, "push-relay", "--lauschen", "x"], env=relay_env(),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("-listen", bad.stderr)
        self.assertIn("-mock-listen", bad.stderr)
        self.assertIn("Adresse der internen Schnittstelle (nur Docker-Netz)", bad.stderr)

        # Untrimmed: 31 characters and a space are 32 bytes.
        proc, addr, lines = start(env=relay_env(PUSH_SECRET="x" * 31 + " "))
        out = "".join(lines) + stop(proc)
        self.assertIn("zugelassene Push-Dienste: " + DEFAULT_HOSTS + "\n", out)
        self.assertNotIn("ohne TLS", out)  # loopback needs no warning

    def test_warns_without_tls_and_serves_tls_with_a_certificate(self):
        proc, addr, lines = start("--listen", "0.0.0.0:0")
        out = "".join(lines)
        stop(proc)
        self.assertIn("push-relay: Achtung: Schnittstelle ohne TLS auf 0.0.0.0:", out)
        self.assertIn("nur in einem abgeschotteten Container-Netz veröffentlichen", out)

        missing = subprocess.run([BIN, "push-relay", "--listen", "127.0.0.1:0"],
                                 env=relay_env(PUSH_TLS_CERT="/nicht/da.pem",
                                               PUSH_TLS_KEY="/nicht/da.key"),
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("push-relay: TLS-Zertifikat: ", missing.stderr)

        with tempfile.TemporaryDirectory() as d:
            cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
                            "-days", "1", "-keyout", key, "-out", cert], check=True,
                           capture_output=True)
            proc, addr, lines = start("--listen", "0.0.0.0:0",
                                      env=relay_env(PUSH_TLS_CERT=cert, PUSH_TLS_KEY=key))
            try:
                port = addr.rsplit(":", 1)[1]
                relay = Relay("127.0.0.1:" + port, tls=True)
                status, data, _ = relay.raw("GET", "/healthz")
                relay.close()
                self.assertEqual((status, data), (200, b'{"configured":false,"ok":true}\n'))
            finally:
                out = "".join(lines) + stop(proc)
            self.assertNotIn("ohne TLS", out)


class RoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.addr, _ = start()

    @classmethod
    def tearDownClass(cls):
        cls.log = stop(cls.proc)

    def setUp(self):
        self.relay = Relay(self.addr)

    def tearDown(self):
        self.relay.close()

    def test_unsigned_routes(self):
        for method in ("GET", "POST"):
            status, data, r = self.relay.raw(method, "/healthz")
            self.assertEqual((status, data), (200, b'{"configured":false,"ok":true}\n'))
            self.assertEqual(r.getheader("Content-Type"), "application/json; charset=utf-8")
            self.assertEqual(r.getheader("Cache-Control"), "no-store")
        status, data, _ = self.relay.raw("GET", "/x")
        self.assertEqual((status, data), (404, b"404 page not found\n"))
        status, data, _ = self.relay.raw("GET", "/api")
        self.assertEqual(status, 404)
        for method, target in (("POST", "/api/nix"), ("GET", "/api/send"), ("POST", "/api/status"),
                               ("GET", "/api/config")):
            self.assertEqual(self.relay.json(method, target), (404, {"error": "unbekannt"}), target)
        status, data, _ = self.relay.raw("GET", "/api/status")
        self.assertEqual((status, data), (401, '{"code":"auth","error":"Signatur ungültig"}\n'.encode()))
        self.assertEqual(self.relay.json("GET", "/api/nix", sig="00" * 32)[0], 401)

    def test_signatures(self):
        def fresh():
            return os.urandom(16).hex()

        def until_same_second(send):
            # A stamp exactly 60 s old stays so only while the clock keeps its second; a busy
            # machine may need many tries to stay within one.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                t0 = int(time.time())
                status = send(str(t0 - 60))
                if int(time.time()) == t0:
                    return status
            self.fail("keine Sekunde ohne Wechsel")

        now = lambda: str(int(time.time()))  # noqa: E731
        cases = [
            ("60 s alt", lambda: until_same_second(
                lambda ts: self.relay.signed("GET", "/api/status", ts=ts)[0]), 200),
            ("61 s alt", lambda: self.relay.signed(
                "GET", "/api/status", ts=str(int(time.time()) - 61))[0], 401),
            ("60 s voraus", lambda: self.relay.signed(
                "GET", "/api/status", ts=str(int(time.time()) + 60))[0], 200),
            ("Zeit mit Vorzeichen", lambda: self.relay.signed(
                "GET", "/api/status", ts="+" + now())[0], 200),
            ("Zeit unlesbar", lambda: self.relay.signed("GET", "/api/status", ts="1e9")[0], 401),
            ("Nonce 16", lambda: self.relay.signed("GET", "/api/status", nonce="n" * 16)[0], 200),
            ("Nonce 64", lambda: self.relay.signed("GET", "/api/status", nonce="m" * 64)[0], 200),
            ("Nonce 15", lambda: self.relay.signed("GET", "/api/status", nonce="o" * 15)[0], 401),
            ("Nonce 65", lambda: self.relay.signed("GET", "/api/status", nonce="p" * 65)[0], 401),
            ("Hex groß", lambda: self.relay.signed("GET", "/api/status", sig=str.upper)[0], 200),
            ("kein Hex", lambda: self.relay.signed("GET", "/api/status", sig="zz" * 32)[0], 401),
            ("Abfrage", lambda: self.relay.signed("GET", "/api/status?a=1&b=%20")[0], 200),
            ("Pfad kodiert", lambda: self.relay.signed("GET", "/api/st%61tus")[0], 200),
        ]
        for name, run, want in cases:
            self.assertEqual(run(), want, name)

        # The signature covers the target as sent: the unescaped path does not verify.
        ts, nonce = now(), fresh()
        h = push_signer.headers(SECRET, "GET", "/api/status", ts=ts, nonce=nonce)
        self.assertEqual(self.relay.raw("GET", "/api/st%61tus", b"", h)[0], 401)

        # Replays and nonces that a wrong signature leaves unused.
        ts, nonce = now(), fresh()
        h = push_signer.headers(SECRET, "GET", "/api/status", ts=ts, nonce=nonce)
        self.assertEqual(self.relay.raw("GET", "/api/status", b"", h)[0], 200)
        self.assertEqual(self.relay.raw("GET", "/api/status", b"", h)[0], 401)
        nonce = fresh()
        wrong = push_signer.headers(SECRET, "GET", "/api/status", nonce=nonce, sig="ab" * 32)
        self.assertEqual(self.relay.raw("GET", "/api/status", b"", wrong)[0], 401)
        self.assertEqual(self.relay.signed("GET", "/api/status", nonce=nonce)[0], 200)

        # The five lines signed by openssl.
        ts, nonce, body = now(), fresh(), b'{"x":1}'
        text = push_signer.canonical(ts, nonce, "POST", "/api/nix", body)
        out = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", SECRET.decode()],
                             input=text.encode(), capture_output=True, check=True).stdout.decode()
        sig = out.strip().split()[-1]
        self.assertEqual(self.relay.raw("POST", "/api/nix", body, {
            "X-TOLVI-TS": ts, "X-TOLVI-Nonce": nonce, "X-TOLVI-Sig": sig})[0], 404)

    def test_body_limit(self):
        body = b"x" * 2097152
        self.assertEqual(self.relay.json("POST", "/api/nix", body), (404, {"error": "unbekannt"}))
        # Read in full and signed: a changed last byte no longer verifies.
        h = push_signer.headers(SECRET, "POST", "/api/nix", body)
        self.assertEqual(self.relay.raw("POST", "/api/nix", body[:-1] + b"y", h)[0], 401)
        status, data, _ = self.relay.signed("POST", "/api/nix", body + b"x")
        self.assertEqual((status, data), (413, '{"error":"Anfrage zu groß"}\n'.encode()))
        # Refused before the signature is looked at.
        relay = Relay(self.addr)
        status, data, _ = relay.raw("POST", "/api/config", body + b"x")
        relay.close()
        self.assertEqual((status, data), (413, '{"error":"Anfrage zu groß"}\n'.encode()))


    def test_unfinished_bodies_hold_no_place(self):
        # One more than the relay's cap on requests at once, from enough addresses that their
        # shares cover it: a body that never completes holds a socket, not one of the places.
        held = hostile_clients.unfinished_bodies(self.addr, 33, "/api/send", 2048, addresses=9)
        try:
            self.assertEqual(hostile_clients.statuses(self.addr), [200] * 10)
        finally:
            for s in held:
                s.close()


class ConfigTest(unittest.TestCase):
    def test_key_configuration_and_status(self):
        proc, addr, _ = start(env=relay_env(PUSH_ALLOWED_HOSTS=" FCM.googleapis.com, ,",
                                            PUSH_INSECURE_HOSTS="Localhost:8198",
                                            PUSH_RATE_PER_MIN="120"))
        try:
            relay = Relay(addr)
            status, data, _ = relay.signed("GET", "/api/status")
            self.assertEqual(status, 200)
            st = json.loads(data, object_pairs_hook=lambda pairs: pairs)
            self.assertEqual([k for k, _ in st], sorted(k for k, _ in st))
            st = json.loads(data)
            self.assertEqual(st["allowedHosts"], ["fcm.googleapis.com", "localhost:8198"])
            self.assertEqual((st["configured"], st["ok"], st["lastError"], st["stats"],
                              st["ratePerMin"]), (False, True, "", {}, 120))
            self.assertRegex(st["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertNotIn("publicKey", st)
            self.assertNotIn("lastErrorAt", st)

            keys = web_push_keys()
            config = json.dumps({"PublicKey": keys["publicKey"], "PrivateKey": keys["privateKey"],
                                 "Subject": "mailto:it@tolvi.example"}).encode()
            self.assertEqual(relay.json("POST", "/api/config", config), (200, {"ok": True}))
            st = relay.json("GET", "/api/status")[1]
            self.assertEqual((st["configured"], st["publicKey"], st["subject"]),
                             (True, keys["publicKey"], "mailto:it@tolvi.example"))
            self.assertEqual(relay.raw("GET", "/healthz")[1], b'{"configured":true,"ok":true}\n')

            priv = base64.urlsafe_b64decode(keys["privateKey"] + "==")
            other = web_push_keys()
            subject_msg = "VAPID-Kontakt (subject) muss mit mailto: oder https:// beginnen"
            refusals = [
                ({"privateKey": b64u(priv[:31]), "subject": "mailto:x"},
                 "privater VAPID-Schlüssel ungültig (32 Byte base64url erwartet)"),
                ({"privatekey": b64u(ORDER), "subject": "mailto:x"},
                 "privater VAPID-Schlüssel ungültig"),
                ({"PrivateKey": keys["privateKey"], "PublicKey": other["publicKey"],
                  "Subject": "mailto:x"}, "öffentlicher VAPID-Schlüssel passt nicht zum privaten"),
                ({"PrivateKey": other["privateKey"], "Subject": "MAILTO:x"}, subject_msg),
                ({"PrivateKey": other["privateKey"], "Subject": "http://x"}, subject_msg),
                ({"PrivateKey": 5}, "JSON ungültig"),
            ]
            for body, want in refusals:
                self.assertEqual(relay.json("POST", "/api/config", json.dumps(body).encode()),
                                 (400, {"error": want}), body)
            self.assertEqual(relay.json("POST", "/api/config", b"{kein json"),
                             (400, {"error": "JSON ungültig"}))
            st = relay.json("GET", "/api/status")[1]
            self.assertEqual(st["publicKey"], keys["publicKey"])

            # Lower-case member names, no public key, an https contact: the other key.
            body = json.dumps({"privatekey": other["privateKey"],
                               "subject": "https://tolvi.example", "extra": 1}).encode()
            self.assertEqual(relay.json("POST", "/api/config", body), (200, {"ok": True}))
            st = relay.json("GET", "/api/status")[1]
            self.assertEqual((st["publicKey"], st["subject"]),
                             (other["publicKey"], "https://tolvi.example"))
        finally:
            relay.close()
            log = stop(proc)
        self.assertIn("push-relay: VAPID-Schlüssel gesetzt (" + keys["publicKey"][:12] + "…)", log)
        self.assertNotIn(keys["privateKey"], log)
        self.assertNotIn(keys["publicKey"][:13], log)

    def test_defaults_from_the_environment(self):
        proc, addr, lines = start(env=relay_env(PUSH_ALLOWED_HOSTS=",,,", PUSH_RATE_PER_MIN="0"))
        try:
            relay = Relay(addr)
            st = relay.json("GET", "/api/status")[1]
            relay.close()
            self.assertEqual((st["allowedHosts"], st["ratePerMin"]), ([], 600))
        finally:
            stop(proc)
        proc, addr, lines = start(env=relay_env(PUSH_ALLOWED_HOSTS="  ", PUSH_RATE_PER_MIN="x"))
        try:
            relay = Relay(addr)
            st = relay.json("GET", "/api/status")[1]
            relay.close()
            self.assertEqual((", ".join(st["allowedHosts"]), st["ratePerMin"]),
                             (DEFAULT_HOSTS, 600))
        finally:
            stop(proc)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BIN = sys.argv.pop(1)
    unittest.main()
