"""The helper program against the real server in demo mode, on an X screen of 1920 × 1080
(Xvfb with openbox) with its Chromium window, run as "nobody" as the device windows are:
the technician joins by the code the helper was given, the user allows in the helper window
(xdotool), the console's picture route returns the helper's JPEG (read with djpeg), the
technician's input reaches a probe window on that screen, and closing the window ends the
helper. The code is read off the hello answer by a pass-through
proxy in front of the server, since only the window shows it.

  helper_program_test.py PELKAR
"""
import http.client
import http.server
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desk_support import Desk  # noqa: E402
from e2e_support import Client, Server, check, finish  # noqa: E402

PELKAR = sys.argv[1]
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO_PW = "Demo-Zugang-Test-2026"


def totp(secret):
    return subprocess.check_output(["oathtool", "--totp", "-b", secret], text=True).strip()


class DemoServer(Server):
    def __init__(self, data, log_path):
        self.log = open(log_path, "w+")
        env = dict(os.environ, DEMO_PASSWORD=DEMO_PW,
                   PELKAR_MACHINE_KEY_FILE=os.path.join(os.path.dirname(data), "machine-key"),
                   PELKAR_USER_KEY_FILE=os.path.join(os.path.dirname(data), "user-key"))
        self.proc = subprocess.Popen([PELKAR, "server", "--demo", "--listen", "127.0.0.1:0",
                                      "--data", data], env=env, stdout=self.log, stderr=self.log)
        deadline = time.time() + 90
        while time.time() < deadline:
            with open(log_path, encoding="utf-8") as f:
                m = re.search(r" läuft auf (127\.0\.0\.1:\d+) ", f.read())
            if m:
                self.addr = m.group(1)
                return
            time.sleep(0.1)
        raise SystemExit("Demo-Server startet nicht")


class Trail:
    """What the proxy saw of the helper, and the switch that holds its polls."""

    def __init__(self):
        self.hellos = []     # the answers of POST /rc/hello
        self.states = []     # the state of every poll answer passed on
        self.consents = 0    # the answers the helper sent
        self.held = 0        # polls held since `hold` was set
        self.hold = threading.Event()
        self.release = threading.Event()


def wait_until(pred, timeout=60):
    """Generous: the wait ends as soon as `pred` holds."""
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def proxy(target, trail):
    """A pass-through to `target` that keeps what `trail` records."""
    host, port = target.split(":")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            poll = self.path.split("?")[0].endswith("/poll")
            if poll and trail.hold.is_set():
                trail.held += 1
                trail.release.wait(120)
                self.close_connection = True
                return
            if self.path.split("?")[0].endswith("/consent"):
                trail.consents += 1
            c = http.client.HTTPConnection(host, int(port), timeout=60)
            fields = {k: v for k, v in self.headers.items()
                      if k.lower() not in ("connection", "host", "content-length")}
            c.request("POST", self.path, body, fields)
            r = c.getresponse()
            data = r.read()
            c.close()
            if self.path == "/rc/hello" and r.status == 200:
                trail.hellos.append(json.loads(data))
            if poll and r.status == 200:
                trail.states.append(json.loads(data).get("state"))
            try:
                self.send_response(r.status)
                for k, v in r.getheaders():
                    if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the helper ended while its poll was held

    s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=s.serve_forever, daemon=True).start()
    return s


