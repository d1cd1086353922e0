"""The remote-control gateway as its operators and the ticket system meet it: the start-up
checks, the health route and the data folder, the signed API (signed with python and with
openssl), the hash-chained log checked independently, the own certificate authority seen
through openssl, the allow-lists, the internal API listener, the customer networks and the
downloads."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import secrets
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import hostile_clients  # noqa: E402

PELKAR = sys.argv[1]
SECRET = "geheim-" + "x" * 40
TMP = tempfile.mkdtemp(prefix="gw-e2e-")
ENV = dict(os.environ, PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, "machine.key"),
           PELKAR_USER_KEY_FILE=os.path.join(TMP, "user.key"))
for k in list(ENV):
    if k.startswith("RC_GW_"):
        del ENV[k]


class Gateway:
    def __init__(self, data, *flags, secret=SECRET, env=None):
        e = dict(ENV, **(env or {}))
        if secret is not None:
            e["RC_GW_SECRET"] = secret
        self.data = data
        self.out = open(os.path.join(TMP, f"gw-{time.time_ns()}.out"), "w+")
        self.err = open(self.out.name + ".err", "w+")
        self.proc = subprocess.Popen([PELKAR, "fernwartung-gateway", "--listen", "127.0.0.1:0",
                                      "--data", data, *flags], env=e, stdout=self.out,
                                     stderr=self.err)
        self.addr = self.api = None
        deadline = time.time() + 60
        while time.time() < deadline and self.proc.poll() is None:
            text = self.stderr()
            m = re.search(r"Fernwartungs-Gateway hört auf (127\.0\.0\.1:\d+)", text)
            a = re.search(r"Interne API des Gateways hört auf (\S+)", text)
            if m and ("--api-listen" not in flags or a):
                self.addr = m.group(1)
                self.api = a.group(1) if a else None
                return
            time.sleep(0.05)

    def stderr(self):
        self.err.flush()
        with open(self.err.name, encoding="utf-8") as f:
            return f.read()

    def stdout(self):
        self.out.flush()
        with open(self.out.name, encoding="utf-8") as f:
            return f.read()

    def wait(self):
        self.proc.wait(60)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)

    def conn(self, api=False, tls=False):
        host, port = (self.api if api else self.addr).split(":")
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection(host, int(port), timeout=30, context=ctx)
        return http.client.HTTPConnection(host, int(port), timeout=30)

    def request(self, method, path, body=b"", headers=None, api=False, tls=False):
        c = self.conn(api, tls)
        c.request(method, path, body=body or None, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data

    def signed(self, method, path, body=b"", ts=None, nonce=None, api=False, headers=None):
        return self.request(method, path, body, dict(sign(method, path, body, ts, nonce),
                                                     **(headers or {})), api=api)

    def log_lines(self):
        with open(os.path.join(self.data, "gateway.log"), encoding="utf-8") as f:
            return [json.loads(l) for l in f.read().splitlines() if l.strip()]


def canonical(method, target, body, ts, nonce):
    return "\n".join([ts, nonce, method, target, hashlib.sha256(body).hexdigest()])


def sign(method, target, body=b"", ts=None, nonce=None):
    ts = str(int(time.time())) if ts is None else str(ts)
    nonce = nonce or secrets.token_hex(12)
    mac = hmac.new(SECRET.encode(), canonical(method, target, body, ts, nonce).encode(),
                   hashlib.sha256).hexdigest()
    return {"X-TOLVI-TS": ts, "X-TOLVI-Nonce": nonce, "X-TOLVI-Sig": mac}


def go_encode(obj):
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                 ("\u2029", "\\u2029")):
        text = text.replace(a, b)
    return text


def chain_ok(raw_lines):
    prev = ""
    for line in raw_lines:
        if not line.strip():
            continue
        obj = json.loads(line)
        if obj.get("prev", "") != prev:
            return False
        h = obj.pop("hash", "")
        if hashlib.sha256((prev + go_encode(obj)).encode()).hexdigest() != h:
            return False
        prev = h
    return True


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def folder(name):
    return os.path.join(TMP, name)


def secret_checks():
    d = folder("nosecret")
    g = Gateway(d, secret=None)
    check(g.wait() == 1, "ohne Geheimnis Exit-Code 1")
    check("Gemeinsames Geheimnis fehlt oder ist kürzer als 32 Zeichen (RC_GW_SECRET oder "
          "--secret-file)." in g.stderr(), "Meldung ohne Geheimnis: " + g.stderr())
    check(not os.path.exists(d), "ohne Geheimnis kein Datenordner")
    g = Gateway(d, secret=" " * 32)
    check(g.wait() == 1 and not os.path.exists(d), "32 Leerzeichen abgelehnt")
    short = folder("short.txt")
    with open(short, "w") as f:
        f.write("  kurz  \n")
    g = Gateway(d, "--secret-file", short)
    check(g.wait() == 1 and not os.path.exists(d), "--secret-file gewinnt (kurz abgelehnt)")
    good = folder("good.txt")
    with open(good, "w") as f:
        f.write("\n" + "y" * 32 + "\n")
    g = Gateway(d, "--secret-file", good, secret="zu kurz")
    check(g.addr is not None, "--secret-file gewinnt (gültig trotz kurzer Variable)")
    g.stop()


def health_and_folder():
    d = folder("main")
    g = Gateway(d)
    check(g.addr is not None, "Gateway startet: " + g.stderr())
    out = subprocess.run(["curl", "-si", f"http://{g.addr}/healthz"], capture_output=True,
                         text=True).stdout
    head, _, body = out.partition("\n\n")
    check(json.loads(body) == {"caFingerprint": "", "ok": True, "online": 0, "version": "2.3.0"},
          "healthz: " + body)
    check(body.strip() == '{"caFingerprint":"","ok":true,"online":0,"version":"2.3.0"}',
          "healthz kompakt: " + body)
    for h in ("X-Content-Type-Options: nosniff", "Cache-Control: no-store",
              "Strict-Transport-Security: max-age=31536000"):
        check(h in head, "healthz Kopf " + h)
    check(mode(os.path.join(d, "rec")) == 0o700, "rec 0700")
    check(mode(os.path.join(d, ".rec-key")) == 0o600, ".rec-key 0600")
    first = g.log_lines()[0]
    check(first["prev"] == "" and first["ev"] == "gateway.start", f"erste Logzeile {first}")
    status, headers, _ = g.request("DELETE", "/healthz")
    check(status == 405 and "allow" in headers, f"DELETE /healthz {status} {headers}")
    status, headers, body = g.request("GET", "/viewer/")
    check(status == 404 and headers.get("cache-control") == "no-store", f"/viewer/ {status}")
    return g


def signed_api(g):
    status, _, body = g.signed("GET", "/api/log")
    doc = json.loads(body)
    check(status == 200 and doc["verified"] is True and len(doc["lines"]) >= 1,
          f"/api/log python: {status} {body[:200]}")

    # One request signed with openssl alone.
    ts, nonce = str(int(time.time())), secrets.token_hex(10)
    canon = canonical("GET", "/api/log", b"", ts, nonce)
    dgst = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", SECRET], input=canon.encode(),
                          capture_output=True).stdout.decode().split()[-1]
    hdr = {"X-TOLVI-TS": ts, "X-TOLVI-Nonce": nonce, "X-TOLVI-Sig": dgst}
    status, _, body = g.request("GET", "/api/log", headers=hdr)
    check(status == 200 and json.loads(body)["verified"] is True, f"/api/log openssl {status}")
    status, _, body = g.request("GET", "/api/log", headers=hdr)
    check(status == 401 and json.loads(body) == {"error": "Signatur ungültig"},
          f"Wiederholung {status} {body}")
    status, _, _ = g.signed("GET", "/api/log", ts=int(time.time()) - 61)
    check(status == 401, "61 s alter Zeitstempel")

    # A detail with "<" is stored escaped, and an outside check agrees with "verified".
    status, _, body = g.signed("POST", "/api/nets", json.dumps(
        {"customer": "<c2>", "nets": ""}).encode())
    check(status == 200, f"nets <c2> {status} {body}")
    with open(os.path.join(g.data, "gateway.log"), encoding="utf-8") as f:
        raw = f.read()
    check("\\u003cc2\\u003e" in raw and "<c2>" not in raw, "< als \\u003c gespeichert")
    lines = raw.splitlines()
    check(chain_ok(lines), "unabhängige Kettenprüfung")
    status, _, body = g.signed("GET", "/api/log")
    check(json.loads(body)["verified"] == chain_ok(lines), "verified stimmt mit Python überein")

    # The client address of a loopback peer speaking for a client.
    g.request("GET", "/api/log", headers={"X-Forwarded-For": "203.0.113.7"})
    g.request("GET", "/api/log", headers={"X-Forwarded-For": "10.9.8.7"})
    events = [(l["ev"], l["detail"]) for l in g.log_lines()]
    check(("net.denied", "Zugriff aus nicht zugelassenem Netz: 203.0.113.7 GET /api/log")
          in events, "net.denied mit der Adresse aus X-Forwarded-For")
    check(("api.denied", "GET /api/log von 10.9.8.7") in events,
          "api.denied mit der Adresse aus X-Forwarded-For")


def nets_and_state(g):
    status, _, body = g.signed("POST", "/api/nets", json.dumps(
        {"customer": "c1", "nets": "10.0.0.0/8 x"}).encode())
    check(status == 400 and json.loads(body) == {"error": 'ungültiges Netz "x/32"'},
          f"ungültiges Netz {status} {body}")
    status, _, body = g.signed("POST", "/api/nets", json.dumps(
        {"customer": "c1", "nets": " 10.0.0.0/8 192.168.1.5 "}).encode())
    check(status == 200 and json.loads(body) == {"ok": True}, f"nets c1 {status} {body}")
    with open(os.path.join(g.data, "state.json"), encoding="utf-8") as f:
        st = json.load(f)
    check(st == {"Devices": None, "Sessions": None, "Revoked": None,
                 "Nets": {"c1": "10.0.0.0/8 192.168.1.5"}, "Locks": None}, f"state.json {st}")
    check(list(st) == ["Devices", "Sessions", "Revoked", "Nets", "Locks"], "Reihenfolge")
    check(mode(os.path.join(g.data, "state.json")) == 0o600, "state.json 0600")


def failures_block(g):
    for _ in range(20):
        g.request("GET", "/api/log", headers={"X-TOLVI-TS": "1", "X-TOLVI-Nonce": "n" * 16,
                                             "X-TOLVI-Sig": "00"})
    before = len(g.log_lines())
    status, _, body = g.signed("GET", "/api/log")
    check(status == 429 and json.loads(body) == {"error": "zu viele Fehlversuche"},
          f"21. Anfrage {status} {body}")
    check(len(g.log_lines()) == before, "429 ohne Logzeile")


def chain_break(g):
    g.stop()
    path = os.path.join(g.data, "gateway.log")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    check(len(lines) >= 3, "genug Logzeilen")
    del lines[1]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    check(not chain_ok(lines), "Python erkennt die gelöschte Zeile")
    g2 = Gateway(g.data)
    status, _, body = g2.signed("GET", "/api/log")
    check(status == 200 and json.loads(body)["verified"] is False, "verified false nach Löschung")
    g2.stop()
    # Half a state file stops the next start and stays as it is.
    sp = os.path.join(g.data, "state.json")
    with open(sp, "rb") as f:
        data = f.read()
    with open(sp, "wb") as f:
        f.write(data[:len(data) // 2])
    g3 = Gateway(g.data)
    check(g3.wait() == 1 and "state.json" in g3.stderr(), "halber Zustand stoppt den Start")
    with open(sp, "rb") as f:
        check(f.read() == data[:len(data) // 2], "halber Zustand bleibt unverändert")


def pem_blocks(text):
    return re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", text, re.S)


def x509_text(pem):
    return subprocess.run(["openssl", "x509", "-noout", "-text"], input=pem.encode(),
                          capture_output=True).stdout.decode()


def own_ca():
    d = folder("tls")
    g = Gateway(d, "--tls", "auto", "--tls-names", "gw.test")
    m = re.search(r"CA-Fingerabdruck \(SHA-256\) für Agent und Installationsskript: ([0-9a-f]{64})",
                  g.stdout())
    check(m is not None, "CA-Fingerabdruck auf der Standardausgabe: " + g.stdout())
    fp = m.group(1) if m else ""
    shown = subprocess.run(["openssl", "s_client", "-connect", g.addr, "-showcerts"],
                           input=b"", capture_output=True, timeout=30).stdout.decode()
    blocks = pem_blocks(shown)
    check(len(blocks) == 2, f"Blatt und CA gesendet: {len(blocks)}")
    if len(blocks) == 2:
        leaf = x509_text(blocks[0])
        for n in ("DNS:localhost", "IP Address:127.0.0.1", "DNS:gw.test"):
            check(n in leaf, "Name im Serverzertifikat " + n)
        check("TOLVI Fernwartung CA" in x509_text(blocks[1]), "zweites Zertifikat ist die CA")
    status, headers, der = g.request("GET", "/download/ca.cer", tls=True)
    check(status == 200 and hashlib.sha256(der).hexdigest() == fp, "ca.cer hat den Fingerabdruck")
    check(headers.get("content-disposition") ==
          'attachment; filename="TOLVI-Fernwartung-CA.cer"', "ca.cer Dateiname")
    _, _, body = g.request("GET", "/healthz", tls=True)
    check(json.loads(body)["caFingerprint"] == fp, "healthz zeigt den Fingerabdruck")
    g.stop()

    g = Gateway(d, "--tls", "auto", "--tls-names", "gw.test")
    check(fp and fp in g.stdout(), "Neustart behält die CA")
    g.stop()

    tls_dir = os.path.join(d, "tls")
    key = os.path.join(tls_dir, "ca.key")
    with open(key, "rb") as f:
        good_key = f.read()
    damaged = good_key[:-5] + bytes(b ^ 0x55 for b in good_key[-5:])
    with open(key, "wb") as f:
        f.write(damaged)
    before = {n: open(os.path.join(tls_dir, n), "rb").read() for n in os.listdir(tls_dir)}
    g = Gateway(d, "--tls", "auto")
    check(g.wait() == 1 and "ca.key" in g.stderr(), "beschädigter ca.key stoppt: " + g.stderr())
    after = {n: open(os.path.join(tls_dir, n), "rb").read() for n in os.listdir(tls_dir)}
    check(before == after, "Dateien bleiben unverändert")

    os.remove(key)
    os.remove(os.path.join(tls_dir, "ca.cer.pem"))
    g = Gateway(d, "--tls", "auto", "--tls-names", "gw.test")
    m2 = re.search(r"Installationsskript: ([0-9a-f]{64})", g.stdout())
    check(m2 is not None and m2.group(1) != fp, "neue CA nach Entfernen beider Dateien")
    g.stop()
    leaf_path = os.path.join(TMP, "leaf.pem")
    with open(os.path.join(tls_dir, "server.pem"), encoding="utf-8") as f:
        with open(leaf_path, "w") as out:
            out.write(pem_blocks(f.read())[0] + "\n")
    v = subprocess.run(["openssl", "verify", "-CAfile", os.path.join(tls_dir, "ca.cer.pem"),
                        leaf_path], capture_output=True, text=True)
    check(v.returncode == 0, "neues Blatt prüft gegen die neue CA: " + v.stdout + v.stderr)


def allow_nets_and_api_listener():
    d = folder("nets")
    g = Gateway(d, "--allow-nets", "10.0.0.0/8")
    for _ in range(2):
        status, headers, body = g.request("GET", "/healthz")
    check(status == 403 and body.decode() == "Zugriff aus diesem Netz nicht zugelassen\n",
          f"403 aus fremdem Netz {status} {body}")
    check(headers.get("x-content-type-options") == "nosniff" and
          headers.get("strict-transport-security") == "max-age=31536000", "403 mit Sicherheitsköpfen")
    denied = [l for l in g.log_lines() if l["ev"] == "net.denied"]
    check(len(denied) == 1, f"ein net.denied: {len(denied)}")
    g.stop()

    g = Gateway(folder("api"), "--api-listen", "127.0.0.1:0")
    check(g.api is not None, "interner Listener: " + g.stderr())
    status, _, body = g.request("POST", "/api/session", b"{}")
    check(status == 404 and body.decode().strip() == "404 page not found",
          f"/api/session auf dem Hauptport {status}")
    status, _, body = g.request("POST", "/api/session", b"{}", api=True)
    check(status == 401, f"/api/session intern {status} {body}")
    status, _, _ = g.signed("GET", "/api/log", api=True)
    check(status == 200, "signierte API intern")
    status, _, _ = g.request("GET", "/healthz", api=True)
    check(status == 200, "healthz intern")
    g.stop()


def update_key():
    bad = "öffentlicher Aktualisierungsschlüssel ungültig (Base64, 32 Byte)"
    g = Gateway(folder("upd1"), "--update-pub", "AAAA")
    check(g.wait() == 1 and bad in g.stderr(), "ungültiger Aktualisierungsschlüssel stoppt")
    g = Gateway(folder("upd2"), "--update-pub", base64.b64encode(b"k" * 32).decode())
    check(g.addr is not None, "gültiger Aktualisierungsschlüssel")
    g.stop()
    side = os.path.join(TMP, "prog")
    os.makedirs(side, exist_ok=True)
    with open(os.path.join(side, "agent.exe"), "wb") as f:
        f.write(b"MZ")
    with open(os.path.join(side, "update-signing.pub"), "w") as f:
        f.write("kein schlüssel\n")
    g = Gateway(folder("upd3"), "--agent-exe", os.path.join(side, "agent.exe"))
    check(g.wait() == 1 and bad in g.stderr(), "update-signing.pub neben dem Programm geprüft")


def downloads():
    exe = os.path.join(TMP, "agent.bin")
    with open(exe, "wb") as f:
        f.write(os.urandom(70000))
    g = Gateway(folder("dl"), "--agent-exe", exe)
    status, _, body = g.request("GET", "/download/info")
    want = subprocess.run(["sha256sum", exe], capture_output=True, text=True).stdout.split()[0]
    check(status == 200 and json.loads(body) == {"sha256": want, "size": 70000},
          f"/download/info {body}")
    status, _, body = g.request("GET", "/download/info?os=MAC")
    check(status == 200 and json.loads(body)["sha256"] == want, "os=MAC ist Windows")
    status, _, body = g.request("GET", "/download/info?os=mac")
    check(status == 404 and json.loads(body) == {"error": "kein macOS-Installationspaket hinterlegt"},
          f"os=mac ohne Paket {status} {body}")
    s1, h1, b1 = g.request("GET", "/download/agent.exe")
    s2, h2, b2 = g.request("HEAD", "/download/agent.exe")
    check(s1 == s2 == 200 and len(b1) == 70000 and b2 == b"" and
          h1.get("content-length") == h2.get("content-length") == "70000" and
          h1.get("content-disposition") == h2.get("content-disposition") ==
          'attachment; filename="Pelkar.exe"', "HEAD wie GET ohne Körper")
    s3, _, b3 = g.request("GET", "/download/agent.exe", headers={"Range": "bytes=10-19"})
    check(s3 == 206 and b3 == b1[10:20], "Bereichsanfrage")
    status, _, body = g.request("GET", "/download/agent.msi")
    check(status == 404 and "kein MSI hinterlegt" in json.loads(body)["error"], "kein MSI")
    status, headers, page = g.request("GET", "/")
    page = page.decode()
    check(headers.get("content-security-policy") == "default-src 'none'; style-src "
          "'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
          "CSP der Startseite")
    check("/download/agent.exe" in page and "/download/schnellhilfe.exe" in page, "Windows-Knöpfe")
    check("/download/agent.pkg" not in page and "schnellhilfe-mac" not in page,
          "keine macOS-Knöpfe ohne Dateien")
    g.stop()


def unfinished_bodies(g):
    # Bodies that never complete, from five addresses, hold sockets, not threads, and none
    # of the places that each address has; everybody else is served beside them.
    held = hostile_clients.unfinished_bodies(g.addr, 300, "/api/enroll")
    try:
        got = hostile_clients.statuses(g.addr)
        check(got == [200] * 10, f"/healthz neben unvollständigen Inhalten: {got}")
    finally:
        for s in held:
            s.close()


try:
    secret_checks()
    g = health_and_folder()
    unfinished_bodies(g)
    signed_api(g)
    nets_and_state(g)
    failures_block(g)
    chain_break(g)
    own_ca()
    allow_nets_and_api_listener()
    downloads()
    update_key()
finally:
    for p in list(globals().values()):
        if isinstance(p, Gateway):
            p.stop()
    if not failures:
        shutil.rmtree(TMP, ignore_errors=True)

if failures:
    print(f"{len(failures)} Fehler", file=sys.stderr)
    sys.exit(1)
print("Gateway: alles in Ordnung")
