"""The quick-help client against the gateway role with "--tls auto", trusting the gateway's own
authority through SSL_CERT_FILE: a copy of the program carrying {"mode": "schnellhilfe",
"server": ...} started without arguments as "nobody" on Xvfb with openbox registers, shows its
code window, links to the gateway (the signed lookup finds it online), and ends within about
5 s when its window is closed during a session, leaving no temporary folder. Run as root (no
Chromium window) it shows the code in a box whose OK ends it. Without a display its refusals
arrive on standard error: a plain-http address (no folder made) and a registration the gateway
refuses with 429.

  quick_help_test.py PELKAR
"""
import glob
import json
import os
import pwd
import re
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import http.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desk_support import Desk  # noqa: E402
from e2e_support import check, finish  # noqa: E402
from gw_support import Gateway  # noqa: E402

PELKAR = sys.argv[1]
MAGIC = b"PELKAR-CONFIG1"
ADDRESS_TEXT = ("Die Adresse des Fernwartungsservers fehlt oder ist ungültig. Bitte das Programm "
                "erneut von der Fernwartungsseite herunterladen.")


def handed_out(dest, server):
    """A copy of the program as the gateway hands it out."""
    cfg = json.dumps({"mode": "schnellhilfe", "server": server}, separators=(",", ":")).encode()
    shutil.copyfile(PELKAR, dest)
    with open(dest, "ab") as f:
        f.write(MAGIC + cfg + struct.pack("<I", len(cfg)) + MAGIC)
    os.chmod(dest, 0o755)


