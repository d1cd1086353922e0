#!/usr/bin/env python3
"""The journaling receiver of the role "m365-backup" over a socket: its SMTP dialogue, the
size limit, the dot rule and the spooled copies (read back through the python reader), the
connection caps, and the settings that stop the start."""
import os
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import m365b_client  # noqa: E402
import mb_journal_spool  # noqa: E402
from m365backup_test import stop  # noqa: E402
from ports import held_port  # noqa: E402
from role_start import start_role  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PELKAR_BIN", "pelkar")
SECRET = "j" * 32
CID = "4711"
MAX = 157286400


class Smtp:
    def __init__(self, port, source="127.0.0.1"):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=120,
                                          source_address=(source, 0))
        self.f = self.s.makefile("rb")

    def reply(self):
        lines = []
        while True:
            line = self.f.readline().decode()
            if not line:
                return lines
            lines.append(line.rstrip("\r\n"))
            if len(line) < 4 or line[3] != "-":
                return lines

    def cmd(self, line):
        self.s.sendall(line.encode() + b"\r\n")
        return self.reply()

    def close(self):
        self.f.close()
        self.s.close()


def serve(data, smtp_env, http_port=None):
    env = dict(os.environ, M365B_SECRET=SECRET, M365B_DATA=data, **smtp_env)
    for k in [k for k in env if k.startswith("M365B_SMTP_") and k not in smtp_env]:
        del env[k]
    args = [BIN, "m365-backup", "dienst", "--listen", "127.0.0.1:%d" % (http_port or held_port())]
    # The receiver listens in a task of its own: wait for its line as well as the API's.
    both = r"(?s)(?=.*m365-backup \S+ lauscht auf)(?=.*\(SMTP\) lauscht auf)"
    proc, _, _ = start_role(args, both, env=env, timeout=300)
    return proc


def add_customer(tmp, http_port):
    """Customer CID with its repository and archive in folders below `tmp`, archiving every
    mail (without a domain of its own each address counts as internal): the API client, the
    customer's journal token and the archive's folder."""
    c = m365b_client.Client("http://127.0.0.1:%d" % http_port, SECRET)
    store = os.path.join(tmp, "speicher")
    status, _, body = c.request("PUT", "/api/tenants/" + CID, {
        "name": "Kanzlei Ost", "tenantId": "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10",
        "storage": {"kind": "local", "path": store}})
    assert status == 200, body
    archive = os.path.join(tmp, "archiv")
    status, _, body = c.request("PUT", "/api/tenants/%s/mail/policy" % CID, {
        "policy": {"archiving": True, "internal": True,
                   "storage": {"kind": "local", "path": archive}}})
    assert status == 200, body
    token = body["journalAddress"].split("@")[0][len("journal-"):]
    assert len(token) == 24, body
    return c, token, archive


def unreachable(archive):
    os.rename(archive, archive + ".weg")
    with open(archive, "w") as f:
        f.write("kein Archiv\n")


