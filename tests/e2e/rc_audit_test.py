"""The remote-support trail against the real binary: a recorded code session leaves its
RemoteSession object, ticket log entries and encrypted recording, the player's routes answer
behind the confirmation, the monthly report is a valid PDF, and the helper download appends
exactly one configuration block for the address it was fetched through."""
import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Client, check, finish, server_in, set_up, wait_for  # noqa: E402

PELKAR = sys.argv[1]
MAGIC = b"PELKAR-CONFIG1"


def totp(secret):
    return subprocess.check_output(["oathtool", "--totp", "-b", secret], text=True).strip()


def helper(srv, method, path, body=b"", token=None, headers=None):
    host, port = srv.addr.split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    h = dict(headers or {})
    if token:
        h["X-RC-Token"] = token
    conn.request(method, path, body, h)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    try:
        return r.status, json.loads(data)
    except ValueError:
        return r.status, data


def poll(srv, s, jpeg=None):
    h = {"Content-Type": "image/jpeg"} if jpeg is not None else {}
    return helper(srv, "POST", f"/rc/s/{s['sid']}/poll", jpeg or b"", s["token"], h)


def block(config):
    return MAGIC + config + struct.pack("<I", len(config)) + MAGIC


def blocks_at_end(data):
    """The JSON texts of the configuration blocks at the end of `data`, last first."""
    out = []
    while data.endswith(MAGIC):
        n = struct.unpack("<I", data[-len(MAGIC) - 4:-len(MAGIC)])[0]
        start = len(data) - len(MAGIC) - 4 - n - len(MAGIC)
        if start < 0 or data[start:start + len(MAGIC)] != MAGIC:
            break
        out.append(data[start + len(MAGIC):start + len(MAGIC) + n])
        data = data[:start]
    return out, data


def jpeg(shade):
    ppm = b"P6 8 8 255\n" + bytes([shade, 255 - shade, 40]) * 64
    return subprocess.run(["cjpeg"], input=ppm, capture_output=True, check=True).stdout


def session_and_report(srv, tmp):
    tech = set_up(srv)
    status, start = tech.call("POST", "/api/me/mfa/start")
    secret = re.search(r"[?&]secret=([A-Z2-7]+)", start["uri"]).group(1)
    status, body = tech.call("POST", "/api/me/mfa/confirm", {"code": totp(secret)})
    check(status == 200, f"Zwei-Faktor {status} {body}")
    org = tech.create("Organisation", {"displayName": "Gärtnerei & Floristik"})["id"]
    tech.create("WindowsComputer", {"displayName": "GF-PC", "org": org})
    gerd = tech.create("User", {"displayName": "Gerd Gärtner", "org": org})["id"]
    ticket = tech.create("Incident", {"title": "Kasse hängt", "org": org,
                                      "affectedUser": gerd, "classification": "cls.print"})["id"]
    status, pol = tech.call("GET", "/api/rc/policy?org=" + org)
    policy = dict(pol["policy"], record=True, retentionDays=30)
    status, body = tech.call("PUT", "/api/rc/policy", {"org": org, "policy": policy})
    check(status == 200, f"Richtlinie {status} {body}")

    status, s = helper(srv, "POST", "/rc/hello", json.dumps({"computer": "GF-PC", "user": "gerd"}),
                       headers={"Content-Type": "application/json"})
    status, joined = tech.call("POST", "/api/rc/connect",
                               {"code": s["code"], "reason": "Kasse prüfen", "workItem": ticket})
    check(status == 200, f"Verbinden {status} {joined}")
    helper(srv, "POST", f"/rc/s/{s['sid']}/consent", b'{"allow":true}', s["token"])
    # Two changing pictures more than 2 s apart: both are recorded.
    for shade in (10, 200):
        poll(srv, s, jpeg=jpeg(shade))
        time.sleep(3)
    status, body = tech.call("POST", f"/api/rc/{s['sid']}/end")
    check(status == 200, f"Ende {status} {body}")

    def ended():
        _, rows = tech.call("GET", "/api/query?class=RemoteSession&limit=10")
        rows = rows if isinstance(rows, list) else rows.get("rows", [])
        if rows:
            _, rs = tech.call("GET", "/api/objects/" + rows[0]["id"])
            if rs and (rs.get("p") or rs.get("props") or {}).get("end"):
                return rs
        return None

    rs = wait_for(ended) or {}
    p = rs.get("p") or rs.get("props") or {}
    check(p.get("result") == "Durchgeführt – Vom Techniker beendet", f"Ergebnis {p}")
    check(p.get("consent", "").startswith("zugestimmt ") and p["consent"].endswith(" durch gerd"),
          f"Zustimmung {p.get('consent')}")
    check(p.get("recording") is True and p.get("recordingFrames") == 2, f"Aufzeichnung {p}")
    rec = os.path.join(tmp, "daten", "aufzeichnungen", rs["id"] + ".rec")
    with open(rec, "rb") as f:
        check(f.read(8) == b"PLKREC1\n", "Kennung der Aufzeichnung")
    check(os.stat(rec).st_mode & 0o777 == 0o600, "Rechte der Aufzeichnung")

    status, idx = tech.call("GET", "/api/rc-recordings/" + rs["id"])
    check(status == 200 and len(idx["frames"]) == 2, f"Index {status} {idx}")
    status, raw, r = tech.raw("GET", f"/api/rc-recordings/{rs['id']}/1")
    check(status == 200 and raw == jpeg(200) and r.getheader("Cache-Control") == "no-store",
          f"Bild 1: {status}")
    status, raw, _ = tech.raw("GET", f"/api/rc-recordings/{rs['id']}/2")
    check(status == 404 and raw == "nicht gefunden\n".encode(), f"Bild 2: {status} {raw}")

    status, t = tech.call("GET", "/api/objects/" + ticket)
    texts = [e.get("text") for e in t.get("log", [])]
    check("Fernwartung zu GF-PC (gerd) angefragt" in texts, f"Ticketlog {texts}")
    check(any(x and x.startswith("Fernwartung beendet (") for x in texts), f"Ticketlog {texts}")

    month = p["start"][:7]
    status, pdf, r = tech.raw("GET", f"/api/rc/report.pdf?org={org}&month={month}")
    check(status == 200 and r.getheader("Content-Disposition") ==
          f'attachment; filename="Fernwartungsprotokoll-Gaertnerei-und-Floristik-{month}.pdf"',
          f"Bericht {status} {r.getheader('Content-Disposition')}")
    path = os.path.join(tmp, "bericht.pdf")
    with open(path, "wb") as f:
        f.write(pdf)
    check(subprocess.run(["qpdf", "--check", path], capture_output=True).returncode == 0, "qpdf")
    text = subprocess.run(["pdftotext", path, "-"], capture_output=True, text=True).stdout
    check("Zeitraum" in text and "GF-PC" in text, "Berichtstext")
    status, body = tech.call("GET", "/api/rc/report.pdf?month=" + month)
    check(status == 400 and body["error"] == "Kunde wählen", f"ohne Kunde {status} {body}")
    # The portal's list is for customer contacts signed in by e-mail code only.
    status, body = tech.call("GET", "/api/portal/org/remote")
    check(status == 403, f"Portal mit Konsolensitzung {status} {body}")


