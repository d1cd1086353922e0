#!/usr/bin/env python3
"""Strong sign-in against the running server: the enrolment's QR code read back by a
barcode reader, codes from an independent authenticator, the replay guard and backup codes
at login, and HTTPS with the own certificate checked by an independent TLS client.

Usage: identity_test.py PATH-TO-PELKAR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import http.client
import ssl

from e2e_support import wait_for

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="pelkar-identity-")
ENV = dict(os.environ,
           PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, "machine-key"),
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user-key"))
DATA = os.path.join(TMP, "daten")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FEHLER:", what, file=sys.stderr)


class Server:
    def __init__(self, *extra):
        self.log = open(os.path.join(TMP, "server.log"), "a+")
        self.start_at = self.log.tell()
        self.proc = subprocess.Popen([PELKAR, "server", "--listen", "127.0.0.1:0", "--data", DATA,
                                      *extra], env=ENV, stderr=self.log, stdout=self.log)
        deadline = time.time() + 90
        while time.time() < deadline:
            text = self.text()
            m = re.search(r" läuft auf (127\.0\.0\.1:\d+) ", text)
            if m and "Konsole:" in text:
                self.addr = m.group(1)
                return
            time.sleep(0.1)
        raise SystemExit("Server startet nicht:\n" + self.text())

    def text(self):
        self.log.flush()
        with open(self.log.name, encoding="utf-8") as f:
            f.seek(self.start_at)
            return f.read()

    def line(self, pattern):
        """The first match of `pattern` in the log, waited for: some lines follow the start's."""
        return wait_for(lambda: re.search(pattern, self.text()), 90)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


def call(srv, method, path, body=None, sid=None, tls=False):
    host, port = srv.addr.split(":")
    if tls:
        conn = http.client.HTTPSConnection(host, int(port), context=ssl._create_unverified_context())
    else:
        conn = http.client.HTTPConnection(host, int(port))
    headers = {"X-Requested-With": "Pelkar", "Content-Type": "application/json"}
    if sid:
        headers["Cookie"] = "sid=" + sid
    conn.request(method, path, json.dumps(body) if body is not None else None, headers)
    r = conn.getresponse()
    data = r.read().decode()
    cookie = r.getheader("Set-Cookie") or ""
    m = re.match(r"sid=([^;]+)", cookie)
    return r.status, data, (m.group(1) if m else None), r


def totp(secret):
    return subprocess.check_output(["oathtool", "--totp", "-b", secret], text=True).strip()


def second_factor():
    srv = Server()
    try:
        status, _, sid, _ = call(srv, "POST", "/api/setup", {
            "name": "Erika Muster", "userName": "erika", "email": "erika@beispiel.de",
            "password": "Lange-Wiese-2026", "company": "Muster GmbH"})
        check(status == 200 and sid, "Einrichtung")
        status, body, _, _ = call(srv, "POST", "/api/me/mfa/start", sid=sid)
        start = json.loads(body)
        svg = os.path.join(TMP, "qr.svg")
        png = os.path.join(TMP, "qr.png")
        with open(svg, "w") as f:
            f.write(start["qr"])
        subprocess.check_call(["rsvg-convert", "-o", png, svg])
        uri = subprocess.check_output(["zbarimg", "--raw", "-q", png], text=True).strip()
        check(uri.startswith("otpauth://totp/"), "QR-Inhalt " + uri)
        check("algorithm=SHA1&digits=6&period=30" in uri, "Parameter im QR-Inhalt " + uri)
        check(uri == start["uri"], "QR-Inhalt gleich der URI")
        secret = re.search(r"[?&]secret=([A-Z2-7]+)", uri).group(1)

        code = totp(secret)
        status, body, _, _ = call(srv, "POST", "/api/me/mfa/confirm", {"code": code}, sid=sid)
        check(status == 200, "Bestätigung " + body)
        backups = json.loads(body)["backupCodes"]
        check(len(backups) == 10 and all(re.fullmatch(r"[A-Z0-9]{5}-[A-Z0-9]{5}", b) for b in backups),
              "zehn Ersatzcodes XXXXX-XXXXX")

        login = {"user": "erika", "password": "Lange-Wiese-2026"}
        status, body, _, _ = call(srv, "POST", "/api/login", login)
        check(status == 200 and json.loads(body) == {"mfa": True}, "Anmeldung fragt nach dem Code")
        status, body, _, _ = call(srv, "POST", "/api/login", dict(login, code=code))
        check(status == 401, "derselbe Code ein zweites Mal: " + body)
        status, _, new, _ = call(srv, "POST", "/api/login", dict(login, code=backups[0]))
        check(status == 200 and new, "Ersatzcode")
        status, _, _, _ = call(srv, "POST", "/api/login", dict(login, code=backups[0]))
        check(status == 401, "Ersatzcode ein zweites Mal")
    finally:
        srv.stop()


def fingerprint_of_pem(path):
    out = subprocess.check_output(["openssl", "x509", "-in", path, "-noout", "-fingerprint",
                                   "-sha256"], text=True)
    return out.strip().split("=", 1)[1].replace(":", "")


CERT_LINE = r"TLS-Zertifikat \(SHA-256\): ([0-9A-F]{64}) – zum Verteilen: (\S+)"


def own_certificate():
    srv = Server("--tls", "auto")
    try:
        m = srv.line(CERT_LINE)
        check(m is not None, "Fingerabdruck im Protokoll")
        logged, copy = m.group(1), m.group(2)
        check(copy == os.path.join(DATA, "zertifikat.cer"), "Pfad der Kopie")
        check(fingerprint_of_pem(copy) == logged, "Fingerabdruck von zertifikat.cer")

        for version in ("-tls1_2", "-tls1_3"):
            out = subprocess.run(["openssl", "s_client", "-connect", srv.addr, version],
                                 input="", capture_output=True, text=True, timeout=60)
            served = os.path.join(TMP, "served.pem")
            pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----",
                            out.stdout, re.S)
            check(pem is not None, "s_client " + version + ": " + out.stderr[-300:])
            if pem:
                with open(served, "w") as f:
                    f.write(pem.group(0) + "\n")
                check(fingerprint_of_pem(served) == logged, "ausgelieferter Fingerabdruck " + version)
        old = subprocess.run(["openssl", "s_client", "-connect", srv.addr, "-tls1_1", "-cipher",
                              "DEFAULT@SECLEVEL=0"], input="", capture_output=True, text=True,
                             timeout=60)
        check(old.returncode != 0 and "BEGIN CERTIFICATE" not in old.stdout, "TLS 1.1 abgewiesen")

        status, _, _, resp = call(srv, "GET", "/api/meta", tls=True)
        check(status == 200 and resp.getheader("Strict-Transport-Security") == "max-age=31536000",
              "HSTS")
    finally:
        srv.stop()
    srv = Server("--tls", "auto")
    try:
        again = srv.line(CERT_LINE)
        check(again is not None and again.group(1) == logged, "Neustart behält das Zertifikat")
    finally:
        srv.stop()


try:
    second_factor()
    own_certificate()
finally:
    if not failures:
        shutil.rmtree(TMP, ignore_errors=True)
if failures:
    print("Protokolle in", TMP, file=sys.stderr)
    sys.exit(1)
print("ok")
