"""Sessions to one device back to back, with the real gateway role and the real device service
("fernwartung-agent run", its worker in the process) on Xvfb with openbox and Chromium: every
session shows its notice on the device, is ended by the technician, and the next one is asked
for at once, while the last one's worker is still closing its window. Each next session is
either shown too or answered "Gerät beschäftigt" by the device; none is left waiting for the
gateway's 90 s and ended as "keine Antwort am Gerät". The gateway's log says which waited.

  back_to_back_test.py PELKAR
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desk_support import Desk  # noqa: E402
from e2e_support import check, failures, wait_for  # noqa: E402
from gw_support import Gateway, token  # noqa: E402

PELKAR = sys.argv[1]
SESSIONS = 20
TMP = tempfile.mkdtemp(prefix="back-to-back-e2e-")
LINE = re.compile(r"^\d\d:\d\d:\d\d  (.*)$")
SHOWN = "Fenster „TOLVI Fernwartung“: angezeigt"


class Agent:
    """The device service in the foreground as the desktop's user; its console lines."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            m = LINE.match(raw.rstrip("\n"))
            with self.cv:
                self.lines.append(m.group(1) if m else "?" + raw.rstrip("\n"))
                self.cv.notify_all()

    def wait(self, pred, timeout=120, start=0):
        """The index of the first line from `start` on that matches, else None."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(start, len(self.lines)):
                    if pred(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def texts(self):
        with self.cv:
            return list(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def state_of(g, sid):
    _, v = g.signed("GET", f"/api/session/{sid}")
    return v if isinstance(v, dict) else {}


def reached(g, sid, state):
    """The session's state once it is `state`, else None."""
    v = state_of(g, sid)
    return v if v.get("state") == state else None


def main():
    g = Gateway(PELKAR, os.path.join(TMP, "gw"), TMP, "--tls", "auto")
    desk = Desk("1280x800")
    agent = None
    try:
        # The device's own folder and keys belong to the desktop's user, as a user's are.
        home = os.path.join(TMP, "home")
        d = os.path.join(home, "agent")
        os.makedirs(d)
        with open(os.path.join(d, "test-logon.json"), "w") as f:
            f.write('{"user": "PRAXIS\\\\anna", "upn": "anna@praxis.de", "state": "active", '
                    '"idleSec": 4, "kind": "console", "session": 1}')
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
               "XDG_CONFIG_HOME": os.path.join(home, "config"), "DISPLAY": desk.display,
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "USER": "anna",
               "PELKAR_MACHINE_KEY_FILE": os.path.join(home, "dev.key"),
               "PELKAR_USER_KEY_FILE": os.path.join(home, "user.key"),
               "TOLVI_RC_TEST": "1", "TOLVI_RC_TEST_UI": "1", "TOLVI_RC_NOUPDATE": "1",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
        argv = [PELKAR, "fernwartung-agent", "run", "--dir", d, "--server", f"https://{g.addr}",
                "--token", token("c1"), "--pin", g.fp, "--hostname", "PC-Empfang",
                "--demo-screen", "--auto-accept"]
        if os.geteuid() == 0:
            # Chromium refuses root: the device user is "nobody", as in the other window tests.
            nobody = pwd.getpwnam("nobody")
            os.chmod(TMP, 0o755)
            for root, dirs, files in os.walk(home):
                for n in [root] + [os.path.join(root, x) for x in files]:
                    os.chown(n, nobody.pw_uid, nobody.pw_gid)
            argv = [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup",
                    "--clear-groups", "--"] + argv
        agent = Agent(argv, env)
        check(agent.wait(lambda t: t.startswith("verbunden mit")) is not None,
              f"Gerät verbunden {agent.texts()}")
        dev = ""
        for t in agent.texts():
            m = re.fullmatch(r"registriert als ([0-9a-f]{24})", t)
            dev = m.group(1) if m else dev
        check(dev != "", f"registriert {agent.texts()}")

        outcomes = []
        for n in range(SESSIONS):
            asked = time.monotonic()
            status, view = g.signed("POST", "/api/session",
                                    {"deviceId": dev, "tech": "max", "techName": "Max",
                                     "reason": f"Sitzung {n + 1}"})
            check(status == 200, f"Sitzung {n + 1} angelegt {status} {view}")
            if status != 200:
                break
            sid = view["sid"]
            start = agent.wait(lambda t: t.startswith(f"Anfrage {sid}:"), timeout=60)
            check(start is not None, f"Anfrage {n + 1} am Gerät {agent.texts()[-10:]}")
            # Shown on the device or answered busy: whichever comes, it comes without the
            # gateway's 90 s (the device's wait for the last worker is 25 s at most).
            seen = agent.wait(lambda t: t == SHOWN or t.startswith(f"Anfrage {sid} abgewiesen"),
                              timeout=80, start=start or 0)
            v = state_of(g, sid)
            text = agent.texts()[seen] if seen is not None else ""
            if text == SHOWN:
                v = wait_for(lambda: reached(g, sid, "active"), 60) or state_of(g, sid)
                check(v.get("state") == "active", f"Sitzung {n + 1} nach dem Fenster {v}")
                outcomes.append("gezeigt")
                # Ended at once, the notice still open: the next request meets its worker.
                status, _ = g.signed("POST", f"/api/session/{sid}/end", {})
                check(status == 200, f"Ende {n + 1} {status}")
            elif text:
                v = wait_for(lambda: reached(g, sid, "ended"), 30) or state_of(g, sid)
                check(v.get("result") == "beschäftigt", f"Sitzung {n + 1} beschäftigt {v}")
                outcomes.append("beschäftigt")
            else:
                check(False, f"Sitzung {n + 1} weder gezeigt noch abgewiesen nach "
                             f"{time.monotonic() - asked:.0f} s: {v} {agent.texts()[-15:]}")
                break
            # The next request follows at once, whatever the last worker is still doing.
            check(wait_for(lambda: state_of(g, sid).get("state") == "ended"),
                  f"Sitzung {n + 1} endet nicht")

        print("Ergebnisse:", outcomes)
        check(len(outcomes) == SESSIONS, f"{len(outcomes)} von {SESSIONS} Sitzungen")
        ended = [e for e in g.events("session.ended")]
        check(not [e for e in ended if "keine-antwort" in e], f"keine Antwort am Gerät: {ended}")
        # Every request that waited at the device for the last worker is in the gateway's log.
        waited = [t.split(" ")[1].rstrip(":") for t in agent.texts() if "die Anfrage wartet" in t]
        logged = g.events("session.waiting")
        check(all(any(e.startswith(sid) for e in logged) for sid in waited),
              f"gewartet {waited}, im Protokoll {logged}")
        print(f"{len(waited)} von {SESSIONS} Anfragen warteten auf die vorige Sitzung")
    finally:
        if agent:
            agent.stop()
        g.stop()
        desk.close()
        if failures:
            print("\n".join(agent.texts()[-60:] if agent else []))


try:
    main()
finally:
    shutil.rmtree(TMP, ignore_errors=True)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
