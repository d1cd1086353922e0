"""Direct remote control against the real binary and real VNC peers: the demo host of a demo
server, an Xvnc with the customer's password (right, wrong, killed), the customer's set-up and
its Intune scripts (bash -n, shellcheck) and the program download; and `pelkar fernwartung-host`
under Xvfb, read with vncsnapshot. A Mac's platform comes from the Intune sync, which the object
API does not write: the unit tests cover the Mac's unattended start."""
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import e2e_support as e2e  # noqa: E402
from e2e_support import Client, Server, check, finish, login, server_in, set_up  # noqa: E402
from ports import held_port  # noqa: E402
from PIL import Image  # noqa: E402

PELKAR = sys.argv[1]
ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"
DEMO_PW = "Demo-Zugang-Test-2026"


def totp(secret):
    return subprocess.check_output(["oathtool", "--totp", "-b", secret], text=True).strip()


def second_factor(c):
    _, start = c.call("POST", "/api/me/mfa/start")
    secret = re.search(r"[?&]secret=([A-Z2-7]+)", start["uri"]).group(1)
    status, body = c.call("POST", "/api/me/mfa/confirm", {"code": totp(secret)})
    check(status == 200, f"Zwei-Faktor: {status} {body}")


def wait_state(c, sid, states, timeout=60):
    deadline = time.time() + timeout
    st = {}
    while time.time() < deadline:
        _, st = c.call("GET", f"/api/rc/{sid}/status")
        if not isinstance(st, dict):
            return {}
        if st.get("state") in states:
            return st
        time.sleep(0.2)
    return st


def start(c, body):
    status, ans = c.call("POST", "/api/rc/direct", body)
    check(status == 200 and ans.get("direct") is True, f"Start {body}: {status} {ans}")
    return ans.get("sid", "")


def end(c, sid):
    c.call("POST", f"/api/rc/{sid}/end", {})
    wait_state(c, sid, ["ended"])


def marks(jpeg):
    """The dark marks in the simulated screen's input field, counted along one row."""
    if not jpeg:
        return -1
    img = Image.open(io.BytesIO(jpeg)).convert("L")
    row = [img.getpixel((x, 314)) for x in range(60, img.width - 60)]
    n, dark = 0, False
    for v in row:
        if v < 100 and not dark:
            n += 1
        dark = v < 100
    return n


