"""The worker, viewer and replay hubs of the remote-control gateway, against the binary: a fake
device opens the agent link and gets the session request, a fake worker in python3-websockets
joins with the request's password, accepts and streams frames, a fake browser joins with a
view token made by python's hmac and drives the session, and the finished session's recording
replays."""
import asyncio
import hashlib
import hmac
import json
import os
import shutil
import struct
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
from gw_support import LIMIT, SECRET, Device, Gateway, agent_link, b64url, until  # noqa: E402

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="gw-hubs-e2e-")
gateways = []


def vtoken(kind, sid, exp=600):
    payload = {"k": kind, "sid": sid, "sub": "max", "exp": int(time.time()) + exp}
    first = b64url(json.dumps(payload, sort_keys=True, separators=(",", ":")).encode())
    return first + "." + b64url(hmac.new(SECRET.encode(), first.encode(), hashlib.sha256).digest())


def key_frame(fill, n=3000):
    return bytes([1]) + struct.pack(">II", 1920, 1080) + bytes([fill]) * n


def tile_frame(fill):
    jpeg = bytes([fill]) * 50
    return (bytes([2]) + struct.pack(">IIH", 1920, 1080, 1) +
            struct.pack(">HHHHI", 128, 0, 128, 128, len(jpeg)) + jpeg)


async def recv_type(ws, t, timeout=LIMIT):
    """Messages until a text one of type t; returns (it, everything read)."""
    seen = []
    while True:
        m = await asyncio.wait_for(ws.recv(), timeout)
        seen.append(m)
        if isinstance(m, str) and json.loads(m).get("t") == t:
            return json.loads(m), seen


async def refused(url):
    try:
        ws = await websockets.connect(url)
        await ws.close()
        return None
    except websockets.InvalidStatusCode as e:
        return e.status_code