class Receiver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls.tmp.name, "daten")
        cls.port = held_port()
        http = held_port()
        cls.proc = serve(cls.data, {"M365B_SMTP_LISTEN": "127.0.0.1:%d" % cls.port}, http)
        _, cls.token, archive = add_customer(cls.tmp.name, http)
        # The archive out of reach, so that the spool worker leaves every file where it is: a
        # file in its place, since the store makes a missing folder anew, and a worker pass
        # (every 20 s, which a loaded machine lets fall inside these tests) would then take
        # the spooled messages away between a test's two looks at the spool.
        unreachable(archive)

    @classmethod
    def tearDownClass(cls):
        # The listener and the spool worker end with the service.
        code = stop(cls.proc)
        cls.proc.stdout.close()
        assert code == 0, code
        cls.tmp.cleanup()

    def connect(self):
        c = Smtp(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.reply(), ["220 pelkar-archiv.local ESMTP TOLVI Archiv"])
        return c

    def spooled(self):
        return mb_journal_spool.spool_names(self.data, CID)

    def test_dialogue(self):
        t = self.token
        unknown = ["550 5.1.1 Unbekannter Empfänger"]
        unsupported = ["502 5.5.2 Befehl nicht unterstützt"]
        ok = ["250 2.0.0 OK"]
        table = [
            ("EHLO relay.example", ["250-pelkar-archiv.local", "250-SIZE 157286400",
                                    "250-8BITMIME", "250 SMTPUTF8"]),
            ("HELO relay.example", ["250 pelkar-archiv.local"]),
            ("RCPT TO:<journal-%s@x>" % t, ["503 5.5.1 Zuerst MAIL FROM"]),
            ("MAIL FROM:", ["250 2.1.0 OK"]),  # opens no transaction
            ("RCPT TO:<journal-%s@x>" % t, ["503 5.5.1 Zuerst MAIL FROM"]),
            ("MAIL FROM:<exchange@kunde.example> SIZE=10", ["250 2.1.0 OK"]),
            ("DATA", ["503 5.5.1 Kein gültiger Empfänger"]),
            ("RCPT TO:<postmaster@kunde.example>", unknown),
            ("RCPT TO:<journal-abc@x>", unknown),
            ("RCPT TO:<journal-%s@x>" % t[:-1], unknown),
            ("rcpt to:<JOURNAL-%s@irgendwo.example> NOTIFY=NEVER" % t.upper(), ["250 2.1.5 OK"]),
            ("NOOP", ok),
            ("NOOP x", unsupported),
            ("DATA x", unsupported),
            ("VRFY x", unsupported),
            ("STARTTLS", ["454 4.7.0 TLS nicht verfügbar"]),
            ("X" * 5000, ["500 5.5.2 Befehlszeile zu lang"]),
            ("RSET", ok),
            ("DATA", ["503 5.5.1 Kein gültiger Empfänger"]),
            ("QUIT", ["221 2.0.0 Auf Wiedersehen"]),
        ]
        c = self.connect()
        for line, want in table:
            self.assertEqual(c.cmd(line), want, line[:60])
        self.assertEqual(c.reply(), [])  # closed after QUIT

    def transaction(self, c, rcpts):
        self.assertEqual(c.cmd("MAIL FROM:<exchange@kunde.example>"), ["250 2.1.0 OK"])
        for r in rcpts:
            self.assertEqual(c.cmd("RCPT TO:<%s>" % r), ["250 2.1.5 OK"])
        self.assertEqual(c.cmd("DATA"), ["354 Daten senden, Ende mit <CRLF>.<CRLF>"])

    def test_spooled_as_received_once_per_recipient(self):
        addr = "journal-%s@archiv.example" % self.token
        before = set(self.spooled())
        c = self.connect()
        self.transaction(c, [addr, addr])
        msg = (b"Subject: Test\r\n\r\n..x\r\n.y\r\nbare line feed\n..\r\n")
        c.s.sendall(msg + b".\r\n")
        self.assertEqual(c.reply(), ["250 2.0.0 Angenommen (Archiv-Warteschlange)"])
        new = sorted(set(self.spooled()) - before)
        self.assertEqual(len(new), 2, new)
        for name in new:
            self.assertRegex(name, r"^\d{19}-[0-9a-f]{8}\.enc$")
            self.assertEqual(mb_journal_spool.read_spooled(self.data, CID, name),
                             b"Subject: Test\r\n\r\n.x\r\n.y\r\nbare line feed\n.\r\n")

    def test_size_limit_exact_and_one_byte_more(self):
        addr = "journal-%s@x" % self.token
        line = b"a" * 998 + b"\r\n"
        full, rest = divmod(MAX, len(line))
        exact = line * full + b"b" * (rest - 2) + b"\r\n"
        self.assertEqual(len(exact), MAX)
        c = self.connect()
        before = set(self.spooled())
        self.transaction(c, [addr])
        c.s.sendall(b"b" + exact + b".\r\n")
        self.assertEqual(c.reply(), ["552 5.3.4 Nachricht zu groß"])
        self.assertEqual(set(self.spooled()), before)
        self.transaction(c, [addr])
        c.s.sendall(exact + b".\r\n")
        self.assertEqual(c.reply(), ["250 2.0.0 Angenommen (Archiv-Warteschlange)"])
        new = sorted(set(self.spooled()) - before)
        self.assertEqual(len(new), 1, new)
        self.assertEqual(mb_journal_spool.read_spooled(self.data, CID, new[0]), exact)

    def test_one_client_cannot_take_every_place(self):
        # One address holds all the connections it gets idle (more than it may have); a
        # second address still delivers at once, through python's own SMTP client.
        held = [Smtp(self.port, "127.0.0.3") for _ in range(16)]
        for c in held:
            self.addCleanup(c.close)
        greetings = [c.reply() for c in held]
        self.assertEqual(greetings[:4], [["220 pelkar-archiv.local ESMTP TOLVI Archiv"]] * 4)
        for g in greetings[4:]:
            self.assertEqual(g, ["421 4.7.0 Zu viele Verbindungen von dieser Adresse – "
                                 "bitte später erneut"])
        before = set(self.spooled())
        with smtplib.SMTP("127.0.0.1", self.port, source_address=("127.0.0.2", 0),
                          timeout=120) as s:
            refused = s.sendmail("exchange@kunde.example",
                                 ["journal-%s@archiv.example" % self.token],
                                 b"Subject: Zweiter Absender\r\n\r\nzugestellt\r\n")
        self.assertEqual(refused, {})
        self.assertEqual(len(set(self.spooled()) - before), 1)

        # A place is free again the moment its connection is closed.
        self.assertEqual(held[0].cmd("QUIT"), ["221 2.0.0 Auf Wiedersehen"])
        self.assertEqual(held[0].reply(), [])
        deadline = time.monotonic() + 300
        while True:
            c = Smtp(self.port, "127.0.0.3")
            first = c.reply()
            c.close()
            if first[0].startswith("220") or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertTrue(first[0].startswith("220"), first)


