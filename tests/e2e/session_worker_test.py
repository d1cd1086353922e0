"""The session worker ("fernwartung-agent session") against a fake gateway in python3-websockets:
consent and its answers, the monitor list and choice, statistics and quality, chat, files both
ways checked with sha256sum, a cut link with its redial and resume, a redial refused with 403,
and the entry without request data."""
import asyncio
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from http import HTTPStatus

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
from worker_support import (FakeGateway, Worker, frame_head, next_frame, next_key,  # noqa: E402
                            next_text, request)

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="worker-e2e-")
workers = []


def start(name, req, **kw):
    w = Worker(PELKAR, TMP, name, req, **kw)
    workers.append(w)
    return w


def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True,
                          check=True).stdout.split()[0]


async def texts_until_frame(ws):
    texts = []
    f = await next_frame(ws, texts=texts)
    return [t for t in texts if t["t"] != "ping"], f


async def main_road(gw):
    pick = os.path.join(TMP, "auswahl.bin")
    with open(pick, "wb") as f:
        f.write(bytes(i * 13 % 256 for i in range(1_500_000)))
    w = start("haupt", request(gw.port, auto="accept", demo=True, demoMon=2, files=True),
              env={"TOLVI_RC_PICKFILE": pick, "USER": "anna"})
    ws = await gw.link()
    check(gw.dials[0] == f"/ws/session?sid={w.sid}&tok=tok-haupt", f"Adresse {gw.dials}")
    texts, f = await texts_until_frame(ws)
    check([t["t"] for t in texts] == ["consent", "monitors", "perms"], f"Reihenfolge {texts}")
    check(texts[0] == {"t": "consent", "allow": True, "by": "Testmodus (automatisch)",
                       "logon": ""}, f"consent {texts[0]}")
    check(texts[1] == {"t": "monitors", "list": [{"n": 1, "w": 1280, "h": 800},
                                                 {"n": 2, "w": 1280, "h": 800}], "cur": 0},
          f"monitors {texts[1]}")
    check(texts[2] == {"t": "perms", "control": True, "clip": False, "files": True, "by": ""},
          f"perms {texts[2]}")
    check(frame_head(f) == (1, 2560, 800), f"erstes Bild {frame_head(f)}")
    check(await w.wait_log(f"Sitzung {w.sid} angenommen (Testmodus (automatisch))"), "angenommen")

    # Monitors out of range are ignored; the next list is the one for monitor 2.
    for n in (3, -1, 2):
        await ws.send(json.dumps({"t": "monitor", "n": n}))
    mons = await next_text(ws, "monitors")
    check(mons["cur"] == 2, f"Monitor gewählt {mons}")
    key = await next_key(ws)
    while frame_head(key)[1] != 1280:
        key = await next_key(ws)
    check(frame_head(key) == (1, 1280, 800), f"Monitor 2 {frame_head(key)}")
    await ws.send(json.dumps({"t": "monitor", "n": 0}))
    check((await next_text(ws, "monitors"))["cur"] == 0, "zurück zum ganzen Bild")

    # Statistics, then a quality choice and the key frame it forces.
    st = await next_text(ws, "stats")
    check(st["codec"] == "JPEG-Kacheln" and st["srcW"] in (1280, 2560) and st["mode"] == "auto",
          f"stats {st}")
    await ws.send(json.dumps({"t": "quality", "mode": "fast", "fps": 10}))
    line = await w.wait_log("Bildqualität")
    check(line == f"Sitzung {w.sid}: Bildqualität fast (Bildrate höchstens 10/s, "
                  "0 = automatisch)", f"Qualität {line}")
    st = await next_text(ws, "stats")
    while st["mode"] != "fast":
        st = await next_text(ws, "stats")
    check(st["targetFps"] <= 10, f"stats fast {st}")

    # Chat in the test mode without windows.
    await ws.send(json.dumps({"t": "chat", "from": "Max", "text": "Hallo"}))
    check((await next_text(ws, "chat"))["text"] == "Antwort: Hallo", "Chat-Antwort")

    # Files to the device, with their stored names and digests.
    names = []
    for i in range(3):
        data = f"Inhalt {i}".encode()
        await ws.send(json.dumps({"t": "file", "name": "../a<b>.txt",
                                  "data": base64.b64encode(data).decode(),
                                  "sha256": hashlib.sha256(data).hexdigest().upper()}))
        ok = await next_text(ws, "fileok")
        names.append(ok["name"])
        stored = os.path.join(w.dir, "empfang", ok["name"])
        check(ok["sha256"] == sha256sum(stored) and ok["size"] == len(data), f"fileok {ok}")
    check(names == ["a_b_.txt", "a_b_ (1).txt", "a_b_ (2).txt"], f"Namen {names}")
    await ws.send(json.dumps({"t": "file", "name": "x.txt", "data": "eA==",
                              "sha256": "0" * 64}))
    err = await next_text(ws, "fileerr")
    check(err["reason"] == "Prüfsumme stimmt nicht – Datei verworfen.", f"Prüfsumme {err}")

    # The picked file for the technician, in parts.
    await ws.send(json.dumps({"t": "fileget", "from": "Max"}))
    parts = []
    while len(parts) < 3:
        parts.append(await next_text(ws, "filepart"))
    done = await next_text(ws, "filedone")
    raw = [base64.b64decode(p["data"]) for p in parts]
    check([p["idx"] for p in parts] == [0, 1, 2] and [len(r) for r in raw] ==
          [700_000, 700_000, 100_000], "Teile")
    check(done["parts"] == 3 and done["size"] == 1_500_000 and done["name"] == "auswahl.bin" and
          done["sha256"] == sha256sum(pick) and hashlib.sha256(b"".join(raw)).hexdigest() ==
          done["sha256"], f"filedone {done}")

    # The test switch of the device user's permissions.
    await ws.send(json.dumps({"t": "perm", "perm": "control", "on": False}))
    p = await next_text(ws, "perms")
    check(p == {"t": "perms", "control": False, "clip": False, "files": True, "by": "anna"},
          f"perm {p}")
    check(await w.wait_log(f"Sitzung {w.sid}: Benutzer hat control gesperrt"), "perm im Log")

    # A cut link: the worker redials, resumes and starts again with a key frame.
    ws.transport.abort()
    line = await w.wait_log("Verbindung unterbrochen – Wiederverbinden bis ")
    check(line is not None and len(line.rsplit(" ", 1)[1]) == 8, f"unterbrochen {line}")
    ws = await gw.link()
    texts, f = await texts_until_frame(ws)
    check([t["t"] for t in texts][:2] == ["resume", "monitors"], f"nach dem Wiederverbinden {texts}")
    check(frame_head(f)[0] == 1, "Schlüsselbild nach dem Wiederverbinden")
    check(await w.wait_log(f"Sitzung {w.sid}: wieder verbunden"), "wieder verbunden")

    # A gateway that no longer serves the session: one refused dial ends the worker.
    gw.refuse = HTTPStatus.FORBIDDEN
    before = len(gw.dials)
    ws.transport.abort()
    check(await w.wait_exit() == 0, "Ende nach 403")
    check(len(gw.dials) == before + 1, f"ein Versuch {gw.dials[before:]}")
    log = w.log()
    check(f"Sitzung {w.sid}: vom Gateway beendet" in log, f"vom Gateway beendet {log}")
    check(log[-1] == f"Sitzungsteil {w.sid} beendet", f"letzte Zeile {log[-1:]}")
    gw.refuse = None


