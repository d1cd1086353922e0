"""The device service ("fernwartung-agent run", "status", "user") against the real gateway role
over its own TLS (the authority's fingerprint as --pin) and against fake gateways in python:
an HTTP one for enrolment answers the real gateway never gives, and a WebSocket one that
scripts each connection of the agent link (refused upgrade, short nonce, denied, locked, a
good link with logons and orders) and times the agent's back-off."""
import asyncio
import base64
import http.server
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_support import check, failures, wait_for  # noqa: E402
from gw_support import Gateway, token  # noqa: E402
from ports import held_port  # noqa: E402

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="agent-e2e-")
procs = []
LINE = re.compile(r"^\d\d:\d\d:\d\d  (.*)$")
HTTPS_ONLY = "Die Serveradresse muss mit https:// beginnen (verschlüsselte Verbindung)"


def env(machine="dev", **extra):
    e = dict(os.environ, PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, machine + ".key"),
             PELKAR_USER_KEY_FILE=os.path.join(TMP, "user.key"))
    for k in ("TOLVI_RC_TEST", "TOLVI_RC_DIR", "TOLVI_RC_ENTRA", "TOLVI_RC_NOUPDATE",
              "INVOCATION_ID"):
        e.pop(k, None)
    e.update(extra)
    return e


def run(*args, **kw):
    r = subprocess.run([PELKAR, "fernwartung-agent", *args], capture_output=True, text=True,
                       env=env(**kw), timeout=60)
    return r.returncode, r.stdout, r.stderr