def main():
    tmp = tempfile.mkdtemp(prefix="pelkar-rcaudit-")
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    exe = os.path.join(bindir, "pelkar")
    try:
        os.link(PELKAR, exe)
    except OSError:
        shutil.copy2(PELKAR, exe)
    fake = b"MZ" + os.urandom(1100 * 1024)
    with open(os.path.join(bindir, "Pelkar.exe"), "wb") as f:
        f.write(fake + block(b'{"mode":"alt","server":"http://alt"}'))

    srv = server_in(exe, tmp)
    try:
        session_and_report(srv, tmp)
        c = Client(srv)
        port = srv.addr.split(":")[1]
        status, raw, r = c.raw("GET", "/download/helper?os=windows",
                               headers={"User-Agent": "Mozilla/5.0 (Macintosh)"})
        check(status == 200 and r.getheader("Content-Disposition") ==
              'attachment; filename="Pelkar-Fernwartung.exe"', f"Download {status}")
        found, rest = blocks_at_end(raw)
        check(len(found) == 1 and json.loads(found[0]) ==
              {"mode": "hilfe", "server": f"http://127.0.0.1:{port}"}, f"Block {found}")
        check(rest == fake, "ohne Block die Datei selbst")
        # A Mac browser without "os" gets the Mac app; none lies beside this server.
        status, raw, _ = c.raw("GET", "/download/helper",
                               headers={"User-Agent": "Mozilla/5.0 (Macintosh; Intel Mac OS X)"})
        check(status == 404 and b"Mac" in raw and not raw.startswith(b"MZ"), f"Mac {status} {raw[:80]}")
        status, raw, _ = c.raw("GET", "/download/helper?os=windows",
                               headers={"X-Forwarded-Proto": "https"})
        found, _ = blocks_at_end(raw)
        check(json.loads(found[0])["server"] == f"https://127.0.0.1:{port}", f"https {found}")
    finally:
        srv.stop()

    os.remove(os.path.join(bindir, "Pelkar.exe"))
    srv = server_in(exe, tmp)
    try:
        status, raw, _ = Client(srv).raw("GET", "/download/helper?os=windows")
        check(status == 404 and raw.decode() ==
              "Hilfe-Programm auf dem Server nicht vorhanden (Pelkar.exe neben den Server legen)\n",
              f"ohne Pelkar.exe {status} {raw}")
    finally:
        srv.stop()
    shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
