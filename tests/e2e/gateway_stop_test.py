"""The gateway's emergency stop, quick help, update manifests and the update-signing tool,
against the binary: a fake device and worker in python3-websockets, signed requests made with
python's hmac, the signing tool's signature checked with openssl, keys with
python3-cryptography."""
import asyncio
import base64
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import websockets
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
from gw_support import LIMIT, Device, Gateway, agent_link, gateway_env  # noqa: E402

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="gw-stop-e2e-")
gateways = []
MAGIC = b"PELKAR-CONFIG1"


def start(data, *args):
    g = Gateway(PELKAR, os.path.join(TMP, data), TMP, *args)
    gateways.append(g)
    return g


def post(g, path, body, ip=None):
    headers = {"Content-Type": "application/json"}
    if ip:
        headers["X-Forwarded-For"] = ip
    status, data = g.request("POST", path, json.dumps(body).encode(), headers)
    return status, json.loads(data)


def quick_body(host="PC-Anrufer"):
    pub = Ed25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return {"hostname": host, "os": "Windows 11", "user": "anna", "version": "2.3.0",
            "pubKey": base64.b64encode(pub).decode()}


def strip_block(data):
    if not data.endswith(MAGIC):
        return data, None
    n = int.from_bytes(data[-len(MAGIC) - 4:-len(MAGIC)], "little")
    start_at = len(data) - 2 * len(MAGIC) - 4 - n
    check(data[start_at:start_at + len(MAGIC)] == MAGIC, "Blockanfang")
    return data[:start_at], json.loads(data[start_at + len(MAGIC):start_at + len(MAGIC) + n])


