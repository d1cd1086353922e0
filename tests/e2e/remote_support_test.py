"""Remote support against the real binary: a helper says hello, a technician with a second
factor joins by code, the helper consents and posts pictures, the console reads them one at a
time and as a stream and sends input; at the end the hello limit of one address."""
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Client, check, finish, server_in, set_up, temp_dir  # noqa: E402

PELKAR = sys.argv[1]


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


def poll(srv, s, wait=False, jpeg=None, headers=None):
    h = dict(headers or {})
    if jpeg is not None:
        h["Content-Type"] = "image/jpeg"
    return helper(srv, "POST", f"/rc/s/{s['sid']}/poll" + ("?wait=1" if wait else ""),
                  jpeg or b"", s["token"], h)


def until(cond, timeout=60):
    """Polls cond until it holds; whether it did within `timeout` s."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def read_line(r):
    line = b""
    while not line.endswith(b"\r\n"):
        c = r.read(1)
        if not c:
            return None
        line += c
    return line[:-2]


def read_part(r):
    """One part of the picture stream: its bytes, or None once the stream ended."""
    if read_line(r) != b"--pelkarframe":
        return None
    length = None
    while True:
        line = read_line(r)
        if line is None:
            return None
        if line == b"":
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    data = r.read(length)
    read_line(r)
    return data


def main():
    tmp = temp_dir("pelkar-rc-")
    srv = server_in(PELKAR, tmp)
    try:
        tech = set_up(srv)
        status, start = tech.call("POST", "/api/me/mfa/start")
        secret = re.search(r"[?&]secret=([A-Z2-7]+)", start["uri"]).group(1)
        status, body = tech.call("POST", "/api/me/mfa/confirm", {"code": totp(secret)})
        check(status == 200, f"Zwei-Faktor eingerichtet: {status} {body}")

        status, s = helper(srv, "POST", "/rc/hello",
                           json.dumps({"computer": "PC-01", "user": "anna", "os": "Windows 11"}),
                           headers={"Content-Type": "application/json"})
        check(status == 200 and len(s["sid"]) == 12 and len(s["token"]) == 32, f"hello {s}")
        check(100000 <= int(s["code"]) <= 999999, "Code " + s["code"])
        status, body = helper(srv, "POST", f"/rc/s/{s['sid']}/poll", token="falsch")
        check(status == 404 and body["error"] == "Sitzung unbekannt", f"falsches Token {body}")

        code = s["code"][:3] + " " + s["code"][3:]
        status, joined = tech.call("POST", "/api/rc/connect", {"code": code, "reason": "Drucker prüfen"})
        check(status == 200 and joined["sid"] == s["sid"] and joined["os"] == "Windows 11",
              f"Verbinden {status} {joined}")
        status, p = poll(srv, s)
        check(p["state"] == "consent" and p["tech"] == "Erika Muster" and p["techOrg"],
              f"Anfrage beim Benutzer {p}")
        poll(srv, s, jpeg=b"\xff\xd8vorher\xff\xd9")
        status, body = helper(srv, "POST", f"/rc/s/{s['sid']}/consent", b'{"allow":true}', s["token"])
        check(status == 200, f"Zustimmung {body}")
        status, st = tech.call("GET", f"/api/rc/{s['sid']}/status")
        check(st["state"] == "active" and st["frames"] == 0, f"Status nach Zustimmung {st}")
        status, _, _ = tech.raw("GET", f"/api/rc/{s['sid']}/frame")
        check(status == 204, f"noch kein Bild: {status}")

        # The stream: an empty first part, then every new picture once.
        host, port = srv.addr.split(":")
        viewer = http.client.HTTPConnection(host, int(port), timeout=30)
        viewer.request("GET", f"/api/rc/{s['sid']}/stream", headers={"Cookie": "sid=" + tech.sid})
        stream = viewer.getresponse()
        check(stream.status == 200 and "boundary=pelkarframe" in stream.getheader("Content-Type", ""),
              f"Stream-Kopf {stream.status} {stream.getheader('Content-Type')}")
        parts = []
        reader = threading.Thread(target=lambda: [parts.append(p) for p in iter(lambda: read_part(stream), None)])
        reader.start()
        check(until(lambda: len(parts) == 1), "erster Teil des Streams")
        pictures = [bytes([0xFF, 0xD8]) + os.urandom(2000) + bytes([0xFF, 0xD9]) for _ in range(2)]
        for n, pic in enumerate(pictures):
            poll(srv, s, jpeg=pic, headers={"X-Screen-W": "1920", "X-Screen-H": "1080"})
            # The next picture only once the stream has shown this one: it shows the latest.
            check(until(lambda: len(parts) >= n + 2), f"Bild {n + 1} im Stream")
        status, raw, _ = tech.raw("GET", f"/api/rc/{s['sid']}/frame")
        check(status == 200 and raw == pictures[-1], "das letzte Bild Byte für Byte")

        # Input arrives at the next long poll in order; the one after says null.
        events = [{"t": "key", "key": k, "down": True} for k in "abc"]
        status, _ = tech.call("POST", f"/api/rc/{s['sid']}/input", {"events": events})
        status, p = poll(srv, s, wait=True)
        check(p["events"] == events, f"Eingaben in Reihenfolge {p['events']}")
        t0 = time.time()
        status, p = poll(srv, s, wait=True)
        waited = time.time() - t0
        # One wait of 0.4 s: not an answer at once, and far from the helper's 45 s of silence.
        check(p["events"] is None and 0.3 <= waited < 20,
              f"ruhige Abfrage {waited:.2f} s, {p['events']}")

        status, _ = tech.call("POST", f"/api/rc/{s['sid']}/end")
        reader.join(60)
        check(not reader.is_alive(), "der Stream endet mit der Sitzung")
        check(len(parts) == 3 and parts[0] == b"" and parts[1:] == pictures,
              f"Teile des Streams: {[len(x) for x in parts]}")
        status, p = poll(srv, s)
        check(p["state"] == "ended" and p["reason"] == "Vom Techniker beendet", f"Ende {p}")

        # Thirty hellos per address within ten minutes; this script already sent one.
        for i in range(29):
            status, _ = helper(srv, "POST", "/rc/hello", b"{}")
            check(status == 200, f"hello {i + 2}")
        status, body = helper(srv, "POST", "/rc/hello", b"{}")
        check(status == 429 and body["error"] == "Zu viele Sitzungen – bitte später erneut versuchen",
              f"31. hello {status} {body}")
    finally:
        srv.stop()
    finish()


main()