class Settings(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.data = os.path.join(self.tmp.name, "daten")

    def started(self, smtp_env):
        port = held_port()
        proc = serve(self.data, dict(smtp_env, M365B_SMTP_LISTEN="127.0.0.1:%d" % port))
        self.addCleanup(lambda: (stop(proc), proc.stdout.close()))
        c = Smtp(port)
        self.addCleanup(c.close)
        return c

    def test_start_refused(self):
        for smtp_env, text in [
                ({"M365B_SMTP_ALLOW": "127.0.0.0/8, 10.0.0.300/32"},
                 'M365B_SMTP_ALLOW "10.0.0.300/32": '),
                ({"M365B_SMTP_CERT": "/gibt/es/nicht.pem", "M365B_SMTP_KEY": "/gibt/es/nicht.key"},
                 "SMTP-Zertifikat: ")]:
            env = dict(os.environ, M365B_SECRET=SECRET, M365B_DATA=self.data,
                       M365B_SMTP_LISTEN="127.0.0.1:%d" % held_port(), **smtp_env)
            r = subprocess.run(
                [BIN, "m365-backup", "dienst", "--listen", "127.0.0.1:%d" % held_port()],
                env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(text, r.stdout + r.stderr)

    def test_client_outside_the_allow_list(self):
        c = self.started({"M365B_SMTP_ALLOW": "10.0.0.0/8"})
        self.assertEqual(c.reply(), ["554 5.7.1 Verbindung nicht erlaubt"])
        self.assertEqual(c.reply(), [])

    def test_require_tls(self):
        for value, want in [("1", ["530 5.7.0 Zuerst STARTTLS"]), ("true", ["250 2.1.0 OK"])]:
            c = self.started({"M365B_SMTP_REQUIRE_TLS": value,
                              "M365B_SMTP_HOST": "journal.dienstleister.example"})
            self.assertEqual(c.reply(), ["220 journal.dienstleister.example ESMTP TOLVI Archiv"])
            self.assertEqual(c.cmd("MAIL FROM:<a@b>"), want, value)

    def test_starttls(self):
        cert, key = (os.path.join(self.tmp.name, n) for n in ("c.pem", "k.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        c = self.started({"M365B_SMTP_CERT": cert, "M365B_SMTP_KEY": key})
        c.reply()
        self.assertIn("250-STARTTLS", c.cmd("EHLO x"))
        self.assertEqual(c.cmd("MAIL FROM:<a@b>"), ["250 2.1.0 OK"])
        # Sent behind STARTTLS before the handshake: must not count as a command.
        c.s.sendall(b"STARTTLS\r\nNOOP\r\n")
        self.assertEqual(c.reply(), ["220 2.0.0 Bereit für TLS"])
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c.f.close()
        c.s = ctx.wrap_socket(c.s)
        c.f = c.s.makefile("rb")
        ehlo = c.cmd("EHLO x")
        self.assertEqual(ehlo[0], "250-pelkar-archiv.local")
        self.assertNotIn("250-STARTTLS", ehlo)
        # The transaction opened before the handshake is gone.
        self.assertEqual(c.cmd("RCPT TO:<journal-%s@x>" % ("0" * 24)),
                         ["503 5.5.1 Zuerst MAIL FROM"])
        self.assertEqual(c.cmd("STARTTLS"), ["454 4.7.0 TLS nicht verfügbar"])


class OpensslClient(unittest.TestCase):
    def test_transaction_over_starttls(self):
        # openssl's own STARTTLS steps: greeting, EHLO, STARTTLS looked for in its answer, the
        # handshake; what it pipes in after that is one transaction over TLS.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        data = os.path.join(tmp.name, "daten")
        cert, key = (os.path.join(tmp.name, n) for n in ("c.pem", "k.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        port, http = held_port(), held_port()
        proc = serve(data, {"M365B_SMTP_LISTEN": "127.0.0.1:%d" % port,
                            "M365B_SMTP_CERT": cert, "M365B_SMTP_KEY": key}, http)
        self.addCleanup(lambda: (stop(proc), proc.stdout.close()))
        _, token, archive = add_customer(tmp.name, http)
        unreachable(archive)
        addr = "journal-%s@x" % token
        script = ("EHLO relay.example\nRCPT TO:<%s>\nMAIL FROM:<a@b>\nRCPT TO:<%s>\nDATA\n"
                  "Subject: TLS\n\n..über TLS\n.\nQUIT\n" % (addr, addr))
        r = subprocess.run(["openssl", "s_client", "-starttls", "smtp", "-connect",
                            "127.0.0.1:%d" % port, "-crlf", "-quiet"],
                           input=script.encode(), capture_output=True, timeout=120)
        err = r.stderr.decode(errors="replace")
        self.assertNotIn("Didn't find STARTTLS", err)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "250-pelkar-archiv.local", "250-SIZE 157286400", "250-8BITMIME", "250 SMTPUTF8",
            "503 5.5.1 Zuerst MAIL FROM",
            "250 2.1.0 OK", "250 2.1.5 OK", "354 Daten senden, Ende mit <CRLF>.<CRLF>",
            "250 2.0.0 Angenommen (Archiv-Warteschlange)", "221 2.0.0 Auf Wiedersehen"], err)
        names = mb_journal_spool.spool_names(data, CID)
        self.assertEqual(len(names), 1, names)
        self.assertEqual(mb_journal_spool.read_spooled(data, CID, names[0]),
                         "Subject: TLS\r\n\r\n.über TLS\r\n".encode())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
