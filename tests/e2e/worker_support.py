"""What the outside tests of the session worker share: a fake gateway in python3-websockets on a
free loopback port that hands each worker link to the test and can refuse the next dials, the
worker process ("fernwartung-agent session") with its request in the environment, its
"sitzung.log", and readers of the link's messages and picture frames."""
import asyncio
import base64
import json
import os
import struct
import subprocess
import time
from http import HTTPStatus

import websockets


class FakeGateway:
    def __init__(self):
        self.links = asyncio.Queue()
        self.refuse = None  # an HTTPStatus for the next dials
        self.dials = []

    async def start(self):
        self.server = await websockets.serve(self._link, "127.0.0.1", 0, max_size=None,
                                             compression=None, ping_interval=None,
                                             process_request=self._dial)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _dial(self, path, headers):
        self.dials.append(path)
        if self.refuse:
            return self.refuse, [], b"Sitzung unbekannt\n"
        return None

    async def _link(self, ws, path):
        await self.links.put(ws)
        await ws.wait_closed()

    # The waits below are generous: each ends as soon as what it waits for is there, and a
    # worker started with the sanitizers on a loaded machine may take long to get there.
    async def link(self, timeout=90):
        return await asyncio.wait_for(self.links.get(), timeout)

    def close(self):
        self.server.close()


class Worker:
    """One worker process; `req` is completed with the sid, the token and the server."""

    def __init__(self, pelkar, tmp, name, req, env=None, reqfile=False):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir, exist_ok=True)
        self.sid = req.setdefault("sid", "s-" + name)
        req.setdefault("tok", "tok-" + name)
        e = dict(os.environ, XDG_DATA_HOME=self.dir,
                 TOLVI_RC_FILES=os.path.join(self.dir, "empfang"), TOLVI_RC_TEST="1")
        for k in ("TOLVI_RC_REQ", "TOLVI_RC_REQFILE", "TOLVI_RC_TEST_UI", "TOLVI_RC_PICKFILE",
                  "USERNAME"):
            e.pop(k, None)
        e.update(env or {})
        raw = json.dumps(req).encode()
        if reqfile:
            self.reqfile = os.path.join(self.dir, "anfrage.json")
            with open(self.reqfile, "wb") as f:
                f.write(raw)
            e["TOLVI_RC_REQFILE"] = self.reqfile
        else:
            e["TOLVI_RC_REQ"] = base64.b64encode(raw).decode()
        self.err = open(os.path.join(self.dir, "worker.err"), "w+")
        self.proc = subprocess.Popen([pelkar, "fernwartung-agent", "session"], env=e,
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def log_path(self):
        return os.path.join(self.dir, "TOLVI Fernwartung", "sitzung.log")

    def log(self):
        try:
            with open(self.log_path(), encoding="utf-8") as f:
                return [l[21:] for l in f.read().splitlines()]
        except FileNotFoundError:
            return []

    async def wait_log(self, text, timeout=60):
        """The first log line containing `text`, waiting for it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for l in self.log():
                if text in l:
                    return l
            await asyncio.sleep(0.05)
        return None

    async def wait_exit(self, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return self.proc.returncode
            await asyncio.sleep(0.05)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(30)


def request(port, **kw):
    r = {"t": "request", "tech": "Max", "org": "Tolvi", "server": f"http://127.0.0.1:{port}",
         "maxFileMB": 5}
    r.update(kw)
    return r


def frame_head(b):
    """(kind, source width, source height) of a picture frame."""
    return struct.unpack(">BII", b[:9])


async def next_text(ws, t, timeout=60, frames=None):
    """The next text message of type t; binary frames on the way go into `frames`, other
    texts are skipped."""
    while True:
        m = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(m, bytes):
            if frames is not None:
                frames.append(m)
            continue
        j = json.loads(m)
        if j.get("t") == t:
            return j


async def next_frame(ws, timeout=60, texts=None):
    while True:
        m = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(m, bytes):
            return m
        if texts is not None:
            texts.append(json.loads(m))


async def next_key(ws, timeout=60, texts=None):
    while True:
        f = await next_frame(ws, timeout, texts)
        if f[0] == 1:
            return f