async def answers(gw):
    # Refused: the answer, then the link closes.
    w = start("nein", request(gw.port, auto="deny", demo=True))
    ws = await gw.link()
    c = await next_text(ws, "consent")
    check(c["allow"] is False and c["by"] == "Testmodus (automatisch)", f"abgelehnt {c}")
    await asyncio.wait_for(ws.wait_closed(), 60)
    check(await w.wait_exit() == 0, "Ende nach Ablehnung")
    check(f"Sitzung {w.sid} abgelehnt" in w.log(), f"Log {w.log()}")

    # Unattended, then "end" from the gateway; the request came through a file. The test mode
    # keeps the session notice away: on a machine without a display no notice can be shown,
    # and a session that cannot show one ends itself the moment it was accepted.
    w = start("unbeaufsichtigt", request(gw.port, unattended=True, auto="accept", demo=True,
                                         viewOnly=True, clip=True, files=True, loggedOn="anna"),
              reqfile=True)
    ws = await gw.link()
    c = await next_text(ws, "consent")
    check(c == {"t": "consent", "allow": True, "by": "unbeaufsichtigt", "logon": "anna"},
          f"unbeaufsichtigt {c}")
    check(not os.path.exists(w.reqfile), "Anfragedatei gelöscht")
    p = await next_text(ws, "perms")
    check(p == {"t": "perms", "control": False, "clip": False, "files": False, "by": ""},
          f"nur ansehen {p}")
    await ws.send(json.dumps({"t": "file", "name": "a.txt", "data": "YQ=="}))
    err = await next_text(ws, "fileerr")
    check(err == {"t": "fileerr", "reason": "Dateiübertragung ist für diese Sitzung nicht erlaubt."},
          f"nur ansehen: Datei {err}")
    await ws.send(json.dumps({"t": "fileget"}))
    err = await next_text(ws, "fileerr")
    check(err["reason"] == "Dateiübertragung ist nicht erlaubt oder es läuft bereits eine Auswahl.",
          f"nur ansehen: Abruf {err}")
    await ws.send(json.dumps({"t": "end", "result": "beendet"}))
    check(await w.wait_exit() == 0, "Ende auf end")
    log = w.log()
    check(f"Sitzung {w.sid} beendet" in log and log[-1] == f"Sitzungsteil {w.sid} beendet",
          f"Log {log}")

    # A gateway that cannot be reached at all.
    w = start("fern", request(1, auto="accept", demo=True))
    check(await w.wait_exit() == 0, "Ende ohne Gateway")
    check(any(l.startswith(f"Sitzung {w.sid}: ") for l in w.log()), f"Wählfehler {w.log()}")
    # An address the dial refuses is logged without the worker token of its query.
    w = start("leer", request(0, auto="accept", demo=True, server="", tok="geheim+tok/1"))
    check(await w.wait_exit() == 0, "Ende ohne Adresse")
    log = "\n".join(w.log())
    check("ungültige Adresse" in log and "geheim" not in log, f"Token im Log {log}")