def next_frame(c, sid, after, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        _, st = c.call("GET", f"/api/rc/{sid}/status")
        if st.get("frames", 0) > after:
            status, raw, _ = c.raw("GET", f"/api/rc/{sid}/frame")
            if status == 200:
                return st["frames"], raw
        time.sleep(0.2)
    return after, b""


class DemoServer(Server):
    """`pelkar server --demo` on 127.0.0.1:0."""

    def __init__(self, data, log_path):
        self.log = open(log_path, "w+")
        self.proc = subprocess.Popen([PELKAR, "server", "--demo", "--listen", "127.0.0.1:0", "--data", data],
                                     env=dict(os.environ, DEMO_PASSWORD=DEMO_PW), stdout=self.log, stderr=self.log)
        deadline = time.time() + 90
        while time.time() < deadline:
            with open(log_path, encoding="utf-8") as f:
                m = re.search(r" läuft auf (127\.0\.0\.1:\d+) ", f.read())
            if m:
                self.addr = m.group(1)
                return
            time.sleep(0.1)
        raise SystemExit("Demo-Server startet nicht")


def start_demo(c, host):
    """A session with the demo host and its state once it is active (or finally ended). The
    demo host serves one session at a time: it lets go of the last one once it has seen its
    connection close, and refuses a new one until then."""
    deadline = time.monotonic() + 60
    while True:
        sid = start(c, {"host": host, "reason": "Demo-Test"})
        st = wait_state(c, sid, ["active", "ended"])
        if st.get("state") == "active" or time.monotonic() > deadline:
            return sid, st
        time.sleep(0.2)


def demo(tmp):
    srv = DemoServer(os.path.join(tmp, "demo"), os.path.join(tmp, "demo.log"))
    try:
        c = Client(srv)
        status, body = c.call("POST", "/api/login", {"user": "admin", "password": DEMO_PW})
        check(status == 200, f"Demo-Anmeldung {status} {body}")
        second_factor(c)
        typed_before = None
        for round_ in (1, 2):
            sid, st = start_demo(c, "demo")
            check(st.get("state") == "active" and st.get("w") == 1024 and st.get("h") == 640,
                  f"Demo-Sitzung {round_}: {st}")
            seq, pic = next_frame(c, sid, 0)
            if round_ == 1:
                typed_before = marks(pic)
                status, body = c.call("POST", f"/api/rc/{sid}/input",
                                      {"events": [{"t": "text", "text": "Hallo"}]})
                check(status == 200, f"Eingabe {status} {body}")
                # Pictures until one shows all five characters (and never more).
                deadline = time.monotonic() + 60
                while 0 <= marks(pic) < typed_before + 5 and time.monotonic() < deadline:
                    seq, pic = next_frame(c, sid, seq)
                check(marks(pic) == typed_before + 5, f"fünf Zeichen: {typed_before} → {marks(pic)}")
            else:
                check(pic and marks(pic) == typed_before + 5, "zweite Sitzung zeigt sie noch")
            end(c, sid)
        # In capitals and with an empty host the demo host answers too.
        sid, st = start_demo(c, "DEMO")
        check(st.get("state") == "active", "DEMO in Großbuchstaben")
        end(c, sid)
    finally:
        srv.stop()


def xvnc(tmp, password):
    pwfile = os.path.join(tmp, "vncpw")
    with open(pwfile, "wb") as f:
        f.write(subprocess.check_output(["vncpasswd", "-f"], input=password.encode()))
    port = held_port()
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvnc", "-displayfd", str(w), "-rfbport", str(port), "-SecurityTypes",
                             "VncAuth", "-PasswordFile", pwfile, "-geometry", "800x600",
                             "-nolisten", "tcp", "-localhost"], pass_fds=[w],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        f.readline()
    return proc, port


def audited_once(admin, n):
    deadline = time.time() + 60
    rows = []
    while time.time() < deadline:
        _, rows = admin.call("GET", "/api/query?class=RemoteSession&limit=2000")
        if len(rows) >= n and all(r["p"].get("end") for r in rows):
            break
        time.sleep(0.3)
    check(len(rows) == n and all(r["p"].get("end") for r in rows), f"{n} Sitzungen protokolliert: {len(rows)}")
    return rows


