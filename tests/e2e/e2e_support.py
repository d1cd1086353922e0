"""What the outside tests of the server share: a server process on a free local port, a
client that keeps its session cookie, and the failure list every script reports at its end."""
import atexit
import http.client
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FEHLER:", what, file=sys.stderr)


def wait_for(cond, timeout=120):
    """The first truthy answer of `cond`, asked again until it comes or `timeout` seconds have
    passed (then None): for a state another process reaches on its own, a file it writes or
    a state its API answers, which sends no event of its own."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(0.05)


def collapse(s):
    return re.sub(r"\s+", " ", s).strip()


def pdf_pages(tmp, raw, name):
    """The PDF's pages as text with white space collapsed, after qpdf has checked the file."""
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(raw)
    q = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    check(q.returncode == 0, f"qpdf {name}: {q.stdout} {q.stderr}")
    text = subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], capture_output=True,
                          text=True).stdout
    return [collapse(p) for p in text.split("\f") if p.strip()]


def filename(r):
    """The file name an answer's Content-Disposition gives."""
    m = re.search(r'filename="([^"]+)"', r.getheader("Content-Disposition") or "")
    return m.group(1) if m else ""


def parse(raw):
    try:
        return json.loads(raw)
    except ValueError:
        return raw


class Server:
    """`pelkar server` on 127.0.0.1:0 over `data`; its output goes to `log_path`."""

    def __init__(self, pelkar, data, env, log_path):
        self.log = open(log_path, "w+")
        self.proc = subprocess.Popen([pelkar, "server", "--listen", "127.0.0.1:0", "--data", data],
                                     env=env, stderr=self.log, stdout=self.log)
        deadline = time.time() + 60
        while time.time() < deadline:
            self.log.flush()
            with open(self.log.name, encoding="utf-8") as f:
                m = re.search(r" läuft auf (127\.0\.0\.1:\d+) ", f.read())
            if m:
                self.addr = m.group(1)
                return
            time.sleep(0.1)
        raise SystemExit("Server startet nicht")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)


class Client:
    """One connection as the console makes it; a session cookie the server sets is kept."""

    def __init__(self, srv, sid=None):
        host, port = srv.addr.split(":")
        # Longer than the server waits for a long route's job (90 s) before it answers 202.
        self.conn = http.client.HTTPConnection(host, int(port), timeout=300)
        self.sid = sid

    def raw(self, method, path, data=None, headers=None):
        h = {"X-Requested-With": "Pelkar"}
        if self.sid:
            h["Cookie"] = "sid=" + self.sid
        h.update(headers or {})
        try:
            self.conn.request(method, path, data, h)
            r = self.conn.getresponse()
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            # A kept-alive connection that waited past the server's idle limit is closed by
            # the server; as browsers do, an idempotent request goes once more on a new one.
            if method not in ("GET", "HEAD", "PUT", "DELETE"):
                raise
            self.conn.close()
            self.conn.request(method, path, data, h)
            r = self.conn.getresponse()
        body = r.read()
        m = re.match(r"sid=([^;]+)", r.getheader("Set-Cookie") or "")
        if m:
            self.sid = m.group(1)
        return r.status, body, r

    def send(self, method, path, body=None):
        """A JSON request: status, the parsed answer (bytes when it is no JSON), the response."""
        data = json.dumps(body).encode() if body is not None else None
        status, raw, r = self.raw(method, path, data, {"Content-Type": "application/json"})
        return status, parse(raw), r

    def call(self, method, path, body=None):
        status, answer, _ = self.send(method, path, body)
        return status, answer

    def call_through(self, method, path, body=None, seconds=600):
        """`call` of a route that hands work running past the server's wait to a job (a sync,
        an activation) and then answers 202 {"job": id}: the job's own answer once it is done,
        however long a loaded machine takes."""
        status, answer = self.call(method, path, body)
        deadline = time.time() + seconds
        while status == 202 and isinstance(answer, dict) and answer.get("job") and \
                time.time() < deadline:
            time.sleep(0.2)
            status, answer = self.call("GET", "/api/jobs/" + answer["job"])
        return status, answer

    def create(self, cls, props, **extra):
        status, body = self.call("POST", "/api/objects", dict(extra, **{"class": cls, "props": props}))
        if status != 200:
            raise SystemExit(f"Anlegen {cls} {props}: {status} {body}")
        return body


def server_in(pelkar, tmp, **env):
    """A server over `tmp`/daten whose key files lie in `tmp`, with extra environment `env`."""
    full = dict(os.environ, PELKAR_MACHINE_KEY_FILE=os.path.join(tmp, "machine-key"),
                PELKAR_USER_KEY_FILE=os.path.join(tmp, "user-key"), **env)
    return Server(pelkar, os.path.join(tmp, "daten"), full, os.path.join(tmp, "server.log"))


PASSWORD = "Lange-Wiese-2026"


def set_up(srv, client=Client):
    """The first administrator, as the setup page creates her; her client stays signed in."""
    admin = client(srv)
    status, _ = admin.call("POST", "/api/setup", {
        "name": "Erika Muster", "userName": "erika", "email": "erika@beispiel.de",
        "password": PASSWORD, "company": "Muster GmbH"})
    check(status == 200, "Einrichtung")
    return admin


def login(srv, user, client=Client):
    c = client(srv)
    status, body = c.call("POST", "/api/login", {"user": user, "password": PASSWORD})
    if status != 200:
        raise SystemExit(f"Anmeldung {user}: {status} {body}")
    return c


def temp_dir(prefix):
    """A directory of the script's own, gone when the script ends, however it ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, True)
    return path


def finish():
    """Ends the script with the failure count, so ctest sees every failed check at once."""
    if failures:
        print(f"{len(failures)} Fehler", file=sys.stderr)
        sys.exit(1)
    print("ok")


def start_sim(pelkar, *args, env=None):
    """`pelkar m365-sim` with `args`; waits for its start line and returns (process, address)."""
    proc = subprocess.Popen([pelkar, "m365-sim", *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    deadline = time.time() + 60
    lines = []
    while time.time() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 1)
        if not ready:
            continue
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        m = re.search(r"Microsoft-365-Simulator auf http://(127\.0\.0\.1:\d+)/sim/", line)
        if m:
            return proc, m.group(1)
    proc.kill()
    raise RuntimeError("Simulator startet nicht: " + "".join(lines))