def no_data():
    for name, env in (("leer", {"TOLVI_RC_REQ": ""}),
                      ("ohne-sid", {"TOLVI_RC_REQ": base64.b64encode(b'{"tok":"x"}').decode()}),
                      ("kaputt", {"TOLVI_RC_REQ": "%%%"})):
        e = {k: v for k, v in os.environ.items() if not k.startswith("TOLVI_RC_")}
        e.update(env)
        r = subprocess.run([PELKAR, "fernwartung-agent", "session"], env=e, capture_output=True,
                           text=True, timeout=60)
        check(r.returncode == 2 and r.stderr == "Sitzungsteil: keine Sitzungsdaten\n",
              f"{name}: {r.returncode} {r.stderr!r}")
    missing = os.path.join(TMP, "fehlt.json")
    r = subprocess.run([PELKAR, "fernwartung-agent", "session"], capture_output=True, text=True,
                       env=dict(os.environ, TOLVI_RC_REQ="", TOLVI_RC_REQFILE=missing))
    check(r.returncode == 2, f"fehlende Datei {r.returncode}")
    r = subprocess.run([PELKAR, "fernwartung-agent", "gibtsnicht"], capture_output=True, text=True)
    check(r.returncode == 2 and r.stderr == "Unbekannter Unterbefehl: gibtsnicht\n",
          f"Unterbefehl {r.returncode} {r.stderr!r}")


async def run():
    gw = await FakeGateway().start()
    try:
        await main_road(gw)
        await answers(gw)
    finally:
        gw.close()


stopped = True
try:
    no_data()
    asyncio.run(run())
    stopped = False
finally:
    for w in workers:
        w.stop()
    if failures or stopped:
        for w in workers:
            w.err.seek(0)
            print(w.sid, w.log(), w.err.read(), file=sys.stderr)
    shutil.rmtree(TMP, ignore_errors=True)
sys.exit(1 if failures else 0)
