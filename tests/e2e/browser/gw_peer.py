"""The device side of a remote-control session for the viewer's browser tests: an enrolled
device holding its agent link and a fake session worker on "/ws/session", both in
python3-websockets, with picture frames made by python3-pil.

Driven over stdin and stdout, one JSON object a line. A command {"id": n, "op": …} gets one
answer {"id": n, …} ({"id": n, "error": text} when it failed); what the gateway sends to a
worker or an agent link arrives unasked as {"ev": "worker" | "agent", "sid": …, "msg": …}
(binary messages as {"bin": length}), and {"ev": "closed", "sid": …} when a worker's link ends.

Usage: gw_peer.py ADDRESS (the gateway's host:port); the gateway's secret in RC_GW_SECRET."""
import asyncio
import base64
import hashlib
import hmac
import io
import json
import os
import struct
import sys
import time

import websockets
from PIL import Image, ImageDraw

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import gw_support  # noqa: E402

gw_support.SECRET = os.environ["RC_GW_SECRET"]
gw = gw_support.Gateway.attach(sys.argv[1])
workers = {}
agents = []
out_lock = asyncio.Lock()


async def emit(obj):
    async with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def view_token(kind, sid, exp=600, sub="max"):
    payload = {"k": kind, "sid": sid, "sub": sub, "exp": int(time.time()) + exp}
    first = gw_support.b64url(json.dumps(payload, sort_keys=True, separators=(",", ":")).encode())
    mac = hmac.new(gw_support.SECRET.encode(), first.encode(), hashlib.sha256).digest()
    return first + "." + gw_support.b64url(mac)


def jpeg(w, h, bg, rects):
    img = Image.new("RGB", (w, h), bg)
    d = ImageDraw.Draw(img)
    for x, y, rw, rh, colour in rects:
        d.rectangle([x, y, x + rw - 1, y + rh - 1], fill=colour)
    b = io.BytesIO()
    img.save(b, "JPEG", quality=95)
    return b.getvalue()


def key_frame(w, h, bg, rects):
    return bytes([1]) + struct.pack(">II", w, h) + jpeg(w, h, bg, rects)


def tile_frame(tiles, src=(1920, 1080)):
    out = bytes([2]) + struct.pack(">IIH", src[0], src[1], len(tiles))
    for x, y, w, h, colour in tiles:
        j = jpeg(w, h, colour, [])
        out += struct.pack(">HHHHI", x, y, w, h, len(j)) + j
    return out


async def pump(kind, sid, ws):
    try:
        async for m in ws:
            if isinstance(m, bytes):
                await emit({"ev": kind, "sid": sid, "msg": {"bin": len(m)}})
                continue
            try:
                msg = json.loads(m)
            except ValueError:
                continue
            await emit({"ev": kind, "sid": sid, "msg": msg})
    except websockets.ConnectionClosed:
        pass
    if kind == "worker":
        await emit({"ev": "closed", "sid": sid})


async def op_session(c):
    """A device of its own with its agent link, a session for it, and the worker joined;
    "consent" true lets the worker accept at once. With "worker" false no fake worker joins:
    the answer carries the request from the agent link for a real worker process."""
    dev = gw_support.Device(gw, host=c.get("host", "PC-Empfang"))
    link = await gw_support.agent_link(gw, dev)
    body = dict({"deviceId": dev.id, "tech": "max", "techName": "Max"}, **c.get("session", {}))
    status, view = gw.signed("POST", "/api/session", body)
    if status != 200:
        raise RuntimeError(f"Sitzung {status} {view}")
    sid = view["sid"]
    req = json.loads(await asyncio.wait_for(link.recv(), 10))
    asyncio.ensure_future(pump("agent", sid, link))
    agents.append(link)
    if c.get("worker") is False:
        return {"sid": sid, "vt": view_token("view", sid), "device": dev.id, "req": req}
    w = await websockets.connect(f"ws://{gw.addr}/ws/session?sid={sid}&tok={req['tok']}",
                                 max_size=None, compression=None)
    workers[sid] = w
    asyncio.ensure_future(pump("worker", sid, w))
    if c.get("consent"):
        await consent(w, True)
    return {"sid": sid, "vt": view_token("view", sid), "device": dev.id}


async def consent(w, allow):
    await w.send(json.dumps({"t": "consent", "allow": allow, "by": "anna", "logon": "anna"}))
    if allow:
        await w.send(json.dumps({"t": "monitors", "list": None, "cur": 0}))
        await w.send(json.dumps({"t": "perms", "control": True, "clip": True, "files": True,
                                 "by": ""}))


async def handle(c):
    op = c["op"]
    if op == "session":
        return await op_session(c)
    if op == "token":
        return {"token": view_token(c["kind"], c["sid"], c.get("exp", 600))}
    if op == "build":  # a frame for the test to hand to the page itself
        f = (tile_frame(c["tiles"]) if "tiles" in c else
             key_frame(c["w"], c["h"], c.get("bg", "white"), c.get("rects", [])))
        return {"b64": base64.b64encode(f).decode()}
    if op == "signed":
        status, body = gw.signed(c["method"], c["path"], c.get("body"))
        return {"status": status, "body": body if not isinstance(body, bytes) else body.decode()}
    w = workers[c["sid"]]
    if op == "consent":
        await consent(w, c.get("allow", True))
    elif op == "send":
        await w.send(json.dumps(c["msg"]))
    elif op == "key":
        await w.send(key_frame(c["w"], c["h"], c.get("bg", "white"), c.get("rects", [])))
    elif op == "tiles":
        await w.send(tile_frame(c["tiles"]))
    elif op == "raw":
        await w.send(base64.b64decode(c["b64"]))
    elif op == "close":
        await w.close()
    else:
        raise RuntimeError("unbekannter Befehl " + op)
    return {}


async def main():
    loop = asyncio.get_running_loop()
    await emit({"ev": "ready"})
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        c = json.loads(line)
        try:
            res = await handle(c)
        except Exception as e:  # the test reads the reason and fails there
            res = {"error": f"{type(e).__name__}: {e}"}
        await emit(dict(res, id=c.get("id")))
    for ws in list(workers.values()) + agents:
        await ws.close()


asyncio.run(main())
