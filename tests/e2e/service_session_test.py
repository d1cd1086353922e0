"""The device service as systemd runs it ("fernwartung-agent service" as root, INVOCATION_ID
set) against the gateway role over its own TLS: a session request starts "fernwartung-agent
session" as the logged-on user "nobody" on a real X server (Xvfb, opened to nobody with
xhost), the session turns active at the gateway and a viewer gets the captured screen. No
logind runs here: a loginctl stand-in first on the service's PATH answers for one graphical
console session of nobody on that display; everything else is the real program."""
import asyncio
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
from gw_support import SECRET, Gateway, b64url, token  # noqa: E402
from worker_support import frame_head  # noqa: E402

PELKAR = sys.argv[1]
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test
TMP = tempfile.mkdtemp(prefix="service-session-e2e-")
procs = []

# What logind would tell about session 7: nobody at seat0 on the test's display. The session
# list and the seat come from the same stand-in; every call is written to "calls".
LOGINCTL = """#!/bin/sh
echo "$*" >> "{calls}"
case "$1" in
list-sessions) echo "      7  65534 nobody seat0 tty7" ;;
show-seat) echo "ActiveSession=7" ;;
show-session) printf '%s\\n' Id=7 User=65534 Name=nobody Class=user State=active Type=x11 \\
  Remote=no Seat=seat0 LockedHint=no "Timestamp=Thu 2026-12-17 08:00:00 UTC" IdleHint=no \\
  IdleSinceHint=0 Display={display} Scope=session-7.scope ;;
*) echo "unbekannt: $*" >&2; exit 1 ;;
esac
"""


def key_env(**extra):
    e = dict(os.environ, PELKAR_MACHINE_KEY_FILE=os.path.join(TMP, "dev.key"),
             PELKAR_USER_KEY_FILE=os.path.join(TMP, "user.key"))
    for k in ("TOLVI_RC_TEST", "TOLVI_RC_DIR", "INVOCATION_ID", "DISPLAY", "XAUTHORITY"):
        e.pop(k, None)
    e.update(extra)
    return e


