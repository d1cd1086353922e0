#!/usr/bin/env python3
"""The desktop console with the real chromium (headless through a PATH wrapper that records
its arguments): the host binding on a remote page, the local server started in process,
used, replaced and moved off a taken port, and the start without any browser.

Usage: console_test.py PATH-TO-PELKAR
"""
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from ports import held_port  # noqa: E402

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="pelkar-console-")
failures = []
CSP = ("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
       "script-src 'self'; connect-src 'self'; frame-ancestors 'none'")
PASSWORD = "Lange-Wiese-2026"
# The demo accounts' password while DEMO_PASSWORD is not set (the test clears it).
DEMO_PASSWORD = "Proben-Zugang-1987"


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FEHLER:", what, file=sys.stderr)


# What the console says when it has handed the address to the default browser.
FALLBACK = "Die Konsole wurde im Browser geöffnet ("


def wait_for(pred, what, timeout=90):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("Zeitüberschreitung: " + what)


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class Desk:
    """A user's desktop: home and XDG folders, a data directory, the local port of the seam
    and a bin folder with the chromium wrapper and the recording stand-ins."""

    def __init__(self, name, chromium=True):
        self.root = os.path.join(TMP, name)
        self.bin = os.path.join(self.root, "bin")
        self.rec = os.path.join(self.root, "rec")
        for d in (self.bin, self.rec):
            os.makedirs(d)
        self.port = held_port()
        self.data = os.path.join(self.root, "daten")
        sandbox = " --no-sandbox" if os.geteuid() == 0 else ""
        if chromium:
            # The record appears whole, under its name only once written: a reader that comes
            # between the shell's creating the file and printf's writing it would see no
            # arguments.
            write_script(os.path.join(self.bin, "chromium"),
                         "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PELKAR_REC/.chromium.$$\"\n"
                         "mv \"$PELKAR_REC/.chromium.$$\" \"$PELKAR_REC/chromium.$$\"\n"
                         f"exec /usr/bin/chromium --headless=new{sandbox} \"$@\"\n")
        for tool in ("xdg-open", "xfreerdp"):
            write_script(os.path.join(self.bin, tool),
                         f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$PELKAR_REC/{tool}\"\n")
        path = self.bin + (":" + os.environ.get("PATH", "/usr/bin:/bin") if chromium else "")
        self.env = dict(os.environ, HOME=os.path.join(self.root, "home"),
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_DATA_HOME=os.path.join(self.root, "share"),
                        DATA_DIR=self.data, PELKAR_CONSOLE_PORT=str(self.port),
                        PELKAR_MACHINE_KEY_FILE=os.path.join(self.root, "machine-key"),
                        PELKAR_USER_KEY_FILE=os.path.join(self.root, "user-key"),
                        PELKAR_REC=self.rec, PATH=path)
        self.env.pop("DISPLAY", None)
        self.env.pop("PELKAR_DEBUG", None)
        self.env.pop("DEMO_PASSWORD", None)

    def start(self, *args, exe=PELKAR, **env):
        log = open(os.path.join(self.root, f"console-{time.time_ns()}.log"), "w+")
        proc = subprocess.Popen([exe, *args], env=dict(self.env, **env), stdout=log, stderr=log)
        proc.log = log
        return proc

    def browsers(self):
        """pid → recorded arguments of every chromium start."""
        out = {}
        for f in os.listdir(self.rec):
            if f.startswith("chromium."):
                with open(os.path.join(self.rec, f)) as fh:
                    out[int(f.split(".")[1])] = fh.read().splitlines()
        return out

    def app_urls(self):
        return [a[len("--app="):] for args in self.browsers().values() for a in args
                if a.startswith("--app=")]

    def recorded(self, tool):
        try:
            with open(os.path.join(self.rec, tool)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def cfg(self):
        return os.path.join(self.root, "config", "pelkar", "konsole.json")


def output(proc):
    proc.log.flush()
    with open(proc.log.name, encoding="utf-8") as f:
        return f.read()


def ended(proc, timeout=90):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("Konsole endet nicht:\n" + output(proc))


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ")[1][0] != "Z"


def get_json(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("GET", path)
        return json.loads(c.getresponse().read())
    except (OSError, ValueError):
        return None
    finally:
        c.close()


def url_port(url):
    m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", url)
    return int(m.group(1)) if m else None


def stamp(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:12]


class Api:
    def __init__(self, port):
        self.port, self.sid = port, None

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = {"X-Requested-With": "Pelkar", "Content-Type": "application/json"}
        if self.sid:
            h["Cookie"] = "sid=" + self.sid
        c.request(method, path, json.dumps(body) if body is not None else None, h)
        r = c.getresponse()
        m = re.match(r"sid=([^;]+)", r.getheader("Set-Cookie") or "")
        if m:
            self.sid = m.group(1)
        raw = r.read()
        c.close()
        try:
            return r.status, json.loads(raw)
        except ValueError:
            return r.status, raw


# ---- the host binding on a remote page ----

TABLE = [["info", ""], ["open", "file:///etc/passwd"], ["open", "https://example.org/x"],
         ["ping", "-c1"], ["ping", "a b"], ["ping", "::1"], ["ping", "127.0.0.1"],
         ["rdp", "srv01"], ["setServer", "ftp://x"], ["setServer", " https://srv.example:8443 "],
         ["foo", ""]]

FIRST_JS = """
const host = window.pelkarHost;
(async () => {
  const results = [];
  for (const [action, target] of %s) {
    try { results.push({ok: await host(action, target)}); }
    catch (e) { results.push({err: e.message}); }
  }
  await fetch('/results', {method: 'POST', body: JSON.stringify({host: typeof host, results})});
  location.href = 'http://localhost:' + location.port + '/second';
})();
""" % json.dumps(TABLE)

SECOND_JS = """
const report = {host: typeof window.pelkarHost, binding: typeof window.__pelkarHostBinding,
                origin: location.origin};
fetch('/second-results', {method: 'POST', body: JSON.stringify(report)});
"""


class PageServer(http.server.ThreadingHTTPServer):
    posts = {}


class PageHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, ctype, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Security-Policy", CSP)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        pages = {"/": "/first.js", "/second": "/second.js"}
        if self.path in pages:
            self.send("text/html; charset=utf-8",
                      f'<!doctype html><title>Test – Konsole</title><script src="{pages[self.path]}"></script>')
        elif self.path == "/first.js":
            self.send("text/javascript", FIRST_JS)
        elif self.path == "/second.js":
            self.send("text/javascript", SECOND_JS)
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.posts.setdefault(self.path, []).append(json.loads(body))
        self.send("application/json", "{}")


def test_binding_on_a_remote_page():
    desk = Desk("remote")
    srv = PageServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    port = srv.server_address[1]
    proc = desk.start("console", "--server", f"http://127.0.0.1:{port}//")
    try:
        # A quick first page may run once before the binding is in place; the console then
        # sends it back to the start, so wait for the run that has it and for its second page.
        def with_host():
            return [r for r in srv.posts.get("/results", []) if r["host"] == "function"]
        wait_for(with_host, "Seite mit pelkarHost")
        wait_for(lambda: len(srv.posts.get("/second-results", [])) >= len(srv.posts["/results"]),
                 "zweite Seite")
        second = srv.posts["/second-results"][-1]
        results = with_host()
        check(results, f"pelkarHost beim Laden: {srv.posts['/results']}")
        got = results[-1]["results"] if results else []
        want = [{"ok": "desktop"}, {"err": "nur http(s)- und mailto-Links"}, {"ok": ""},
                {"err": "ungültiger Hostname"}, {"err": "ungültiger Hostname"},
                {"err": "ungültiger Hostname"}, None, {"ok": ""},
                {"err": "Adresse muss mit http:// oder https:// beginnen"}, {"ok": ""},
                {"err": "unbekannte Aktion"}]
        for (action, target), w, g in zip(TABLE, want, got):
            if w is not None:
                check(g == w, f"{action} {target!r}: {g}")
        check(len(got) == len(TABLE), f"alle Aufrufe beantwortet: {got}")
        if len(got) > 6:
            check("127.0.0.1" in got[6].get("ok", "") and "4 packets transmitted" in got[6]["ok"],
                  f"Ausgabe von ping: {got[6]}")
        check(second == {"host": "undefined", "binding": "undefined",
                         "origin": f"http://localhost:{port}"},
              f"fremder Ursprung sieht nichts: {second}")
        # The page's answer comes once the stand-ins are started, not once they have run.
        for tool in ("xdg-open", "xfreerdp"):
            wait_for(lambda: desk.recorded(tool), tool)
        check(desk.recorded("xdg-open")[:1] == ["https://example.org/x"],
              f"xdg-open: {desk.recorded('xdg-open')}")
        check(desk.recorded("xfreerdp")[:1] == ["/v:srv01"], f"xfreerdp: {desk.recorded('xfreerdp')}")
        with open(desk.cfg(), "rb") as f:
            check(f.read() == b'{\n  "server": "https://srv.example:8443"\n}', "konsole.json")
        check(os.stat(desk.cfg()).st_mode & 0o777 == 0o600, "konsole.json 0600")
        args = list(desk.browsers().values())
        check(len(args) == 1 and f"--app=http://127.0.0.1:{port}/" in args[0],
              f"Fenster öffnet die Adresse mit einem Schrägstrich: {args}")
        want_flags = ["--window-size=1440,900", "--no-first-run", "--no-default-browser-check",
                      "--remote-debugging-pipe",
                      "--user-data-dir=" + os.path.join(desk.root, "share/pelkar/ChromiumApp")]
        for flag in want_flags:
            check(args and flag in args[0], f"{flag} in {args}")
        check(not os.path.exists(desk.data), "kein Server gestartet")
    finally:
        for pid in desk.browsers():
            if alive(pid):
                os.kill(pid, signal.SIGTERM)
        check(ended(proc) == 0, "Konsole endet mit dem Browser: " + output(proc))
        srv.shutdown()


# ---- the local server ----

def wait_browser(desk, count=1):
    return wait_for(lambda: len(desk.browsers()) >= count and desk.browsers(), "Browser")


def kill_browsers(desk):
    for pid in desk.browsers():
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def run_beside(desk, *args, **kw):
    """Runs a console beside the first one until it ends. A headless browser does not hand
    its start to the running one but ends; the console then falls back to the default
    browser with the same address, and a SIGTERM ends it."""
    local = f"http://127.0.0.1:{desk.port}/"
    opened = len(desk.recorded("xdg-open"))
    proc = desk.start(*args, **kw)
    wait_for(lambda: proc.poll() is not None or len(desk.recorded("xdg-open")) > opened,
             "Konsole daneben")
    if proc.poll() is None:
        check(desk.recorded("xdg-open")[opened:] == [local], f"{args}: {desk.recorded('xdg-open')}")
        proc.send_signal(signal.SIGTERM)
    check(ended(proc) == 0, f"{args} {kw}: {output(proc)}")
    check(set(desk.app_urls()) == {local}, f"{args} {kw}: {desk.app_urls()}")
    return output(proc)


def test_local_server_in_process_used_and_replaced():
    desk = Desk("local")
    first = desk.start()
    second = None
    try:
        wait_browser(desk)
        check(desk.app_urls() == [f"http://127.0.0.1:{desk.port}/"], f"Adresse: {desk.app_urls()}")
        meta = wait_for(lambda: get_json(desk.port, "/api/meta"), "/api/meta")
        check(meta.get("name") == "Pelkar" and meta.get("build") == stamp(PELKAR), f"meta: {meta}")

        # A second console, and one told to use the local server whatever konsole.json says,
        # use the running server: the data directory is held, so a start of its own would fail.
        # A headless browser does not hand its start to the running one but ends; the console
        # then falls back to the default browser, with the same address.
        local = f"http://127.0.0.1:{desk.port}"
        for args in ([], ["console", "--local"]):
            if args:
                os.makedirs(os.path.dirname(desk.cfg()), exist_ok=True)
                with open(desk.cfg(), "w") as f:
                    f.write('{"server": "http://127.0.0.1:9"}')
            before = len(desk.browsers())
            other = run_beside(desk, *args)
            check("nicht gestartet" not in other, f"{args} startet keinen Server: {other}")
            urls = desk.app_urls()
            check(len(urls) == before + 1 and set(urls) == {local + "/"}, f"{args}: {urls}")
        check(first.poll() is None, "die erste Konsole läuft weiter")
        os.remove(desk.cfg())

        # A copy whose data directory lies elsewhere has no token for the running server.
        copy = os.path.join(desk.root, "pelkar-neu")
        shutil.copy(PELKAR, copy)
        with open(copy, "ab") as f:
            f.write(b"\0")
        run_beside(desk, exe=copy, DATA_DIR=os.path.join(desk.root, "anderswo"))
        check(get_json(desk.port, "/api/meta").get("build") == stamp(PELKAR),
              "ohne Schlüssel bleibt der alte Server")
        check(first.poll() is None, "die erste Konsole läuft nach der Kopie ohne Schlüssel")

        # The copy with the right token replaces it; the first console ends with its browser.
        browsers = set(desk.browsers())
        second = desk.start(exe=copy)
        check(ended(first) == 0, "erste Konsole nach dem Ersetzen: " + output(first))
        wait_for(lambda: not any(alive(p) for p in browsers), "Browser der ersten Konsole endet")
        meta = wait_for(lambda: (get_json(desk.port, "/api/meta") or {}).get("build") == stamp(copy)
                        and get_json(desk.port, "/api/meta"), "Kopie dient dem Port")
        check(meta["name"] == "Pelkar", f"Kopie: {meta}")

        # What the console's server holds survives the end of its window.
        api = Api(desk.port)
        # The console's server runs in demo mode: it needs no setup, a demo login signs in.
        status, body = api.call("POST", "/api/setup", {
            "name": "Erika Muster", "userName": "erika", "email": "erika@beispiel.de",
            "password": PASSWORD, "company": "Muster GmbH"})
        check(status == 409, f"Einrichtung im Demo-Modus: {status} {body}")
        status, body = api.call("POST", "/api/login", {"user": "admin", "password": DEMO_PASSWORD})
        check(status == 200, f"Demo-Anmeldung: {status} {body}")
        status, user = api.call("POST", "/api/objects",
                                {"class": "User", "props": {"displayName": "Anna Anwender"}})
        check(status == 200, f"Benutzer: {status} {user}")
        status, body = api.call("POST", "/api/objects", {"class": "Incident", "props": {
            "title": "Aus der Konsole", "affectedUser": user.get("id"),
            "classification": "cls.print"}})
        check(status == 200, f"Vorfall: {status} {body}")
        incident = body.get("id") if isinstance(body, dict) else None
        wait_browser(desk, len(browsers) + 1)
        kill_browsers(desk)
        check(ended(second) == 0, "Konsole nach dem Ende des Browsers: " + output(second))
        second = None

        srv_port = held_port()
        log = open(os.path.join(desk.root, "server.log"), "w+")
        srv = subprocess.Popen([PELKAR, "server", "--listen", f"127.0.0.1:{srv_port}", "--data",
                                desk.data], env=desk.env, stdout=log, stderr=log)
        try:
            wait_for(lambda: get_json(srv_port, "/api/meta"), "Server")
            api = Api(srv_port)
            status, _ = api.call("POST", "/api/login", {"user": "admin", "password": DEMO_PASSWORD})
            check(status == 200, "Anmeldung am Server")
            status, body = api.call("GET", f"/api/objects/{incident}")
            check(status == 200 and "Aus der Konsole" in json.dumps(body, ensure_ascii=False),
                  f"Vorfall gespeichert: {status} {body}")
        finally:
            srv.terminate()
            srv.wait(30)
    finally:
        kill_browsers(desk)
        for p in (first, second):
            if p and p.poll() is None:
                p.kill()
                p.wait()


def test_taken_port():
    # A browser killed before its first page counts as none, and the console falls back to
    # the default browser (and then waits for Ctrl+C): on a busy machine the kill can come
    # that early, so such a round is run again; any other outcome is judged at once.
    for attempt in range(3):
        desk = Desk(f"taken{attempt}")
        holder = socket.socket()
        # Beside the desk's own hold on the port (ports.py) only a socket with SO_REUSEADDR binds.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", desk.port))
        holder.listen()
        proc = desk.start()
        try:
            wait_browser(desk)
            urls = desk.app_urls()
            port = url_port(urls[0]) if urls else None
            check(port and port != desk.port, f"freier Port: {urls}")
            meta = get_json(port, "/api/meta") if port else None
            check(meta and meta.get("name") == "Pelkar", f"Server auf dem freien Port: {meta}")
            kill_browsers(desk)
            wait_for(lambda: proc.poll() is not None or FALLBACK in output(proc), "Ende der Konsole", 60)
            if proc.poll() is None:
                if attempt < 2:
                    continue
                # Three browsers lost before their page: the machine's doing, not the
                # console's; the fallback it took then must still end on Ctrl+C.
                proc.send_signal(signal.SIGINT)
            check(ended(proc) == 0, output(proc))
            return
        finally:
            kill_browsers(desk)
            holder.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def test_without_browser():
    desk = Desk("ohne", chromium=False)
    proc = desk.start()
    try:
        text = wait_for(lambda: FALLBACK in output(proc)
                        and output(proc), "Hinweis")
        check(f"(http://127.0.0.1:{desk.port}).\n\nZum Beenden des Servers Strg+C drücken." in text,
              text)
        wait_for(lambda: desk.recorded("xdg-open"), "xdg-open")
        check(desk.recorded("xdg-open") == [f"http://127.0.0.1:{desk.port}/"],
              f"xdg-open: {desk.recorded('xdg-open')}")
        check(get_json(desk.port, "/api/meta")["name"] == "Pelkar", "Server läuft")
        proc.send_signal(signal.SIGTERM)
        check(ended(proc) == 0, output(proc))
        check(os.path.exists(os.path.join(desk.data, "data.enc")), "gespeichert")
    finally:
        if proc.poll() is None:
            proc.kill()

    # A data directory below a regular file cannot be made.
    blocker = os.path.join(desk.root, "datei")
    open(blocker, "w").close()
    proc = desk.start(DATA_DIR=os.path.join(blocker, "daten"))
    check(ended(proc) == 1, "Ende mit 1")
    check("Der lokale Server konnte nicht gestartet werden:\n\n" in output(proc), output(proc))


def main():
    tests = [test_binding_on_a_remote_page, test_local_server_in_process_used_and_replaced,
             test_taken_port, test_without_browser]
    only = sys.argv[2:] or None
    for t in tests:
        if only and t.__name__ not in only:
            continue
        print("==", t.__name__, flush=True)
        try:
            t()
        except AssertionError as e:
            check(False, f"{t.__name__}: {e}")
    if failures:
        # The logs and records stay for a look; the browser profiles are large and tell nothing.
        for desk in os.listdir(TMP):
            shutil.rmtree(os.path.join(TMP, desk, "share"), ignore_errors=True)
        print(f"{len(failures)} Fehler; Dateien in {TMP}", file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(TMP, ignore_errors=True)


if __name__ == "__main__":
    main()
