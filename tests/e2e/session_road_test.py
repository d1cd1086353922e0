"""One session's road with the real gateway role: the ticket system posts a session, a fake
device service takes the request from the agent link and hands it to "fernwartung-agent session"
in TOLVI_RC_REQ, the worker joins the gateway (through a python relay that keeps what it writes),
the session turns active, a python viewer gets the worker's frames byte for byte, and the
ticket system's end ends the worker process."""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import shutil
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
from gw_support import SECRET, Device, Gateway, agent_link, b64url  # noqa: E402
from worker_support import Worker, frame_head  # noqa: E402

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="worker-road-e2e-")
procs = []


def vtoken(sid):
    payload = {"k": "view", "sid": sid, "sub": "max", "exp": int(time.time()) + 600}
    first = b64url(json.dumps(payload, sort_keys=True, separators=(",", ":")).encode())
    return first + "." + b64url(hmac.new(SECRET.encode(), first.encode(), hashlib.sha256).digest())


class Relay:
    """Passes the worker's link on to the gateway and keeps every frame the worker wrote."""

    def __init__(self, gw_addr):
        self.gw = gw_addr
        self.frames = []

    async def start(self):
        self.server = await websockets.serve(self._link, "127.0.0.1", 0, max_size=None,
                                             compression=None, ping_interval=None)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _link(self, worker, path):
        async with websockets.connect(f"ws://{self.gw}{path}", max_size=None, compression=None,
                                      ping_interval=None) as gw:
            async def up():
                async for m in worker:
                    if isinstance(m, bytes):
                        self.frames.append(m)
                    await gw.send(m)

            async def down():
                async for m in gw:
                    await worker.send(m)

            done, pending = await asyncio.wait([asyncio.create_task(up()),
                                                asyncio.create_task(down())],
                                               return_when=asyncio.FIRST_COMPLETED)
            for t in pending:
                t.cancel()
        await worker.close()


async def road():
    g = Gateway(PELKAR, os.path.join(TMP, "gw"), TMP)
    procs.append(g)
    dev = Device(g)
    link = await agent_link(g, dev)
    relay = await Relay(g.addr).start()
    status, view = g.signed("POST", "/api/session",
                            {"deviceId": dev.id, "tech": "max", "techName": "Max"})
    check(status == 200, f"Sitzung angelegt {status} {view}")
    sid = view["sid"]
    req = json.loads(await asyncio.wait_for(link.recv(), 60))
    while req.get("t") != "request":
        req = json.loads(await asyncio.wait_for(link.recv(), 60))
    # What the device service adds before it starts the worker.
    req.update(server=f"http://127.0.0.1:{relay.port}", demo=True, auto="accept")
    w = Worker(PELKAR, TMP, "worker", req)
    procs.append(w)

    deadline = time.monotonic() + 90
    state = None
    while time.monotonic() < deadline:
        _, v = g.signed("GET", f"/api/session/{sid}")
        state = v.get("state")
        if state == "active":
            break
        await asyncio.sleep(0.1)
    check(state == "active" and v.get("consentBy") == "Testmodus (automatisch)",
          f"aktiv {v}")

    b = await websockets.connect(f"ws://{g.addr}/ws/viewer?sid={sid}&vt={vtoken(sid)}",
                                 max_size=None, compression=None)
    got = []
    while len(got) < 6:
        m = await asyncio.wait_for(b.recv(), 60)
        if isinstance(m, bytes):
            got.append(m)
    check(frame_head(got[0])[0] == 1 and frame_head(got[0])[1:] == (1280, 800),
          f"erstes Bild beim Betrachter {frame_head(got[0])}")
    sent = relay.frames
    at = sent.index(got[0]) if got[0] in sent else -1
    check(at >= 0 and sent[at:at + len(got)] == got, "Bilder Byte für Byte wie geschrieben")

    status, _ = g.signed("POST", f"/api/session/{sid}/end", {})
    check(status == 200, f"Ende {status}")
    check(await w.wait_exit() == 0, "Sitzungsteil endet")
    check(w.log()[-1:] == [f"Sitzungsteil {sid} beendet"], f"Log {w.log()}")
    await b.close()
    await link.close()
    relay.server.close()


try:
    os.environ["TOLVI_RC_TEST"] = "1"
    asyncio.run(road())
finally:
    for p in procs:
        p.stop()
    if failures:
        for p in procs:
            p.err.seek(0)
            print(p.err.read(), file=sys.stderr)
    shutil.rmtree(TMP, ignore_errors=True)
sys.exit(1 if failures else 0)