class Proc:
    def __init__(self, argv, env=None, name="p"):
        self.err = open(os.path.join(TMP, name + ".err"), "w+")
        self.proc = subprocess.Popen(argv, env=env, stdout=self.err, stderr=self.err)
        procs.append(self)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Xvfb:
    """An X server of its own (-noreset: the display stays as it is between clients), opened
    to nobody the way a desktop session's owner would be."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten",
                                      "tcp", "-screen", "0", "1024x768x24"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(self)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        x = subprocess.run(["xhost", "+si:localuser:nobody"],
                           env=dict(os.environ, DISPLAY=self.display), capture_output=True,
                           text=True, timeout=20)
        check(x.returncode == 0, f"xhost {x.stdout} {x.stderr}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def log_of(d):
    try:
        with open(os.path.join(d, "agent.log"), encoding="utf-8") as f:
            return [line.rstrip("\n").split("  ", 1)[-1] for line in f]
    except OSError:
        return []


# Generous: a wait ends as soon as what it waits for is there.
def wait_for(pred, timeout=90, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(step)
    return None


def vtoken(sid):
    payload = {"k": "view", "sid": sid, "sub": "max", "exp": int(time.time()) + 600}
    first = b64url(json.dumps(payload, sort_keys=True, separators=(",", ":")).encode())
    return first + "." + b64url(hmac.new(SECRET.encode(), first.encode(), hashlib.sha256).digest())


async def first_key_frame(g, sid):
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the test's own loopback gateway
    async with websockets.connect(f"wss://{g.addr}/ws/viewer?sid={sid}&vt={vtoken(sid)}",
                                  ssl=ctx, max_size=None, compression=None) as b:
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            m = await asyncio.wait_for(b.recv(), 90)
            if isinstance(m, bytes) and m[0] == 1:
                return m
    return b""


def session_as_user():
    display = Xvfb().display
    g = Gateway(PELKAR, os.path.join(TMP, "gw"), TMP, "--tls", "auto")
    procs.append(g)
    server = f"https://{g.addr}"
    d = os.path.join(TMP, "conf")

    # Enrolled as "run" does it; the service then finds its record.
    run = Proc([PELKAR, "fernwartung-agent", "run", "--dir", d, "--server", server, "--token",
                token("c1"), "--pin", g.fp, "--hostname", "PC-Empfang"], key_env(), "run")
    check(wait_for(lambda: os.path.exists(os.path.join(d, "agent.json"))), "registriert")
    run.stop()
    with open(os.path.join(d, "agent.json"), encoding="utf-8") as f:
        dev = json.load(f)["deviceId"]

    bindir = os.path.join(TMP, "bin")
    os.makedirs(bindir)
    calls = os.path.join(TMP, "calls")
    fake = os.path.join(bindir, "loginctl")
    with open(fake, "w") as f:
        f.write(LOGINCTL.format(calls=calls, display=display))
    os.chmod(fake, stat.S_IRWXU)
    svc = Proc([PELKAR, "fernwartung-agent", "service", "--dir", d, "--auto-accept"],
               key_env(INVOCATION_ID="e2e", TOLVI_RC_TEST="1", TOLVI_RC_NOUPDATE="1",
                       PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")), "svc")
    check(wait_for(lambda: any(l.startswith("verbunden mit ") for l in log_of(d))),
          f"Dienst verbunden {log_of(d)}")

    # The logon as the service reports it: mapped from logind, measured by "whoami" as nobody
    # on the display.
    def logged_on():
        info = g.device(dev)
        return info if info and info.get("logons") and info["logons"][0].get("idleSec", -1) >= 0 \
            else None
    info = wait_for(logged_on, step=0.5) or g.device(dev)
    logon = (info or {}).get("logons", [{}])[0]
    check(info and info["online"] and info["user"] == "nobody" and logon.get("session") == 7 and
          logon.get("kind") == "console" and logon.get("state") == "active" and
          logon.get("since") == "2026-12-17T08:00:00Z" and logon.get("idleSec", -1) >= 0,
          f"Anmeldung am Gateway {info}")

    status, view = g.signed("POST", "/api/session", {"deviceId": dev, "tech": "max",
                                                     "techName": "Max", "company": "Tolvi",
                                                     "reason": "Drucker"})
    check(status == 200, f"Sitzung {status} {view}")
    sid = view.get("sid", "") if isinstance(view, dict) else ""

    def active():
        _, v = g.signed("GET", f"/api/session/{sid}")
        return v if isinstance(v, dict) and v.get("state") == "active" else None
    v = wait_for(active, step=0.2)
    check(v and v.get("consentBy") == "Testmodus (automatisch)", f"Sitzung aktiv {v}")

    # The service logs the start once the worker runs, and the worker goes on to the gateway
    # on its own: the line may come after the session shows as active.
    started = wait_for(lambda: [m for m in (
        re.fullmatch(r"Sitzungsteil gestartet \(Sitzung 7, PID (\d+)\)", l)
        for l in log_of(d)) if m]) or []
    check(len(started) == 1, f"Start geloggt {log_of(d)}")
    pid = started[0].group(1) if started else "0"
    try:
        with open(f"/proc/{pid}/status") as f:
            status_text = f.read()
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = f.read().split(b"\0")
    except OSError as e:
        status_text, environ = str(e), []
    check("Uid:\t65534\t65534\t65534\t65534" in status_text, f"als nobody {status_text}")
    check(f"DISPLAY={display}".encode() in environ and
          not any(e.startswith((b"INVOCATION_ID=", b"TOLVI_RC_TEST=")) for e in environ),
          f"Umgebung {environ}")

    frame = asyncio.run(first_key_frame(g, sid))
    check(frame and frame_head(frame)[1:] == (1024, 768),
          f"Bild des Bildschirms {frame_head(frame) if frame else None}")

    g.signed("POST", f"/api/session/{sid}/end", {})
    check(wait_for(lambda: not os.path.exists(f"/proc/{pid}")), "Sitzungsteil endet")
    check(svc.stop() == 0, "Dienst endet mit SIGTERM und 0")
    with open(calls, encoding="utf-8") as f:
        asked = f.read().splitlines()
    check(any(a.startswith("show-session 7 -p User -p Name") for a in asked),
          f"Sitzung 7 erfragt {asked}")


def main():
    if os.geteuid() != 0:
        print("braucht root (Dienst und Wechsel zum Benutzer nobody)", file=sys.stderr)
        sys.exit(SKIP)
    try:
        session_as_user()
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
