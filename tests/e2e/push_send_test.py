#!/usr/bin/env python3
"""The push relay's deliveries driven from outside: batches through "/api/send" to the mock
push service that the same role serves, subscriptions made and messages decrypted as a
browser does (node's crypto and http_ece), and the web-push library as a second sender."""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import push_relay_test as prt  # noqa: E402

SUBJECT = "mailto:it@tolvi.example"


def node(script, *args):
    out = subprocess.run(["node", os.path.join(prt.PEERS, script), *args], cwd=prt.PEERS,
                         capture_output=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError(script + ": " + out.stderr.decode(errors="replace"))
    return out.stdout


def subscriber():
    priv, pub, auth = node("subscriber.js").decode().split()
    return {"priv": priv, "p256dh": pub, "auth": auth}


def start_mock():
    """A relay process that serves the mock push service; (process, "127.0.0.1:port")."""
    proc, _, lines = prt.start("--mock-listen", "127.0.0.1:0")
    m = re.search(r"push-relay: Test-Push-Dienst auf (\S+) \(nur Entwicklung\)\n", lines[0])
    if not m:
        prt.stop(proc)
        raise RuntimeError("kein Test-Push-Dienst: " + lines[0])
    return proc, m.group(1)


def start_relay(mock, **env):
    env.setdefault("PUSH_ALLOWED_HOSTS", "push.example.org")
    proc, addr, _ = prt.start(env=prt.relay_env(PUSH_INSECURE_HOSTS=mock, **env))
    return proc, prt.Relay(addr)


def configure(relay, keys):
    body = json.dumps({"PublicKey": keys["publicKey"], "PrivateKey": keys["privateKey"],
                       "Subject": SUBJECT}).encode()
    status, _ = relay.json("POST", "/api/config", body)
    assert status == 200


def send(relay, messages):
    return relay.json("POST", "/api/send", json.dumps({"messages": messages}).encode())


def message(mock, sub, path, **extra):
    m = {"id": path.rsplit("/", 1)[1], "endpoint": "http://%s%s" % (mock, path), "p256dh": sub["p256dh"],
         "auth": sub["auth"], "payload": "Hallo"}
    m.update(extra)
    return m


def mock_call(mock, method, target, body=b"", headers=None):
    host, port = mock.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        conn.request(method, target, body, headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def mock_messages(mock):
    status, data = mock_call(mock, "GET", "/mock/messages")
    assert status == 200
    return json.loads(data)["messages"]


class DeliveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = prt.web_push_keys()
        cls.sub = subscriber()
        cls.mock_proc, cls.mock = start_mock()

    @classmethod
    def tearDownClass(cls):
        prt.stop(cls.mock_proc)

    def test_end_to_end(self):
        proc, relay = start_relay(self.mock)
        try:
            configure(relay, self.keys)
            payload = "Ticket 4711: Drucker im 2. OG steht – bitte prüfen"
            msgs = [message(self.mock, self.sub, "/push/abc", payload=payload, ttl=0,
                            urgency="HIGH", topic="t" * 33),
                    message(self.mock, self.sub, "/push/gone-x")]
            status, out = send(relay, msgs)
            self.assertEqual(status, 200)
            self.assertEqual(out["results"], [
                {"id": "abc", "status": "sent", "code": 201},
                {"id": "gone-x", "status": "gone", "code": 410,
                 "detail": "Abo abgelaufen oder abgemeldet"}])
            rec = [m for m in mock_messages(self.mock) if m["id"] == "abc"][-1]
            self.assertEqual((rec["aud"], rec["sub"], rec["ttl"], rec["urgency"], rec["topic"]),
                             ("http://" + self.mock, SUBJECT, "3600", "normal", ""))
            self.assertRegex(rec["at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            with tempfile.NamedTemporaryFile() as f:
                f.write(__import__("base64").b64decode(rec["body"]))
                f.flush()
                plain = node("decrypt.js", f.name, self.sub["priv"], self.sub["p256dh"],
                             self.sub["auth"])
            self.assertEqual(plain.decode(), payload)
            st = relay.json("GET", "/api/status")[1]
            self.assertEqual(st["stats"], {"gone": 1, "sent": 1})
        finally:
            relay.close()
            log = prt.stop(proc)
        self.assertIn("push-relay: gone-x %s/…gone-x → gone 410 Abo abgelaufen oder "
                      "abgemeldet\n" % self.mock, log)
        self.assertNotIn("/push/", log)

        # The web-push library, as another application server, is accepted too.
        code = node("send.js", "http://%s/push/lib" % self.mock, self.sub["p256dh"],
                    self.sub["auth"], SUBJECT, self.keys["publicKey"], self.keys["privateKey"],
                    "von web-push")
        self.assertEqual(code, b"201")
        rec = [m for m in mock_messages(self.mock) if m["id"] == "lib"][-1]
        self.assertEqual((rec["ttl"], rec["sub"]), ("120", SUBJECT))

    def test_batches(self):
        proc, relay = start_relay(self.mock)
        try:
            status, out = send(relay, [])
            self.assertEqual((status, out),
                             (409, {"code": "needConfig", "error": "VAPID-Schlüssel fehlt"}))
            self.assertEqual(relay.json("POST", "/api/send", b'{"messages":"x"}'),
                             (400, {"error": "JSON ungültig"}))
            configure(relay, self.keys)
            before = mock_messages(self.mock)
            many = [message(self.mock, self.sub, "/push/b%d" % i) for i in range(501)]
            self.assertEqual(send(relay, many),
                             (400, {"error": "höchstens 500 Nachrichten je Anfrage"}))
            self.assertEqual(mock_messages(self.mock), before)
            status, out = send(relay, many[:500])
            self.assertEqual(status, 200)
            self.assertEqual([r["id"] for r in out["results"]], [m["id"] for m in many[:500]])
            self.assertEqual({r["status"] for r in out["results"]}, {"sent"})

            # Thirty deliveries to one endpoint within a minute, then "ratelimited"; another
            # endpoint still gets through.
            same = [message(self.mock, self.sub, "/push/same", id="s%d" % i) for i in range(31)]
            status, out = send(relay, same + [message(self.mock, self.sub, "/push/other")])
            words = [r["status"] for r in out["results"]]
            self.assertEqual((words[:31].count("sent"), words[:31].count("ratelimited"),
                              words[31]), (30, 1, "sent"))
            limited = [r for r in out["results"] if r["status"] == "ratelimited"]
            self.assertEqual(limited[0].get("detail"), "Ratenbegrenzung")
        finally:
            relay.close()
            prt.stop(proc)

        # Two per minute in all; a message refused for its keys uses none of them.
        proc, relay = start_relay(self.mock, PUSH_RATE_PER_MIN="2")
        try:
            configure(relay, self.keys)
            msgs = [message(self.mock, self.sub, "/push/r0", p256dh="!!"),
                    message(self.mock, self.sub, "/push/r1"),
                    message(self.mock, self.sub, "/push/r2"),
                    message(self.mock, self.sub, "/push/r3")]
            status, out = send(relay, msgs)
            self.assertEqual(out["results"][0],
                             {"id": "r0", "status": "invalid",
                              "detail": "Schlüssel des Abos ungültig"})
            words = sorted(r["status"] for r in out["results"][1:])
            self.assertEqual(words, ["ratelimited", "sent", "sent"])
            self.assertEqual(relay.json("GET", "/api/status")[1]["stats"],
                             {"invalid": 1, "ratelimited": 1, "sent": 2})
        finally:
            relay.close()
            prt.stop(proc)


class Http2Test(unittest.TestCase):
    def test_http2_where_the_push_service_offers_it(self):
        keys, sub = prt.web_push_keys(), subscriber()
        with tempfile.TemporaryDirectory() as d:
            cert, key, record = (os.path.join(d, n) for n in ("c.pem", "k.pem", "seen.jsonl"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                            "-keyout", key, "-out", cert], check=True, capture_output=True)
            service = subprocess.Popen(["node", os.path.join(prt.PEERS, "h2_service.js"), cert,
                                        key, record], stdout=subprocess.PIPE)
            try:
                line = service.stdout.readline().decode()
                self.assertTrue(line.startswith("PORT "), line)
                peer = "127.0.0.1:" + line.split()[1]
                # Trusted through OpenSSL's default file, as a system's own roots would be.
                proc, relay = start_relay(peer, SSL_CERT_FILE=cert)
                try:
                    configure(relay, keys)
                    msgs = [dict(message(peer, sub, "/h2/%d" % i),
                                 endpoint="https://%s/h2/%d" % (peer, i)) for i in range(2)]
                    status, out = send(relay, msgs)
                    self.assertEqual([r["status"] for r in out["results"]], ["sent", "sent"],
                                     out)
                finally:
                    relay.close()
                    prt.stop(proc)
                with open(record) as f:
                    seen = [json.loads(x) for x in f]
                self.assertEqual(sorted((r["path"], r["version"]) for r in seen),
                                 [("/h2/0", "2.0"), ("/h2/1", "2.0")])
            finally:
                service.kill()
                service.wait(10)
                service.stdout.close()


class MockTest(unittest.TestCase):
    def test_checks_and_records(self):
        keys, other = prt.web_push_keys(), prt.web_push_keys()
        proc, mock = start_mock()
        try:
            auth = node("vapid_headers.js", "http://" + mock, SUBJECT, keys["publicKey"],
                        keys["privateKey"]).decode()
            foreign = re.sub(r"k=\S+", "k=" + other["publicKey"], auth)
            good = {"Authorization": auth, "Content-Encoding": "aes128gcm", "TTL": "60"}
            refused = [
                dict(good, Authorization=foreign),
                {k: v for k, v in good.items() if k != "TTL"},
                dict(good, **{"Content-Encoding": "aesgcm"}),
                dict(good, TTL=""),
                dict(good, Authorization=auth.replace("vapid ", "Bearer ")),
                {"Content-Encoding": "aes128gcm", "TTL": "60"},
            ]
            for headers in refused:
                self.assertEqual(mock_call(mock, "POST", "/push/x", b"abc", headers),
                                 (403, "VAPID/Kopf ungültig\n".encode()), headers)
            self.assertEqual(mock_messages(mock), [])
            self.assertEqual(mock_call(mock, "POST", "/push/gone-1"), (410, b""))

            # The "k=" piece may come first, with other pieces beside it.
            t, k = re.match(r"vapid (t=\S+), (k=\S+)$", auth).groups()
            turned = dict(good, Authorization="vapid %s, x=1, %s" % (k, t))
            self.assertEqual(mock_call(mock, "POST", "/push/", b"\x00\x01", turned), (201, b""))
            rec = mock_messages(mock)[0]
            self.assertEqual((rec["id"], rec["body"], rec["aud"], rec["sub"], rec["ttl"],
                              rec["urgency"], rec["topic"]),
                             ("", "AAE=", "http://" + mock, SUBJECT, "60", "", ""))
            self.assertEqual(mock_call(mock, "POST", "/push/big", b"x" * 8193, good), (201, b""))
            self.assertEqual(mock_messages(mock)[-1]["body"], "")

            for i in range(201):
                self.assertEqual(mock_call(mock, "POST", "/push/n%d" % i, b"", good)[0], 201)
            ids = [m["id"] for m in mock_messages(mock)]
            self.assertEqual(ids, ["n%d" % i for i in range(1, 201)])
            self.assertEqual(mock_call(mock, "DELETE", "/mock/messages"), (200, b'{"ok":true}\n'))
            self.assertEqual(mock_call(mock, "GET", "/mock/messages"), (200, b'{"messages":[]}\n'))
            for method, target in (("GET", "/push/x"), ("POST", "/mock/messages"),
                                   ("GET", "/mock"), ("PUT", "/push/x")):
                self.assertEqual(mock_call(mock, method, target), (404, b"404 page not found\n"))
        finally:
            prt.stop(proc)

    def test_a_taken_address_ends_the_process(self):
        proc, mock = start_mock()
        try:
            out = subprocess.run([prt.BIN, "push-relay", "--listen", "127.0.0.1:0",
                                  "--mock-listen", mock], env=prt.relay_env(),
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 1)
            self.assertIn("push-relay: Test-Push-Dienst: ", out.stderr)
            self.assertNotIn("Schnittstelle auf", out.stderr)
        finally:
            prt.stop(proc)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        prt.BIN = sys.argv.pop(1)
    unittest.main()