def customer(tmp, bindir):
    exe = os.path.join(bindir, "pelkar")
    fake = b"MZ" + os.urandom(1100 * 1024)
    cfg = b'{"mode":"alt"}'
    block = b"PELKAR-CONFIG1" + cfg + len(cfg).to_bytes(4, "little") + b"PELKAR-CONFIG1"
    with open(os.path.join(bindir, "Pelkar.exe"), "wb") as f:
        f.write(fake + block)
    srv = server_in(exe, tmp)
    vnc = None
    try:
        admin = set_up(srv)
        org = admin.create("Organisation", {"displayName": "Kunde 'A' $(whoami)"})["id"]
        # The policy's second factor is the remote-support tests' business; here it is off.
        _, pol = admin.call("GET", "/api/rc/policy?org=" + org)
        status, body = admin.call("PUT", "/api/rc/policy", {"org": org, "policy": dict(pol["policy"], requireMFA=False)})
        check(status == 200, f"Richtlinie {status} {body}")
        other = admin.create("Organisation", {"displayName": "Beta"})["id"]

        # The set-up and its refusals.
        base = {"org": org, "allow": "10.8.0.0/24", "port": 70000, "consent": True}
        for change, code, msg in [
                ({"consent": False}, 400, "Ohne Annahme durch den Benutzer (unbeaufsichtigt) nur mit gültiger "
                 "Freigabe des Kunden – zuerst in der Fernwartungsrichtlinie hinterlegen (BSI OPS.1.2.5.A2)"),
                ({"server": "http://localhost:8080/"}, 400, None),
                ({"allow": "10.0.0.300"}, 400, 'ungültiges Netz "10.0.0.300/32"'),
                ({"allow": "  "}, 400, "Bitte das Netz des Dienstleister-VPN angeben (z. B. 10.8.0.0/24) – nur "
                 "von dort sind Verbindungen erlaubt."),
                ({"org": "gibt-es-nicht"}, 404, "Kunde nicht gefunden")]:
            status, body = admin.call("POST", "/api/rc/direct/config", dict(base, **change))
            ok = status == code and (body.get("error") == msg if msg else
                                     body.get("error", "").startswith("Die Geräte können localhost nicht erreichen"))
            check(ok, f"Einrichtung {change}: {status} {body}")
        status, body = admin.call("POST", "/api/rc/direct/config", base)
        check(status == 200 and body == {"ok": True}, f"Einrichtung {status} {body}")
        _, cfg = admin.call("GET", "/api/rc/direct/config?org=" + org)
        pw = cfg.get("password", "")
        check(cfg["port"] == "5900" and cfg["consent"] is True and cfg["hasPassword"] is True and
              len(pw) == 8 and all(ch in ALPHABET for ch in pw), f"gespeichert {cfg}")
        check([o["name"] for o in cfg["orgs"]] == ["Beta", "Kunde 'A' $(whoami)"], f"Kunden {cfg['orgs']}")

        role = admin.create("UserRole", {"displayName": "Technik", "profile": "advop", "orgs": [org]})["id"]
        admin.create("User", {"displayName": "Olaf", "userName": "olaf", "loginEnabled": True,
                              "roles": [role]}, password=e2e.PASSWORD)
        olaf = login(srv, "olaf")
        _, cfg2 = olaf.call("GET", "/api/rc/direct/config?org=" + org)
        check(cfg2.get("hasPassword") is True and "password" not in cfg2, f"advop sieht kein Kennwort {cfg2}")
        status, body = olaf.call("POST", "/api/rc/direct", {"host": "127.0.0.1", "password": "x",
                                                             "reason": "ohne Kunde"})
        check(status == 404 and body.get("error") == "Kunde nicht gefunden", f"ohne Kunde {status} {body}")
        status, body = olaf.call("POST", "/api/rc/direct", {"org": other, "host": "127.0.0.1",
                                                             "password": "x", "reason": "fremder"})
        check(status == 404 and body.get("error") == "Kunde nicht gefunden", f"fremder Kunde {status} {body}")

        # The scripts: through 127.0.0.1 without a server address Windows is refused.
        status, raw, _ = admin.raw("GET", "/api/rc/direct/script/windows?org=" + org)
        check(status == 400 and "localhost" not in raw.decode() and "127.0.0.1 nicht erreichen" in raw.decode(),
              f"Windows über Loopback {status} {raw[:120]}")
        status, mac, r = admin.raw("GET", "/api/rc/direct/script/macos?org=" + org)
        check(status == 200 and r.getheader("Content-Disposition", "").startswith(
            'attachment; filename="Fernwartung-macOS-'), f"macOS {status} {r.getheader('Content-Disposition')}")
        path = os.path.join(tmp, "mac.sh")
        with open(path, "wb") as f:
            f.write(mac)
        check(b"\r" not in mac and mac.startswith(b"#!/bin/bash\n"), "macOS mit LF")
        check(subprocess.run(["bash", "-n", path]).returncode == 0, "bash -n")
        sc = subprocess.run(["shellcheck", path], capture_output=True, text=True)
        check(sc.returncode == 0, "shellcheck: " + sc.stdout)
        check(("PW='%s'" % pw).encode() in mac, "Kennwort im macOS-Skript")
        status, body = admin.call("POST", "/api/rc/direct/config",
                                  dict(base, server="http://10.8.0.1:8080/"))
        check(status == 200, f"mit Serveradresse {status} {body}")
        status, win, r = admin.raw("GET", "/api/rc/direct/script/windows?org=" + org)
        check(status == 200 and r.getheader("Content-Type") == "text/plain; charset=utf-8", f"Windows {status}")
        name = r.getheader("Content-Disposition", "")
        check(name.startswith('attachment; filename="Fernwartung-Windows-') and name.endswith('.ps1"'), name)
        check(win.startswith(b"\xef\xbb\xbf"), "Byte-Order-Mark")
        lines = win[3:].split(b"\n")
        check(lines[-1] == b"" and all(line.endswith(b"\r") for line in lines[:-1]), "CR LF an jeder Zeile")
        text = win[3:].decode()
        for want in ['"port=$Port"', '"allow=$Allow"', '"consent=$Consent"', '"password=$Pw"',
                     "$Server = 'http://10.8.0.1:8080'", "$Allow = '10.8.0.0/24'", "$Pw = '%s'" % pw,
                     "# Kunde: Kunde 'A' $(whoami) · erstellt "]:
            check(want in text, "Windows-Skript enthält " + want)
        _, prog, r = Client(srv).raw("GET", "/download/rfbhost")
        check(prog == fake and r.getheader("Content-Disposition") ==
              'attachment; filename="Pelkar-Fernwartung-Host.exe"', f"Programm ohne Block {len(prog)}")
        check("$Sha256 = '%s'" % hashlib.sha256(prog).hexdigest() in text, "Prüfsumme im Skript")
        _, o = admin.call("GET", "/api/objects/" + org)
        hist = [h.get("what") for h in (o.get("history") or [])]
        check("Intune-Skript für die direkte Fernwartung (windows) heruntergeladen" in hist and
              "Intune-Skript für die direkte Fernwartung (macos) heruntergeladen" in hist and
              "Direkte Fernwartung eingerichtet" in hist, f"Verlauf {hist}")

        # A device of the customer at 127.0.0.1 behind an Xvnc with the customer's password.
        vnc, port = xvnc(tmp, pw)
        pc = admin.create("WindowsComputer", {"displayName": "PC-Direkt", "ipAddress": "127.0.0.1",
                                                "org": org})["id"]
        sid = start(admin, {"device": pc, "port": port, "reason": "Drucker prüfen"})
        st = wait_state(admin, sid, ["active", "ended"])
        check(st.get("state") == "active" and st.get("w") == 800 and st.get("h") == 600, f"Xvnc {st}")
        # The address is stored for the next start after the session shows as active.
        host = e2e.wait_for(lambda: admin.call("GET", "/api/objects/" + pc)[1]["p"].get("rcHost"))
        check(host == "127.0.0.1", f"rcHost {host!r}")
        end(admin, sid)
        sid = start(admin, {"device": pc, "port": port, "password": "falsch12", "reason": "Drucker prüfen"})
        st = wait_state(admin, sid, ["ended"])
        # Xvnc speaks RFB 3.8 and gives its own reason, which the client passes on.
        check(st.get("reason") == "Authentication failure", f"falsches Kennwort {st}")
        sid = start(admin, {"device": pc, "port": port, "reason": "Drucker prüfen"})
        check(wait_state(admin, sid, ["active", "ended"]).get("state") == "active", "wieder aktiv")
        vnc.kill()
        vnc.wait()
        vnc = None
        st = wait_state(admin, sid, ["ended"])
        check(st.get("reason", "").startswith("Verbindung getrennt"), f"Xvnc beendet {st}")
        sid = start(admin, {"org": org, "host": "fe80::1", "port": 0, "reason": "Drucker prüfen"})
        st = wait_state(admin, sid, ["ended"])
        check(st.get("reason", "").startswith("[fe80::1]:5900 nicht erreichbar"), f"IPv6 {st}")
        audited_once(admin, 4)

    finally:
        if vnc:
            vnc.kill()
        srv.stop()

    os.remove(os.path.join(bindir, "Pelkar.exe"))
    srv = server_in(exe, tmp)
    try:
        admin = login(srv, "erika")
        status, raw, _ = Client(srv).raw("GET", "/download/rfbhost")
        check(status == 404 and raw.decode() == "Programmdatei nicht verfügbar\n", f"ohne Programm {status} {raw}")
        status, raw, _ = admin.raw("GET", "/api/rc/direct/script/windows?org=" + org)
        check(status == 404 and b"Programmdatei nicht verf" in raw, f"Skript ohne Programm {status} {raw}")
    finally:
        srv.stop()