async def hubs():
    os.environ["TOLVI_RC_TEST"] = "1"
    g = Gateway(PELKAR, os.path.join(TMP, "hubs"), TMP)
    gateways.append(g)
    dev = Device(g)
    link = await agent_link(g, dev)
    status, view = g.signed("POST", "/api/session",
                            {"deviceId": dev.id, "tech": "max", "techName": "Max", "record": True})
    sid = view["sid"]
    req = json.loads(await link.recv())
    base = f"ws://{g.addr}/ws/session?sid={sid}&tok="
    check(await refused(base + "falsch") == 403, "falsches Passwort: 403")
    w = await websockets.connect(base + req["tok"], max_size=None, compression=None)
    await w.send(key_frame(7))  # while pending: neither counted nor forwarded
    await w.send(json.dumps({"t": "consent", "allow": True, "by": "anna"}))
    await w.send(json.dumps({"t": "ping"}))
    check(json.loads(await w.recv()) == {"t": "pong"}, "pong")
    _, v = g.signed("GET", f"/api/session/{sid}")
    check(v["state"] == "active" and v["consentBy"] == "anna" and v["frames"] == 0,
          f"angenommen {v}")
    check(any(e == f"{sid} angenommen von anna" for e in g.events("session.active")),
          "session.active")

    vurl = f"ws://{g.addr}/ws/viewer?sid={sid}&vt="
    for name, tok, hdr in (("fremde Sitzung", vtoken("view", "andere"), {}),
                           ("abgelaufen", vtoken("view", sid, -10), {}),
                           ("Origin", vtoken("view", sid), {"Origin": "https://boese.example"})):
        try:
            await websockets.connect(vurl + tok, extra_headers=hdr)
            check(False, f"{name}: angenommen")
        except websockets.InvalidStatusCode as e:
            check(e.status_code == 403, f"{name}: {e.status_code}")
    check(any("Origin https://boese.example" in e for e in g.events("viewer.denied")),
          "viewer.denied")
    issued = int(time.time())
    b = await websockets.connect(vurl + vtoken("view", sid), max_size=None, compression=None)
    check(await refused(vurl + vtoken("view", sid)) == 409, "zweiter Viewer: 409")
    state, seen = await recv_type(b, "state")
    vt = [json.loads(m) for m in seen if isinstance(m, str) and json.loads(m)["t"] == "vt"]
    if not vt:
        vt = [(await recv_type(b, "vt"))[0]]
    payload = json.loads(__import__("base64").urlsafe_b64decode(vt[0]["vt"].split(".")[0] + "=="))
    # Made while the viewer joined, for 180 s.
    check(payload["re"] == 1 and payload["k"] == "view" and
          issued + 180 <= payload["exp"] <= int(time.time()) + 180, f"vt {payload}")
    check(json.loads(await w.recv()) == {"t": "key"}, "Schlüsselbild angefordert")
    frames = [key_frame(1), tile_frame(2), tile_frame(3)]
    for f in frames:
        await w.send(f)
    got = []
    while len(got) < 3:
        m = await asyncio.wait_for(b.recv(), LIMIT)
        if isinstance(m, bytes):
            got.append(m)
    check(got == frames, "Bilder Byte für Byte")

    # Browser messages with control, and the test switch that this test build obeys.
    await b.send(json.dumps({"t": "input", "events": [{"k": "m", "x": 3}]}))
    check(json.loads(await w.recv()) == {"t": "input", "events": [{"k": "m", "x": 3}]}, "input")
    await b.send(json.dumps({"t": "quality", "mode": "fast", "fps": 60}))
    check(json.loads(await w.recv()) == {"t": "quality", "mode": "fast", "fps": 30}, "quality")
    await b.send(json.dumps({"t": "testperm", "perm": "control", "on": False}))
    check(json.loads(await w.recv()) == {"t": "perm", "perm": "control", "on": False}, "testperm")
    await b.send(json.dumps({"t": "restart"}))
    r = json.loads(await asyncio.wait_for(link.recv(), LIMIT))
    check(r == {"t": "restart", "sid": sid, "tech": "Max"}, f"restart {r}")
    await b.send(json.dumps({"t": "ping", "ts": 5}))
    pong, _ = await recv_type(b, "pong")
    check(pong == {"t": "pong", "ts": 5}, f"pong {pong}")
    # The pong follows the restart's handling, its log line included.
    check(any("startet das Gerät neu" in e for e in g.events("session.restart")), "session.restart")

    # The technician ends: the worker gets the farewell, the recording replays.
    await b.send(json.dumps({"t": "end"}))
    end, _ = await recv_type(w, "end")
    check(end == {"t": "end", "result": "techniker-beendet"}, f"end {end}")
    # The recording is complete once the end is logged.
    check(await until(lambda: any(e.startswith(f"{sid} Ergebnis techniker-beendet")
                                  for e in g.events("session.ended"))), "session.ended")
    rurl = f"ws://{g.addr}/ws/replay?sid={sid}&vt="
    check(await refused(rurl + vtoken("view", sid)) == 403, "Replay mit Ansichts-Token: 403")
    check(await refused(f"ws://{g.addr}/ws/replay?sid=fehlt&vt=" + vtoken("replay", "fehlt")) == 404,
          "ohne Aufzeichnung: 404")
    rp = await websockets.connect(rurl + vtoken("replay", sid), max_size=None)
    first = json.loads(await rp.recv())
    check(first == {"t": "state", "state": "replay", "sid": sid}, f"replay {first}")
    played = []
    while True:
        m = await asyncio.wait_for(rp.recv(), LIMIT)
        if isinstance(m, bytes):
            played.append(m)
        elif json.loads(m).get("state") == "replay-end":
            break
    check(played == frames, f"abgespielt {len(played)}")
    check(any(e.startswith(f"{sid} Techniker max von ") for e in g.events("recording.played")),
          "recording.played")
    await link.close()
    g.stop()


try:
    asyncio.run(hubs())
finally:
    for p in gateways:
        p.stop()
    if not failures:
        shutil.rmtree(TMP, ignore_errors=True)

if failures:
    print(f"{len(failures)} Fehler", file=sys.stderr)
    sys.exit(1)
print("Gateway-Hubs für Gerät, Viewer und Wiedergabe: alles in Ordnung")