class Agent:
    """`fernwartung-agent run` in the background; its console lines with arrival times."""

    def __init__(self, *args, **kw):
        self.proc = subprocess.Popen([PELKAR, "fernwartung-agent", "run", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env(**kw))
        procs.append(self)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            m = LINE.match(raw.rstrip("\n"))
            with self.cv:
                self.lines.append((time.monotonic(), m.group(1) if m else "?" + raw))
                self.cv.notify_all()

    def wait(self, pred, timeout=90, start=0):
        """The index of the first line from `start` on that matches, else None."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(start, len(self.lines)):
                    if pred(self.lines[i][1]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def texts(self):
        with self.cv:
            return [t for _, t in self.lines]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def agent_json(d):
    with open(os.path.join(d, "agent.json"), encoding="utf-8") as f:
        return json.load(f)


# ---------------------------------------------------------------- the real gateway


def real_gateway():
    g = Gateway(PELKAR, os.path.join(TMP, "gw"), TMP, "--tls", "auto")
    procs.append(g)
    check(re.fullmatch(r"[0-9a-f]{64}", g.fp), f"Fingerabdruck {g.fp!r}")
    server = f"https://{g.addr}"
    d = os.path.join(TMP, "dev1")
    with open(os.path.join(TMP, "test-logon.json"), "w") as f:
        json.dump({"user": "PRAXIS\\anna", "upn": "anna@praxis.de", "state": "active",
                   "idleSec": 4, "kind": "console", "session": 1}, f)
    os.makedirs(d)
    shutil.copy(os.path.join(TMP, "test-logon.json"), d)
    a = Agent("--dir", d, "--server", server, "--token", token("c1"), "--pin",
              g.fp.upper()[:2] + ":" + g.fp[2:], "--hostname", "PC-Test", "--demo-screen",
              "--auto-accept", TOLVI_RC_TEST="1")
    i = a.wait(lambda t: t.startswith("verbunden mit"))
    texts = a.texts()
    m = re.fullmatch(r"registriert als ([0-9a-f]{24})", texts[0] if texts else "")
    check(m is not None, f"registriert {texts}")
    dev = m.group(1) if m else ""
    check(i is not None and texts[i] == f"verbunden mit {server} (Gerät {dev})",
          f"verbunden {texts}")
    mode = stat.S_IMODE(os.stat(os.path.join(d, "agent.json")).st_mode)
    cfg = agent_json(d)
    check(mode == 0o600, f"agent.json {oct(mode)}")
    check(sorted(cfg) == ["customer", "deviceId", "key", "pin", "server"] and
          cfg["server"] == server and cfg["deviceId"] == dev and cfg["customer"] == "c1",
          f"agent.json {cfg}")
    with open(os.path.join(d, "agent.json")) as f:
        check(f.read().startswith('{\n "server": '), "ein Leerzeichen je Ebene")
    code, out, _ = run("status", "--dir", d)
    check(code == 0 and out == f"registriert: {dev} {server} c1\n", f"status {code} {out!r}")
    info = g.device(dev)
    check(info and info["online"] and info["hostname"] == "PC-Test" and
          info["os"].startswith("Linux – ") and info["version"] == "2.3.0", f"Gerät {info}")
    check(info and info["logonKnown"] is True and info["user"] == "anna@praxis.de",
          f"Anmeldungen {info}")

    # A session request: logged, the worker runs in the process and the session turns active.
    status, view = g.signed("POST", "/api/session", {"deviceId": dev, "tech": "max",
                                                     "techName": "Max", "company": "Tolvi",
                                                     "reason": "Drucker"})
    check(status == 200, f"Sitzung {status} {view}")
    sid = view.get("sid", "") if isinstance(view, dict) else ""
    check(a.wait(lambda t: t == f"Anfrage {sid}: Max (Tolvi) – Drucker") is not None,
          f"Anfrage geloggt {a.texts()}")
    state = ""
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        _, v = g.signed("GET", f"/api/session/{sid}")
        state = v.get("state") if isinstance(v, dict) else ""
        if state == "active":
            break
        time.sleep(0.2)
    check(state == "active", f"Sitzung aktiv {state}")
    g.signed("POST", f"/api/session/{sid}/end", {})
    check(a.stop() == 0, "run endet mit SIGTERM und 0")

    # The record under another machine key: the key cannot be opened.
    d2 = os.path.join(TMP, "copy")
    os.makedirs(d2)
    shutil.copy(os.path.join(d, "agent.json"), d2)
    b = Agent("--dir", d2, machine="other")
    code = b.proc.wait(90)
    check(code == 1 and b.wait(lambda t: t == "FEHLER: Gerätschlüssel nicht lesbar (anderer "
                               "Computer?) – bitte neu installieren") is not None,
          f"Kopie {code} {b.texts()}")

    # Refusals before anything is stored.
    cases = [
        (["--server", server, "--pin", "00" * 32], {}, 1, "Gateway nicht erreichbar: "),
        (["--server", "http://10.0.0.1:8190"], {"TOLVI_RC_TEST": "1"}, 1, HTTPS_ONLY),
        (["--server", "https://"], {}, 1, "ungültige Serveradresse"),
        (["--server", server, "--pin", g.fp, "--token", token("c1", ser="weg")], {}, 1,
         "Registrierung abgelehnt: Registrierungstoken ungültig, abgelaufen oder widerrufen"),
        (["--server", server, "--pin", g.fp, "--update-key", "abc"], {}, 1,
         "Aktualisierungsschlüssel ungültig"),
    ]
    g.signed("POST", "/api/revoke-token", {"serial": "weg"})
    for n, (args, extra, want_code, want) in enumerate(cases):
        dn = os.path.join(TMP, f"refused{n}")
        if "--token" not in args:
            args = args + ["--token", token("c1")]
        code, out, err = run("run", "--dir", dn, *args, **extra)
        check(code == want_code and err.startswith(want), f"{args}: {code} {err!r}")
        check(not os.path.exists(os.path.join(dn, "agent.json")), f"{args}: nichts gespeichert")
    # Plain http to the IPv6 loopback passes the check (nothing listens there).
    code, _, err = run("run", "--dir", os.path.join(TMP, "v6"), "--server",
                       f"http://[::1]:{held_port('::1')}", "--token", "t")
    check(code == 1 and err.startswith("Gateway nicht erreichbar: "), f"[::1] {code} {err!r}")


def command_line():
    d = os.path.join(TMP, "cli")
    for args, want_code, want_err in [
        (["foo"], 2, "Unbekannter Unterbefehl: foo\n"),
        (["user"], 1, "Benutzerteil gibt es nur unter macOS\n"),
        (["run", "--dir", d], 2,
         "Nicht registriert. Aufruf: fernwartung-agent run --server https://… --token …\n"),
        (["--dir", d], 2,
         "Nicht registriert. Aufruf: fernwartung-agent run --server https://… --token …\n"),
    ]:
        code, _, err = run(*args)
        check(code == want_code and err == want_err, f"{args}: {code} {err!r}")
    code, out, _ = run("status", "--dir", d)
    check(code == 0 and out == "nicht registriert\n", f"status {code} {out!r}")
    code, _, err = run("status", "--gibtsnicht")
    check(code == 2 and "Verwendung von fernwartung-agent status:" in err and
          "Konfigurationsordner" in err and "update-key" in err, f"falsches Flag {code} {err!r}")
    code, _, err = run("run", "-h")
    check(code == 0 and "Registrierungstoken des Kunden" in err, f"-h {code} {err!r}")


# ---------------------------------------------------------------- fake gateways


class FakeEnroll(http.server.BaseHTTPRequestHandler):
    answer = (200, {})
    bodies = []

    def do_POST(self):
        self.bodies.append((self.path, json.loads(self.rfile.read(int(self.headers["Content-Length"])))))
        status, body = self.answer
        raw = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def log_message(self, *a):
        pass


def enroll_server(port=0):
    srv = http.server.HTTPServer(("127.0.0.1", port), FakeEnroll)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


K1 = base64.b64encode(b"1" * 32).decode()
K2 = base64.b64encode(b"2" * 32).decode()


def fake_enrolment():
    srv = enroll_server()
    base = f"http://127.0.0.1:{srv.server_port}"
    FakeEnroll.answer = (200, {"customer": "c9"})
    code, _, err = run("run", "--dir", os.path.join(TMP, "noid"), "--server", base, "--token", "t")
    check(code == 1 and err == "Registrierung abgelehnt: 200 OK\n", f"ohne deviceId {code} {err!r}")
    FakeEnroll.answer = (403, {})
    code, _, err = run("run", "--dir", os.path.join(TMP, "403"), "--server", base + "/",
                       "--token", "t")
    check(code == 1 and err == "Registrierung abgelehnt: 403 Forbidden\n", f"403 {code} {err!r}")
    check(FakeEnroll.bodies[-1][0] == "/api/enroll", f"Pfad {FakeEnroll.bodies[-1][0]}")

    # The update key: only the one given out of band is stored.
    FakeEnroll.answer = (200, {"DEVICEID": "dev-k", "customer": "c9", "updateKey": K2})
    for name, extra, want in [("k1", ["--update-key", K1], K1), ("k0", [], None)]:
        d = os.path.join(TMP, name)
        a = Agent("--dir", d, "--server", base + "/", "--token", "t", "--entra-id", "ABC-1",
                  *extra)
        check(a.wait(lambda t: t == "registriert als dev-k") is not None, f"{name} {a.texts()}")
        check("Aktualisierungsschlüssel des Gateways weicht ab – nicht übernommen" in a.texts(),
              f"{name} Hinweis {a.texts()}")
        a.stop()
        cfg = agent_json(d)
        check(cfg.get("updateKey") == want and cfg["server"] == base, f"{name} {cfg}")
    body = FakeEnroll.bodies[-1][1]
    check(sorted(body) == ["entraId", "hostname", "os", "pubKey", "token", "user", "version"] and
          body["entraId"] == "abc-1" and body["version"] == "2.3.0" and
          len(base64.b64decode(body["pubKey"])) == 32, f"Anfrage {body}")
    srv.shutdown()
    srv.server_close()


def enrol_for(port, name):
    """An agent folder enrolled at a fake on `port`; returns (folder, the device's public key)."""
    srv = enroll_server(port)
    FakeEnroll.answer = (200, {"deviceId": "dev-f", "customer": "c9"})
    d = os.path.join(TMP, name)
    a = Agent("--dir", d, "--server", f"http://127.0.0.1:{port}", "--token", "t")
    a.wait(lambda t: t.startswith("registriert als"))
    a.stop()
    srv.shutdown()
    srv.server_close()
    return d, base64.b64decode(FakeEnroll.bodies[-1][1]["pubKey"])


def backoff_closed_port():
    port = held_port()
    d, _ = enrol_for(port, "closed")
    a = Agent("--dir", d)
    got = []
    start = 0
    for want in ["3s", "6s", "12s"]:
        i = a.wait(lambda t: t.startswith("Verbindung beendet: ") and
                   t.endswith(" – neuer Versuch in " + want), 90, start)
        check(i is not None, f"Wartezeit {want}: {a.texts()}")
        if i is None:
            break
        got.append(a.lines[i][0])
        start = i + 1
    # The agent sleeps at least what it announced: its lines may reach this reader late on a
    # busy machine, never early. The upper bound is loose for the same reason; it still
    # catches a wait in the wrong unit or one that grows past the announced step.
    for (t0, t1), wait in zip(zip(got, got[1:]), [3, 6]):
        check(wait - 0.2 <= t1 - t0 <= 2 * wait + 30, f"Schlaf {t1 - t0:.2f} s nach {wait}s")
    a.stop()


def log_of(d):
    """The lines of the service's agent.log in `d`, without their times."""
    try:
        with open(os.path.join(d, "agent.log"), encoding="utf-8") as f:
            return [line.split("  ", 1)[-1].rstrip("\n") for line in f]
    except OSError:
        return []


def wait_log(d, pred, start=0, seconds=90):
    """The index of the first line of agent.log from `start` on that matches, else None."""
    deadline = time.monotonic() + seconds
    while True:
        lines = log_of(d)
        for i in range(start, len(lines)):
            if pred(lines[i]):
                return i
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.1)


def service_run():
    """"service" as systemd starts it (INVOCATION_ID set): its refusals in agent.log, and its
    end on SIGTERM (how promptly: in fake_link, during a wait long enough to tell)."""
    d = os.path.join(TMP, "svc-none")
    code, _, err = run("service", "--dir", d)
    check(code == 1 and "systemd" in err and not log_of(d), f"ohne systemd {code} {err!r}")
    code, _, _ = run("service", "--dir", d, INVOCATION_ID="t1")
    lines = log_of(d)
    check(code == 1 and len(lines) == 1 and lines[0].startswith("FEHLER: Konfiguration fehlt: "),
          f"ohne agent.json {code} {lines}")
    d = os.path.join(TMP, "svc-ftp")
    os.makedirs(d)
    with open(os.path.join(d, "agent.json"), "w") as f:
        json.dump({"server": "ftp://gw.example", "deviceId": "d1", "key": "k"}, f)
    code, _, _ = run("service", "--dir", d, INVOCATION_ID="t2")
    check(code == 2 and log_of(d) == ["FEHLER: " + HTTPS_ONLY], f"Adresse {code} {log_of(d)}")

    d, _ = enrol_for(held_port(), "svc-term")
    p = subprocess.Popen([PELKAR, "fernwartung-agent", "service", "--dir", d],
                         env=env(INVOCATION_ID="t3"), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    seen = wait_log(d, lambda t: t.startswith("Verbindung beendet: "))
    check(seen is not None and p.poll() is None, f"Dienst läuft {log_of(d)}")
    p.send_signal(signal.SIGTERM)
    try:
        code = p.wait(90)
    except subprocess.TimeoutExpired:
        p.kill()
        code = p.wait()
    check(code == 0, f"SIGTERM {code}")


class FakeGateway:
    """Scripted connections on /ws/agent; every message the agent sent is kept per link."""

    def __init__(self, port, pub, script):
        self.port, self.pub, self.script = port, Ed25519PublicKey.from_public_bytes(pub), script
        self.n = 0
        self.links = []
        self.sessions = []

    async def process_request(self, path, headers):
        if path.startswith("/ws/session"):
            self.sessions.append(path)
            return None
        if self.script[min(self.n, len(self.script) - 1)] == "refuse":
            self.n += 1
            return (http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"nicht jetzt\n")
        return None

    async def handler(self, ws, path):
        if path.startswith("/ws/session"):
            # The session counts as running for as long as its worker keeps the link.
            try:
                async for _ in ws:
                    pass
            except websockets.ConnectionClosed:
                pass
            return
        step = self.script[min(self.n, len(self.script) - 1)]
        self.n += 1
        got = []
        self.links.append(got)
        nonce = "0123456789abcde" if step == "short" else os.urandom(24).hex()
        await ws.send(json.dumps({"t": "challenge", "nonce": nonce}))
        if step == "short":
            # Held open until the agent gives up on it, so that the end is the agent's own.
            await ws.wait_closed()
            return
        hello = json.loads(await ws.recv())
        got.append(hello)
        try:
            self.pub.verify(base64.b64decode(hello["sig"]),
                            f"tolvi-rc-agent|{nonce}|dev-f".encode())
            hello["sigOK"] = True
        except Exception:
            hello["sigOK"] = False
        if step in ("denied", "locked"):
            await ws.send(json.dumps({"t": step}))
            return
        await ws.send(json.dumps({"t": "ready"}))
        if callable(step):
            await step(ws, got)
        else:
            await asyncio.sleep(float(step))

    async def __aenter__(self):
        self.server = await websockets.serve(self.handler, "127.0.0.1", self.port,
                                             process_request=self.process_request,
                                             ping_interval=None, compression=None)
        return self

    async def __aexit__(self, *a):
        self.server.close()
        await self.server.wait_closed()


async def collect(ws, got, seconds, until=None):
    """What the agent sends for `seconds`, until it closes the link, or until a message
    matches `until`; pings are answered."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        try:
            m = json.loads(await asyncio.wait_for(ws.recv(), left))
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            return
        got.append(m)
        if m.get("t") == "ping":
            await ws.send('{"t":"pong"}')
        if until and until(m):
            return


def write_logon(d, state, idle):
    with open(os.path.join(d, "test-logon.json"), "w") as f:
        json.dump([{"user": "PRAXIS\\anna", "upn": "anna@praxis.de", "state": state,
                    "idleSec": idle, "kind": "console", "session": 1}], f)


async def fake_link():
    port = held_port()
    d, pub = enrol_for(port, "fake")
    write_logon(d, "active", 5)

    # The agent looks at the logons every 10 s and pings every 25 s, both counted from the
    # link's start: the lock shows on the first look, the idle time (no change of its own)
    # on the first ping, however late that reaches us.
    async def logons(ws, got):
        await asyncio.sleep(1)
        write_logon(d, "locked", 5)
        await collect(ws, got, 11.5)
        write_logon(d, "locked", 99)
        await collect(ws, got, 120, until=lambda m: m.get("t") == "ping")

    async def orders(ws, got):
        await ws.send(json.dumps({"t": "cad", "sid": "s0"}))
        await ws.send(json.dumps({"t": "restart", "sid": "s0", "tech": "Max"}))
        await ws.send("kein json")
        await ws.send(json.dumps({"t": "request", "sid": "s1", "tok": "x" * 32, "tech": "Max",
                                  "org": "Tolvi", "reason": "Test"}))
        # The second comes while the first session runs (its launch thread holds the lock):
        # once its worker has dialled.
        await asyncio.to_thread(wait_for, lambda: any("sid=s1" in p for p in fg.sessions))
        await ws.send(json.dumps({"t": "request", "sid": "s2", "tok": "y" * 32, "tech": "Eva",
                                  "org": "Tolvi", "reason": "zweite"}))
        # The restart once the agent has told that the second waits.
        await collect(ws, got, 120, until=lambda m: m.get("t") == "wait")
        await ws.send(json.dumps({"t": "restart", "sid": "s1", "tech": "Max"}))
        await collect(ws, got, 120)  # the agent ends the link for its (simulated) restart

    script = ["refuse", "refuse", logons, "short", "denied", orders, "locked"]
    async with FakeGateway(port, pub, script) as fg:
        a = Agent("--dir", d, "--demo-screen", "--auto-accept", TOLVI_RC_TEST="1")
        waits = []
        start = 0
        for _ in range(7):
            i = await asyncio.to_thread(
                a.wait, lambda t: t.startswith("Verbindung beendet: "), 180, start)
            if i is None:
                break
            waits.append(a.lines[i][1])
            start = i + 1
        check(a.stop() == 0, "run endet mit SIGTERM und 0")
        texts = a.texts()

        # The service started by systemd meets the emergency stop as well and waits its
        # minute and a half; SIGTERM ends that wait at once, not when it runs out.
        known = len(log_of(d))
        svc = subprocess.Popen([PELKAR, "fernwartung-agent", "service", "--dir", d],
                               env=env(INVOCATION_ID="t4"), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        locked = await asyncio.to_thread(
            wait_log, d, lambda t: t.endswith(" – neuer Versuch in 1m30s"), known)
        check(locked is not None, f"Dienst im Not-Aus {log_of(d)[known:]}")
        svc.send_signal(signal.SIGTERM)
        t0 = time.monotonic()
        try:
            code = await asyncio.to_thread(svc.wait, 120)
        except subprocess.TimeoutExpired:
            svc.kill()
            code = svc.wait()
        check(code == 0 and time.monotonic() - t0 < 60,
              f"SIGTERM im Warten: {code} nach {time.monotonic() - t0:.2f} s")
    ends = [re.sub(r"^Verbindung beendet: (.*) – neuer Versuch in (\S+)$", r"\1|\2", w)
            for w in waits]
    want_waits = ["3s", "6s", "3s", "3s", "3s", "3s", "1m30s"]
    check([e.split("|")[-1] for e in ends] == want_waits, f"Wartezeiten {ends}")
    check(len(ends) == 7 and ends[0].startswith("WebSocket abgelehnt: 503") and
          ends[3].startswith("unerwartete Antwort des Gateways|") and
          ends[4] == "Gateway hat das Gerät abgelehnt (Registrierung widerrufen?)|3s" and
          ends[5] == "Gerät startet neu (simuliert)|3s" and
          ends[6] == "Not-Aus am Gateway aktiv – keine Verbindung zugelassen|1m30s",
          f"Gründe {ends}")

    hello = fg.links[0][0] if fg.links and fg.links[0] else {}
    info = hello.get("info", {})
    check(hello.get("sigOK") and hello.get("deviceId") == "dev-f", f"hello {hello}")
    check(info.get("os", "").startswith("Linux – ") and info.get("version") == "2.3.0" and
          info.get("lv") == 1 and info.get("mode") == "" and info.get("hint") == "" and
          info.get("user") == "anna@praxis.de" and len(info.get("logons", [])) == 1,
          f"info {info}")
    msgs = fg.links[0][1:]
    logon_msgs = [m for m in msgs if m["t"] == "logon"]
    pings = [m for m in msgs if m["t"] == "ping"]
    check(len(logon_msgs) == 1 and logon_msgs[0]["logons"][0]["state"] == "locked" and
          logon_msgs[0]["lv"] == 1, f"genau eine Anmeldemeldung {msgs}")
    check(pings and all(p["lv"] == 1 and len(p["logons"]) == 1 and p["user"] == "anna@praxis.de"
                        and p["logons"][0]["idleSec"] == 99 for p in pings),
          f"Ping mit voller Liste {pings}")
    check("Anmeldung geändert: anna@praxis.de" in texts, f"Anmeldung geloggt {texts}")

    for line in ["Strg+Alt+Entf: Strg+Alt+Entf wird unter Linux nicht unterstützt",
                 "Neustart abgelehnt: keine laufende Sitzung", "Anfrage s1: Max (Tolvi) – Test",
                 "Anfrage s2: Eva (Tolvi) – zweite", "Neustart (simuliert) angefordert von Max"]:
        check(line in texts, f"{line!r} in {texts}")
    # The second request came while the first session ran: it waits for the first worker's
    # end, says so to the gateway, and dials only after it.
    check(fg.sessions and "sid=s1" in fg.sessions[0] and
          all("sid=s2" in p for p in fg.sessions[1:]), f"Sitzungslinks {fg.sessions}")
    check("Anfrage s2: die vorige Sitzung endet noch – die Anfrage wartet" in texts,
          f"Warten geloggt {texts}")
    held = [m for m in fg.links[3][1:] if m.get("t") == "wait"] if len(fg.links) > 3 else []
    check(len(held) == 1 and held[0].get("sid") == "s2" and held[0].get("text"),
          f"Warten gemeldet {fg.links[3:4]}")


def main():
    try:
        command_line()
        real_gateway()
        fake_enrolment()
        backoff_closed_port()
        service_run()
        asyncio.run(fake_link())
    finally:
        for p in procs:
            p.stop()
        if not failures:
            shutil.rmtree(TMP, ignore_errors=True)
    if failures:
        print(f"{len(failures)} Fehler; Dateien in {TMP}", file=sys.stderr)
        sys.exit(1)
    print("ok")


main()