def djpeg_size(tmp, jpeg):
    path = os.path.join(tmp, "bild.jpg")
    with open(path, "wb") as f:
        f.write(jpeg)
    out = subprocess.run(["djpeg", "-pnm", path], capture_output=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def wait_status(c, sid, want, timeout=60):
    end = time.time() + timeout
    st = {}
    while time.time() < end:
        _, st = c.call("GET", f"/api/rc/{sid}/status")
        if isinstance(st, dict) and st.get("state") in want:
            return st
        time.sleep(0.2)
    return st


def main():
    tmp = tempfile.mkdtemp(prefix="pelkar-hilfe-")
    os.chmod(tmp, 0o755)
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    nobody = pwd.getpwnam("nobody")
    os.chown(home, nobody.pw_uid, nobody.pw_gid)
    desk = Desk()
    srv = DemoServer(os.path.join(tmp, "demo"), os.path.join(tmp, "demo.log"))
    trail = Trail()
    hellos = trail.hellos
    px = proxy(srv.addr, trail)
    helper = None
    try:
        tech = Client(srv)
        status, body = tech.call("POST", "/api/login", {"user": "admin", "password": DEMO_PW})
        check(status == 200, f"Demo-Anmeldung {status} {body}")
        _, start = tech.call("POST", "/api/me/mfa/start")
        secret = re.search(r"[?&]secret=([A-Z2-7]+)", start["uri"]).group(1)
        status, body = tech.call("POST", "/api/me/mfa/confirm", {"code": totp(secret)})
        check(status == 200, f"Zwei-Faktor {status} {body}")

        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "DISPLAY": desk.display,
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "USER": "anna",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
        helper = subprocess.Popen([shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", PELKAR, "hilfe", "--server",
                                   "http://127.0.0.1:%d/" % px.server_address[1]],
                                  env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "hilfe.err"), "w"))
        win = desk.window("Fernwartung")
        check(win != 0, "Hilfe-Fenster erscheint")
        wait_until(lambda: hellos)
        check(len(hellos) == 1, f"ein hello: {hellos}")
        if not hellos or not win:
            with open(os.path.join(tmp, "hilfe.err")) as f:
                print(f.read()[-3000:], file=sys.stderr)
            return
        s = hellos[0]
        status, joined = tech.call("POST", "/api/rc/connect", {"code": s["code"], "reason": "Drucker prüfen"})
        check(status == 200 and joined.get("sid") == s["sid"], f"Verbinden {status} {joined}")
        check(joined.get("user") == "anna" and joined.get("os", "").startswith("Linux – ") and
              joined.get("computer") == joined.get("computer", "").upper(), f"Gerät laut hello {joined}")

        # The helper shows the question once a poll has brought it; the user allows in its
        # window. The page draws it a moment later, and the browser hands the focus on to its
        # page a moment after the activation, which a loaded machine may both take longer for:
        # the keys go in again while no answer has gone out. The page shows no button that
        # the keys could reach before the question, and none other than its own until the
        # answer is out.
        check(wait_until(lambda: "consent" in trail.states), f"Frage gestellt {trail.states}")
        for _ in range(10):
            desk.tool("xdotool", "windowactivate", "--sync", str(win), check=False)
            time.sleep(1.5)
            desk.tool("xdotool", "key", "--window", str(win), "Tab", "Tab", "Return", check=False)
            if wait_until(lambda: trail.consents, 10):
                break
        check(trail.consents == 1, f"eine Antwort: {trail.consents}")
        st = wait_status(tech, s["sid"], ["active", "ended"])
        check(st.get("state") == "active", f"zugelassen: {st}")

        # The console's picture: the helper sends while someone looks.
        pic, end = b"", time.time() + 60
        while not pic and time.time() < end:
            status, raw, r = tech.raw("GET", f"/api/rc/{s['sid']}/frame")
            if status == 200 and r.getheader("Content-Type") == "image/jpeg":
                pic = raw
            else:
                time.sleep(0.3)
        check(djpeg_size(tmp, pic) == (1600, 900), f"Bild {len(pic)} Bytes {djpeg_size(tmp, pic)}")
        _, st = tech.call("GET", f"/api/rc/{s['sid']}/status")
        check(st.get("w") == 1920 and st.get("h") == 1080, f"Bildschirmgröße {st}")

        # The technician's input reaches a window on the helper's screen (the screen source's
        # probe window, focused, in the top left corner).
        probe_out = os.path.join(tmp, "probe.jsonl")
        probe = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "tests", "platform", "x11_probe.py"),
                                  "--geometry", "800x400+0+0", "--focus"], env=desk.env,
                                 stdout=open(probe_out, "w"))
        try:
            def probed(pred, timeout=60):
                end = time.time() + timeout
                while time.time() < end:
                    with open(probe_out, encoding="utf-8") as f:
                        if any(pred(json.loads(l)) for l in f.read().splitlines() if l.strip()):
                            return True
                    time.sleep(0.1)
                return False
            check(probed(lambda e: "ready" in e), "Probe-Fenster")
            events = [{"t": "move", "x": 0.1, "y": 0.1},
                      {"t": "key", "key": "a", "code": "KeyA", "down": True},
                      {"t": "key", "key": "a", "code": "KeyA"}]
            status, body = tech.call("POST", f"/api/rc/{s['sid']}/input", {"events": events})
            check(status == 200, f"Eingabe {status} {body}")
            check(probed(lambda e: e.get("ev") == "motion" and (e["x"], e["y"]) == (192, 108)),
                  "Zeiger beim Probe-Fenster")
            check(probed(lambda e: e.get("ev") == "press" and e.get("keysym") == ord("a")),
                  "Taste a beim Probe-Fenster")
        finally:
            probe.terminate()
            probe.wait()

        # Closing the window ends the helper, without waiting for its loop: here the loop's
        # poll is held (by the proxy, until the test ends) while the window closes. Its goodbye
        # goes out only when the loop reaches it in the 300 ms before the end, so the session's
        # end is not looked at here.
        trail.hold.set()
        check(wait_until(lambda: trail.held), "Abfrage angehalten")
        desk.tool("wmctrl", "-i", "-c", hex(win))
        try:
            helper.wait(60)
        except subprocess.TimeoutExpired:
            pass
        check(helper.poll() is not None, "Ende mit angehaltener Abfrage")
    finally:
        if helper and helper.poll() is None:
            helper.kill()
            helper.wait()
        trail.release.set()
        px.shutdown()
        srv.stop()
        desk.close()
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