def quick_post(addr, ca):
    host, port = addr.split(":")
    ctx = ssl.create_default_context(cafile=ca)
    c = http.client.HTTPSConnection(host, int(port), timeout=30, context=ctx)
    body = json.dumps({"hostname": "PC-Anrufer", "os": "Windows 11", "user": "anna",
                       "version": "2.3.0", "pubKey": "B" * 43 + "="})
    c.request("POST", "/api/quick", body, {"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, json.loads(data)


def folders(tmpdir):
    return glob.glob(os.path.join(tmpdir, "tolvi-schnellhilfe-*"))


def main():
    tmp = tempfile.mkdtemp(prefix="pelkar-schnellhilfe-")
    os.chmod(tmp, 0o755)
    home = os.path.join(tmp, "home")
    tmpdir = os.path.join(home, "tmp")
    os.makedirs(tmpdir)
    nobody = pwd.getpwnam("nobody")
    for d in (home, tmpdir):
        os.chown(d, nobody.pw_uid, nobody.pw_gid)
    g = Gateway(PELKAR, os.path.join(tmp, "gw"), tmp, "--tls", "auto")
    desk = Desk("1280x800")
    client = None
    try:
        ca = os.path.join(tmp, "ca.pem")
        shutil.copyfile(os.path.join(g.data, "tls", "ca.cer.pem"), ca)
        os.chmod(ca, 0o644)
        server = "https://" + g.addr
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "TMPDIR": tmpdir,
               "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "USER": "anna",
               "SSL_CERT_FILE": ca, "PELKAR_MACHINE_KEY_FILE": os.path.join(home, "machine.key"),
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}

        # The main road: the hand-out started without arguments.
        exe = os.path.join(tmp, "TOLVI-Schnellhilfe")
        handed_out(exe, server + "/")
        client = subprocess.Popen([shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", exe], env=dict(env, DISPLAY=desk.display),
                                  stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(tmp, "client.err"), "w"))
        win = desk.window("TOLVI Schnellhilfe", timeout=90)
        check(win != 0, "Code-Fenster erscheint")
        cls = desk.tool("xprop", "-id", str(win), "WM_CLASS", check=False) if win else ""
        check("TOLVIFernwartungFenster" in cls, f"Fensterklasse {cls}")
        made = folders(tmpdir)
        check(len(made) == 1 and os.stat(made[0]).st_mode & 0o777 == 0o700, f"Ordner {made}")
        code, dev = "", ""
        end = time.time() + 60
        while not code and time.time() < end and made:
            try:
                with open(os.path.join(made[0], "schnellhilfe.log"), encoding="utf-8") as f:
                    m = re.search(r"Schnellhilfe (\S+) mit Code (\d{6})", f.read())
                if m:
                    dev, code = m.groups()
            except FileNotFoundError:
                pass
            time.sleep(0.2)
        check(code != "", "Code im Protokoll")
        online, found = False, {}
        end = time.time() + 60
        while code and not online and time.time() < end:
            status, found = g.signed("GET", f"/api/quick/{code}")
            online = status == 200 and found["device"].get("online") is True
            time.sleep(0.3)
        check(online and found["device"]["id"] == dev and found["device"].get("quick") is True,
              f"Nachschlagen {found}")

        # A session: its consent window is open when the user closes the code window.
        status, view = g.signed("POST", "/api/session", {"deviceId": dev, "tech": "max", "techName": "Max"})
        check(status == 200, f"Sitzung {status} {view}")
        consent = 0
        end = time.time() + 60
        while not consent and time.time() < end:
            for w in desk.tool("xdotool", "search", "--onlyvisible", "--class", "TOLVIFernwartungFenster",
                               check=False).split():
                if int(w) != win:
                    consent = int(w)
            time.sleep(0.2)
        check(consent != 0, "Annahme-Fenster der Sitzung")
        # It ends after its own wait of at most 5 s for the session, not after the question's
        # minute: a loaded machine may add to the 5 s, never the better part of a minute.
        t = time.time()
        desk.tool("wmctrl", "-i", "-c", hex(win), check=False)
        try:
            client.wait(60)
        except subprocess.TimeoutExpired:
            pass
        took = time.time() - t
        check(client.poll() is not None and took < 40, f"Ende nach {took:.1f} s")
        check(folders(tmpdir) == [], f"kein Ordner bleibt: {folders(tmpdir)}")
        os.unlink(exe)

        # As root no Chromium window can open: the code comes in a box whose OK ends the
        # quick help.
        exe = os.path.join(tmp, "TOLVI-Schnellhilfe-2")
        handed_out(exe, server)
        client = subprocess.Popen([exe], env=dict(env, DISPLAY=desk.display), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        box = desk.window("TOLVIFernwartungFenster", timeout=60, by="--classname")
        check(box != 0, "Code-Box erscheint")
        if box:
            geo = desk.tool("xwininfo", "-id", str(box), check=False)
            num = {k: int(re.search(k + r":\s+(-?\d+)", geo).group(1)) for k in
                   ("Absolute upper-left X", "Absolute upper-left Y", "Height")}
            desk.tool("xdotool", "mousemove", str(num["Absolute upper-left X"] + 18),
                      str(num["Absolute upper-left Y"] + num["Height"] - 14), "click", "1")
        try:
            _, err = client.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            client.kill()
            _, err = client.communicate()
        check(re.search(r"diesen Code:\n\n    \d{3} \d{3}\n\nDer Code gilt", err or "") is not None,
              f"Text der Box {err}")
        check(client.returncode == 0 and folders(tmpdir) == [], f"OK beendet: {client.returncode}")
        os.unlink(exe)

        # Without a display the refusals go to standard error.
        def refused(server_arg):
            p = subprocess.run([PELKAR, "fernwartung-agent", "schnellhilfe", "--server", server_arg],
                               env=env, capture_output=True, text=True, timeout=60)
            return p.returncode, p.stderr

        rc, err = refused("http://" + g.addr)
        check(rc == 0 and ADDRESS_TEXT in err and folders(tmpdir) == [], f"http: {rc} {err}")
        for _ in range(3):
            quick_post(g.addr, ca)
        rc, err = refused(server)
        check(rc == 0 and "Verbindung zum Fernwartungsserver nicht möglich:\n"
              "zu viele Schnellhilfen – bitte später erneut versuchen" in err and
              folders(tmpdir) == [], f"429: {rc} {err}")
    finally:
        if client and client.poll() is None:
            client.kill()
            client.wait()
        g.stop()
        desk.close()
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