def tool(*args, env=None):
    p = subprocess.run([PELKAR, *args], env=env or gateway_env(TMP), capture_output=True,
                       text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


async def lockdown():
    g = start("stop")
    check(g.signed("GET", "/api/lockdown") == (200, {"locks": None}), "keine Sperren: null")

    # Quick help: codes, the limit per address, the lookup with a blank.
    status, q = post(g, "/api/quick", quick_body(), "10.1.1.1")
    check(status == 200 and re.fullmatch(r"[1-9]\d{5}", q["code"]) and q["ttlMin"] == 30,
          f"Schnellhilfe {status} {q}")
    for _ in range(4):
        check(post(g, "/api/quick", quick_body(), "10.1.1.1")[0] == 200, "bis fünf")
    check(post(g, "/api/quick", quick_body(), "10.1.1.1") ==
          (429, {"error": "zu viele Schnellhilfen – bitte später erneut versuchen"}), "sechste: 429")
    status, found = g.signed("GET", "/api/quick/" + q["code"][:3] + "%20" + q["code"][3:])
    check(status == 200 and found["device"]["id"] == q["deviceId"] and
          found["device"]["quick"] is True and found["device"]["customer"] == "",
          f"Suche {status} {found}")
    check(any(q["deviceId"] in e and "10.1.1.1" in e for e in g.events("quick.created")),
          "quick.created")

    # The request check, on a customer's stop that registrations do not mind.
    bad = [{"scope": "c9", "reason": "Test", "by": "Max"},
           {"scope": "c" * 151, "reason": "Angriff!", "by": "Max"},
           {"scope": "c\t9", "reason": "Angriff!", "by": "Max"},
           {"scope": "c9", "reason": "Angriff!", "by": "  "}]
    for body in bad:
        check(g.signed("POST", "/api/lockdown", body) ==
              (400, {"error": "Bereich (Kunde oder *), Grund (mind. 5 Zeichen) und Name fehlen"}),
              f"abgelehnt: {body}")
    status, c9 = g.signed("POST", "/api/lockdown", {"scope": " c9 ", "reason": "ÄÖÜäö", "by": "Max"})
    check(status == 200 and c9["lock"]["scope"] == "c9", f"fünf Umlaute {status} {c9}")
    check(post(g, "/api/quick", quick_body(), "10.1.1.2")[0] == 200,
          "Kundensperre hindert keine Schnellhilfe")
    status, again = g.signed("POST", "/api/lockdown", {"scope": "c9", "reason": "noch einmal",
                                                       "by": "Eva", "RevokeTokens": True})
    check(status == 200 and again["sessionsEnded"] == 0 and again["disconnected"] == 0 and
          again["revoked"] == 0 and again["lock"]["by"] == "Max" and
          again["lock"]["reason"] == "ÄÖÜäö" and again["lock"]["since"] == c9["lock"]["since"],
          f"zweiter Not-Aus behält den ersten {again}")

    # One online device with one session whose worker has joined.
    dev = Device(g)
    link = await agent_link(g, dev)
    status, view = g.signed("POST", "/api/session", {"deviceId": dev.id, "tech": "max"})
    check(status == 200, f"Sitzung {status} {view}")
    req = json.loads(await link.recv())
    w = await websockets.connect(f"ws://{g.addr}/ws/session?sid={view['sid']}&tok={req['tok']}")
    await w.send(json.dumps({"t": "consent", "allow": True, "by": "anna"}))
    # Handled in order: the pong follows the acceptance.
    await w.send(json.dumps({"t": "ping"}))
    check(json.loads(await asyncio.wait_for(w.recv(), LIMIT)) == {"t": "pong"}, "pong")

    status, res = g.signed("POST", "/api/lockdown", {"scope": "*", "reason": "Angriff!",
                                                     "by": "Max", "RevokeTokens": True})
    check(status == 200 and res["ok"] and res["sessionsEnded"] == 1 and
          res["disconnected"] == 1 and res["lock"]["scope"] == "*" and
          res["lock"]["reason"] == "Angriff!" and res["revoked"] == res["lock"]["revoked"] == 7,
          f"Not-Aus {status} {res}")
    end = None
    try:
        while True:
            m = json.loads(await asyncio.wait_for(w.recv(), LIMIT))
            if m.get("t") == "end":
                end = m
                break
    except websockets.ConnectionClosed:
        pass
    check(end == {"t": "end", "result": "not-aus"}, f"Worker: {end}")
    got = []
    try:
        while True:
            got.append(json.loads(await asyncio.wait_for(link.recv(), LIMIT)))
    except websockets.ConnectionClosed:
        pass
    check(got and got[-1] == {"t": "locked"}, f"Gerät: {got}")
    check(any(e.startswith("Not-Aus GLOBAL von Max: Angriff! (Sitzungen beendet 1, "
                           "Verbindungen getrennt 1, Geräte-Token widerrufen 7)")
              for e in g.events("lockdown.on")), f"lockdown.on {g.events('lockdown.on')}")

    # While it stands.
    try:
        Device(g, cust="c2")
        check(False, "Registrierung angenommen")
    except RuntimeError as e:
        check("423" in str(e), f"Registrierung: {e}")
    check(g.signed("POST", "/api/session", {"deviceId": dev.id, "tech": "max"}) ==
          (423, {"error": "Not-Aus aktiv (GLOBAL, Angriff!) – keine neuen Fernwartungen",
                 "code": "lockdown"}), "Sitzung 423")
    status, r = post(g, "/api/quick", quick_body(), "10.1.1.3")
    check(status == 423 and r["code"] == "lockdown", f"Schnellhilfe {status} {r}")

    g.stop()
    g = start("stop")
    status, locks = g.signed("GET", "/api/lockdown")
    check([l["scope"] for l in locks["locks"]] == ["*", "c9"], f"nach Neustart {locks}")
    check(g.signed("POST", "/api/session", {"deviceId": dev.id, "tech": "max"})[0] == 423,
          "steht nach Neustart")
    lift = {"scope": "*", "reason": "Entwarnung", "by": "Eva"}
    check(g.signed("POST", "/api/lockdown/lift", lift) == (200, {"ok": True, "revokedStay": 7}),
          "aufgehoben")
    check(g.signed("POST", "/api/lockdown/lift", lift) ==
          (404, {"error": "Für diesen Bereich besteht kein Not-Aus"}), "zweimal: 404")
    check(any(e.startswith("Not-Aus GLOBAL aufgehoben von Eva: Entwarnung (seit ") and
              e.endswith("gesperrt von Max)") for e in g.events("lockdown.off")), "lockdown.off")
    ws = await websockets.connect(f"ws://{g.addr}/ws/agent")
    ch = json.loads(await ws.recv())
    await ws.send(json.dumps({"t": "hello", "deviceId": dev.id, "sig": dev.sign(ch["nonce"]),
                              "info": {"hostname": dev.host}}))
    check(json.loads(await ws.recv()) == {"t": "denied"}, "widerrufen bleibt abgewiesen")
    await ws.close()


def signing_and_updates():
    keys = os.path.join(TMP, "keys")
    code, out1, err = tool("update-schluessel", "--schluessel-ordner", keys)
    check(code == 0 and f"Neuer Signaturschlüssel angelegt in {keys}" in out1, f"neu {code} {err}")
    pub = re.search(r"RC_GW_UPDATE_PUB\): (\S+)", out1).group(1)
    code, out2, _ = tool("update-schluessel", "-schluessel-ordner", keys)
    check(code == 0 and f"Signaturschlüssel vorhanden in {keys}" in out2 and pub in out2,
          f"vorhanden {out2}")
    env = gateway_env(TMP)
    env.pop("TOLVI_SCHLUESSEL_DIR", None)
    env["HOME"] = os.path.join(TMP, "home", "OneDrive - Firma")
    code, _, err = tool("update-schluessel", env=env)
    check(code == 1 and err.startswith("Fehler: der Signaturschlüssel darf nicht in OneDrive "
                                       "liegen: "), f"OneDrive {code} {err}")
    # A key file of another account stays as it is.
    other = os.path.join(TMP, "fremd")
    os.makedirs(other)
    with open(os.path.join(other, "update-signing.key"), "wb") as f:
        f.write(b"fremder Schluessel")
    code, _, err = tool("update-schluessel", "--schluessel-ordner", other)
    check(code == 1 and "Signaturschlüssel nicht lesbar (anderes Windows-Konto?)" in err, err)
    with open(os.path.join(other, "update-signing.key"), "rb") as f:
        check(f.read() == b"fremder Schluessel", "fremder Schlüssel unberührt")

    prog = os.path.join(TMP, "dist", "Pelkar.exe")
    os.makedirs(os.path.dirname(prog))
    body = os.urandom(1 << 20) + b"ende"
    old_block = MAGIC + b'{"mode":"alt"}' + (14).to_bytes(4, "little") + MAGIC
    with open(prog, "wb") as f:
        f.write(body + old_block)
    check(tool("update-signieren", "--schluessel-ordner", keys)[2] == "Fehler: --datei fehlt\n",
          "ohne Datei")
    code, out, err = tool("update-signieren", "--schluessel-ordner", keys, "--datei", prog)
    check(code == 0 and out.startswith(f"Manifest {prog}.manifest.json: Version 2.3.0, SHA-256 "),
          f"signiert {code} {out} {err}")
    with open(prog + ".manifest.json", encoding="utf-8") as f:
        man = json.load(f)
    raw = open(prog, "rb").read()
    check(man["sha256"] == hashlib.sha256(raw).hexdigest() and man["size"] == len(raw), "Manifest")
    pem = Ed25519PublicKey.from_public_bytes(base64.b64decode(pub)).public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    paths = {n: os.path.join(TMP, n) for n in ("pub.pem", "msg", "sig")}
    open(paths["pub.pem"], "wb").write(pem)
    open(paths["msg"], "w").write(f"tolvi-rc-update|2.3.0|{man['sha256']}|{man['size']}")
    open(paths["sig"], "wb").write(base64.b64decode(man["sig"]))
    v = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", paths["pub.pem"],
                        "-rawin", "-in", paths["msg"], "-sigfile", paths["sig"]],
                       capture_output=True, text=True)
    check(v.returncode == 0, f"openssl {v.stdout} {v.stderr}")

    mac = os.path.join(TMP, "dist", "Pelkar-macOS")
    open(mac, "wb").write(b"\xca\xfe\xba\xbe" + b"m" * 100)
    g = start("upd", "--agent-exe", prog, "--agent-mac", mac, "--update-pub", pub,
              "--trusted-proxies", "10.9.9.0/24")
    status, data = g.request("GET", "/download/manifest")
    check(status == 200 and json.loads(data) == man, f"Manifest ausgeliefert {status} {data[:80]}")

    status, exe = g.request("GET", "/download/schnellhilfe.exe",
                            headers={"X-Forwarded-Proto": "https"})
    rest, cfg = strip_block(exe)
    check(status == 200 and rest == body and cfg == {"mode": "schnellhilfe",
                                                     "server": f"http://{g.addr}"},
          f"Schnellhilfe.exe {status} {cfg}")
    check(strip_block(rest)[1] is None, "genau ein Block")
    status, z = g.request("GET", "/download/schnellhilfe-mac")
    names = zipfile.ZipFile(io.BytesIO(z)).namelist()
    conf = [n for n in names if n.endswith("config.json")]
    check(status == 200 and conf and
          json.loads(zipfile.ZipFile(io.BytesIO(z)).read(conf[0]))["mode"] == "schnellhilfe",
          f"Schnellhilfe-Mac {status} {names}")
    status, agent = g.request("GET", "/download/agent-mac")
    check(status == 200 and agent == open(mac, "rb").read(), "agent-mac")
    check(g.request("GET", "/download/agent.pkg")[0] == 404, "ohne Paket: 404")

    status, prof = g.signed("POST", "/api/mac-profile", {"kind": "restrictions", "customerId": "c1"})
    check(status == 200 and prof["kind"] == "restrictions" and "<plist" in prof["xml"],
          f"Profil {status} {str(prof)[:100]}")
    check("Profil restrictions für c1 erzeugt" in g.events("mac.profile"), "mac.profile")

    # Rebuilt after signing: one byte of the random body turned into another value (a fixed
    # one would leave the file as it was once in 256 runs).
    with open(prog, "r+b") as f:
        f.seek(10)
        old = f.read(1)[0]
        f.seek(10)
        f.write(bytes([old ^ 0xFF]))
    for _ in range(3):
        check(g.request("GET", "/download/manifest") == (404, b"404 page not found\n"),
              "geändert: 404")
    # (the macOS program has no manifest, which the start-up logged)
    check([e for e in g.events("update.manifest") if e.startswith("Pelkar.exe")] ==
          ["Pelkar.exe: Programmdatei passt nicht zum signierten Manifest (nach dem Bauen neu "
           "signieren)"], f"update.manifest {g.events('update.manifest')}")
    g.stop()

    g = start("upd", "--agent-exe", prog, "--update-pub", pub, "--public-url",
              "https://fw.example.invalid/")
    rest, cfg = strip_block(g.request("GET", "/download/schnellhilfe.exe")[1])
    check(cfg == {"mode": "schnellhilfe", "server": "https://fw.example.invalid"}, f"public {cfg}")
    # The start-up's own check logs the mismatch once more for the new process.
    exe_events = [e for e in g.events("update.manifest") if e.startswith("Pelkar.exe")]
    check(len(exe_events) == 2, f"Start: {exe_events}")


try:
    asyncio.run(lockdown())
    signing_and_updates()
finally:
    for g in gateways:
        g.stop()
if failures:
    print(f"{len(failures)} Fehler", file=sys.stderr)
    sys.exit(1)
shutil.rmtree(TMP, ignore_errors=True)
print("ok")
