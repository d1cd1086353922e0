"""What the outside tests of the remote-control gateway share: the gateway process on a free
loopback port over its own data folder, signed API requests and enrolment tokens made with
python's hmac, a device with an Ed25519 key (python3-cryptography), the log and the state."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import secrets
import subprocess
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SECRET = "geheim-" + "r" * 40


def gateway_env(tmp):
    env = dict(os.environ, PELKAR_MACHINE_KEY_FILE=os.path.join(tmp, "machine.key"),
               PELKAR_USER_KEY_FILE=os.path.join(tmp, "user.key"), RC_GW_SECRET=SECRET)
    for k in list(env):
        if k.startswith("RC_GW_") and k != "RC_GW_SECRET":
            del env[k]
    return env


class Gateway:
    def __init__(self, pelkar, data, tmp, *extra):
        """`extra` goes on the command line; with "--tls", "auto" the requests go over TLS
        and `fp` is the fingerprint of the gateway's own authority."""
        self.data = data
        self.err = open(os.path.join(tmp, f"gw-{time.time_ns()}.err"), "w+")
        self.out = open(os.path.join(tmp, f"gw-{time.time_ns()}.out"), "w+")
        self.tls = "--tls" in extra
        self.proc = subprocess.Popen([pelkar, "fernwartung-gateway", "--listen", "127.0.0.1:0",
                                      "--data", data, *extra], env=gateway_env(tmp),
                                     stdout=self.out, stderr=self.err)
        self.addr = None
        self.fp = ""
        deadline = time.time() + 60
        while time.time() < deadline and self.proc.poll() is None:
            self.err.flush()
            with open(self.err.name, encoding="utf-8") as f:
                m = re.search(r"Fernwartungs-Gateway hört auf (127\.0\.0\.1:\d+)", f.read())
            if m:
                self.addr = m.group(1)
                self.out.flush()
                with open(self.out.name, encoding="utf-8") as f:
                    fp = re.search(r"CA-Fingerabdruck \(SHA-256\)[^:]*: ([0-9a-f]{64})", f.read())
                self.fp = fp.group(1) if fp else ""
                return
            time.sleep(0.05)
        raise RuntimeError("Gateway startet nicht")

    @classmethod
    def attach(cls, addr, data=""):
        """A gateway that another program started, reached at addr; stop() leaves it alone."""
        g = cls.__new__(cls)
        g.addr, g.data, g.proc = addr, data, None
        return g

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)

    def request(self, method, path, body=b"", headers=None):
        host, port = self.addr.split(":")
        if getattr(self, "tls", False):
            import ssl
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE  # the test's own loopback gateway
            c = http.client.HTTPSConnection(host, int(port), timeout=30, context=ctx)
        else:
            c = http.client.HTTPConnection(host, int(port), timeout=30)
        c.request(method, path, body=body or None, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def signed_raw(self, method, path, raw=b""):
        """A signed API request with its answer as bytes."""
        ts, nonce = str(int(time.time())), secrets.token_hex(12)
        text = "\n".join([ts, nonce, method, path, hashlib.sha256(raw).hexdigest()])
        mac = hmac.new(SECRET.encode(), text.encode(), hashlib.sha256).hexdigest()
        return self.request(method, path, raw, {"X-TOLVI-TS": ts, "X-TOLVI-Nonce": nonce,
                                                "X-TOLVI-Sig": mac})

    def signed(self, method, path, body=None):
        raw = b"" if body is None else (body if isinstance(body, bytes) else
                                        json.dumps(body).encode())
        status, data = self.signed_raw(method, path, raw)
        try:
            return status, json.loads(data)
        except ValueError:
            return status, data

    def log(self):
        try:
            with open(os.path.join(self.data, "gateway.log"), encoding="utf-8") as f:
                return [json.loads(l) for l in f.read().splitlines() if l.strip()]
        except FileNotFoundError:
            return []

    def events(self, ev):
        return [l["detail"] for l in self.log() if l["ev"] == ev]

    def state_path(self):
        return os.path.join(self.data, "state.json")

    def state(self):
        with open(self.state_path(), encoding="utf-8") as f:
            return json.load(f)

    def device(self, dev_id):
        status, doc = self.signed("GET", "/api/devices")
        for d in doc["devices"]:
            if d["id"] == dev_id:
                return d
        return None


# How long a wait for something that must come may take: only a fault uses it up.
LIMIT = 60


async def until(cond, timeout=LIMIT):
    """Polls cond() on the event loop until it holds; whether it did within `timeout` s."""
    import asyncio
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.05)
    return True


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def token(cust, ser="ser-1", kind="enroll"):
    payload = {"k": kind, "cust": cust, "ser": ser, "exp": int(time.time()) + 3600}
    first = b64url(json.dumps(payload, sort_keys=True, separators=(",", ":")).encode())
    return first + "." + b64url(hmac.new(SECRET.encode(), first.encode(), hashlib.sha256).digest())


class Device:
    """An enrolled device: its id and its private key."""

    def __init__(self, gw, cust="c1", host="PC-Empfang"):
        self.key = Ed25519PrivateKey.generate()
        pub = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                 serialization.PublicFormat.Raw)
        body = {"token": token(cust), "hostname": host, "entraId": "", "os": "Windows 11",
                "user": "anna", "version": "2.3.0", "pubKey": base64.b64encode(pub).decode()}
        status, data = gw.request("POST", "/api/enroll", json.dumps(body).encode(),
                                  {"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"Registrierung {status} {data}")
        self.id = json.loads(data)["deviceId"]
        self.host = host

    def sign(self, nonce, dev_id=None):
        msg = f"tolvi-rc-agent|{nonce}|{dev_id or self.id}".encode()
        return base64.b64encode(self.key.sign(msg)).decode()


async def agent_link(g, dev):
    """The device's agent link to gateway `g`, signed in and past the gateway's welcome."""
    import websockets  # only the link tests need it
    ws = await websockets.connect(f"ws://{g.addr}/ws/agent", compression=None)
    ch = json.loads(await ws.recv())
    await ws.send(json.dumps({"t": "hello", "deviceId": dev.id, "sig": dev.sign(ch["nonce"]),
                              "info": {"hostname": dev.host, "lv": 0}}))
    await ws.recv()
    return ws