def host_program(tmp):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    cache = os.path.join(tmp, "cache")
    env = dict(os.environ, DISPLAY=display, XDG_CACHE_HOME=cache)
    logfile = os.path.join(cache, "Pelkar", "fernwartung-host.log")

    def run(args, cfg=None):
        if cfg is not None:
            with open(os.path.join(tmp, "host.cfg"), "w") as f:
                f.write(cfg)
        return subprocess.Popen([PELKAR, "fernwartung-host", *args], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def ready(proc, port):
        want = f"Fernwartung bereit auf Port {port}, erlaubt: 127.0.0.1, Zustimmung: false"
        deadline = time.time() + 60
        while time.time() < deadline and proc.poll() is None:
            if os.path.exists(logfile) and want in open(logfile, encoding="utf-8").read():
                return True
            time.sleep(0.1)
        return False

    try:
        port = held_port()
        host = run(["--config", os.path.join(tmp, "host.cfg")],
                   f"port={port}\r\nallow=127.0.0.1\nconsent=0\npassword=Geheim-42\n")
        try:
            check(ready(host, port), "bereit-Zeile")
            pwfile = os.path.join(tmp, "snap.pw")
            with open(pwfile, "wb") as f:
                f.write(subprocess.check_output(["vncpasswd", "-f"], input=b"Geheim-42"))
            out = os.path.join(tmp, "snap.jpg")
            snap = subprocess.run(["vncsnapshot", "-quiet", "-passwd", pwfile, f"127.0.0.1::{port}", out],
                                  capture_output=True, timeout=60)
            check(snap.returncode == 0 and Image.open(out).size == (640, 480), f"vncsnapshot {snap.stderr[-300:]}")
        finally:
            host.kill()
            host.wait()
        st = os.stat(logfile)
        check(st.st_mode & 0o777 == 0o600 and os.stat(os.path.dirname(logfile)).st_mode & 0o777 == 0o700,
              "Rechte der Protokolldatei")
        # A line with blanks around "=" is ignored: the flag's port stays.
        port = held_port()
        host = run(["--config", os.path.join(tmp, "host.cfg"), "--port", str(port)],
                   "port = 5901\nallow=127.0.0.1\npassword=x\n")
        check(ready(host, port), "port = 5901 übergangen")
        host.kill()
        host.wait()
        port = held_port()
        host = run(["-port", str(port), "--allow", "127.0.0.1", "--password", "x", "--consent=true"])
        check(ready(host, port), "ein Strich, zwei Striche, --consent=true bleibt aus")
        host.kill()
        host.wait()
        p = run(["--port", str(port), "--allow", "127.0.0.1"])
        _, err = p.communicate(timeout=60)
        check(p.returncode == 2 and err.startswith("Aufruf: fernwartung-host --config <datei> | --port 5900 "
                                                   "--allow 10.8.0.0/24 --password <kennwort> [--consent]"),
              f"ohne Kennwort {p.returncode} {err}")
        p = run(["--config", os.path.join(tmp, "fehlt.cfg")])
        _, err = p.communicate(timeout=60)
        check(p.returncode == 1 and err.startswith("Konfiguration nicht lesbar: "), f"ohne Datei {p.returncode} {err}")
    finally:
        xvfb.kill()
        xvfb.wait()


def main():
    tmp = tempfile.mkdtemp(prefix="pelkar-direct-")
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    exe = os.path.join(bindir, "pelkar")
    try:
        os.link(PELKAR, exe)
    except OSError:
        shutil.copy2(PELKAR, exe)
    try:
        host_program(tmp)
        demo(tmp)
        customer(tmp, bindir)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
