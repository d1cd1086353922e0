"""The agent link and the sessions API of the remote-control gateway, against the binary: a
fake device in python3-websockets proves itself with its Ed25519 key, reports its logons and
receives session requests; the ticket system's signed routes create, read, list, end and
acknowledge sessions; sessions and recordings written into "state.json" meet the start's
purge."""
import asyncio
import json
import os
import re
import shutil
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
from gw_support import LIMIT, Device, Gateway, until  # noqa: E402

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="gw-link-e2e-")
gateways = []

VIEW_KEYS = sorted([
    "sid", "state", "result", "deviceId", "deviceName", "customer", "tech", "techName", "ticket",
    "reason", "viewOnly", "emergency", "unattended", "consentBy", "inputs", "droppedInputs",
    "frames", "recBytes", "keepDays", "maxMin", "idleMin", "allowClip", "allowFiles", "maxFileMB",
    "files", "chat", "paused", "userControl", "userClip", "userFiles", "permLog", "quality",
    "restarts", "acked", "logonAtStart", "consentLogon", "forUser", "otherUser", "created",
    "started", "ended", "durationSec", "remainingSec", "recording", "recordRequested",
    "monitors", "rebooting", "viewerConnected", "workerConnected"])
REQUEST_KEYS = sorted(["t", "sid", "tok", "tech", "org", "ticket", "reason", "viewOnly", "record",
                       "keepDays", "maxMin", "unattended", "clip", "files", "maxFileMB", "resume",
                       "forUser", "targetSession"])


def start(name):
    g = Gateway(PELKAR, os.path.join(TMP, name), TMP)
    gateways.append(g)
    return g


def logon(user, upn, state, idle, kind="console", session=1):
    return {"user": user, "upn": upn, "state": state, "idleSec": idle, "kind": kind,
            "session": session}


async def recv_json(ws, timeout=LIMIT):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def link(g, dev, info=None, lv=1, logons=None, headers=None, sign=None):
    """Opens a link and answers the challenge; returns (ws, the gateway's answer)."""
    ws = await websockets.connect(f"ws://{g.addr}/ws/agent", extra_headers=headers or {},
                                  compression=None)
    first = await asyncio.wait_for(ws.recv(), LIMIT)
    ch = json.loads(first)
    hello = {"t": "hello", "deviceId": dev.id,
             "sig": sign(ch["nonce"]) if sign else dev.sign(ch["nonce"]),
             "info": dict({"hostname": dev.host, "os": "Windows 11 Pro", "user": "anna",
                           "version": "2.3.0", "logons": logons or []}, **(info or {}))}
    if lv is not None:
        hello["info"]["lv"] = lv
    await ws.send(json.dumps(hello))
    return ws, ch, await asyncio.wait_for(ws.recv(), LIMIT)


async def closed(ws, timeout=LIMIT):
    try:
        await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed:
        return True
    except asyncio.TimeoutError:
        return False
    return False


async def agent_link():
    g = start("link")
    dev = Device(g)
    logons = [logon("PRAXIS\\bernd", "bernd@praxis.de", "locked", 5),
              logon("PRAXIS\\anna", "anna@praxis.de", "active", 3)]
    ws, ch, answer = await link(g, dev, logons=logons)
    check(ch["t"] == "challenge" and re.fullmatch(r"[0-9a-f]{48}", ch.get("nonce", "")),
          f"challenge {ch}")
    check(json.loads(answer) == {"t": "ready"}, f"ready {answer}")
    d = g.device(dev.id)
    check(d and d["online"] is True and d["os"] == "Windows 11 Pro" and d["logonKnown"] is True,
          f"online {d}")
    check(d and [l["upn"] for l in d["logons"]] == ["anna@praxis.de", "bernd@praxis.de"],
          f"Anmeldungen sortiert {d and d['logons']}")
    # Logged after the ready (and any resumed session's request) has gone out.
    check(await until(lambda: any(dev.id in e and "von 127.0.0.1" in e
                                  for e in g.events("agent.online"))),
          f"agent.online {g.events('agent.online')}")

    await ws.send(json.dumps({"t": "ping", "user": "", "mode": "", "hint": ""}))
    pong = await asyncio.wait_for(ws.recv(), LIMIT)
    check(pong == '{"t":"pong"}' and len(pong.encode()) == 12, f"pong {pong!r}")
    d = g.device(dev.id)
    check(d["logonKnown"] is True and len(d["logons"]) == 2, f"ping ohne lv lässt Anmeldungen {d}")

    # A logon report: sorted, stored and logged with the first logon's principal name.
    await ws.send(json.dumps({"t": "logon", "user": "carla", "lv": 1,
                              "logons": [logon("PRAXIS\\x", "", "disconnected", -1, "rdp", 3),
                                         logon("PRAXIS\\carla", "carla@praxis.de", "active", 1)]}))
    await ws.send(json.dumps({"t": "ping"}))
    await recv_json(ws)
    d = g.device(dev.id)
    check(d["user"] == "carla" and [l["user"] for l in d["logons"]] ==
          ["PRAXIS\\carla", "PRAXIS\\x"], f"logon {d}")
    check(f"{dev.host} ({dev.id}): carla@praxis.de" in g.events("agent.logon"),
          f"agent.logon {g.events('agent.logon')}")

    # A second link closes the first; the first one's end does not take the device offline.
    ws2, _, answer = await link(g, dev, lv=None)
    check(json.loads(answer) == {"t": "ready"}, f"zweite Verbindung {answer}")
    check(await closed(ws), "erste Verbindung geschlossen")
    # The first link's end is logged last of all it does.
    check(await until(lambda: f"{dev.host} ({dev.id})" in g.events("agent.offline")),
          "agent.offline der ersten")
    d = g.device(dev.id)
    check(d["online"] is True, f"bleibt online {d}")
    # That hello had no "lv": the logons are cleared and unknown.
    check(d["logons"] == [] and d["logonKnown"] is False, f"hello ohne lv {d}")
    await ws2.close()
    check(await until(lambda: g.device(dev.id)["online"] is False), "nach dem Schließen offline")

    # A bad signature: denied, logged, counted; 20 failures of one address lock it out.
    other = Device(g, host="PC-Labor")
    ws3, _, answer = await link(g, dev, sign=other.sign, headers={"X-Forwarded-For": "10.7.7.7"})
    check(json.loads(answer) == {"t": "denied"}, f"falsche Signatur {answer}")
    check(await closed(ws3), "nach denied geschlossen")
    check("Anmeldung abgelehnt von 10.7.7.7" in g.events("agent.denied"), "agent.denied")
    for _ in range(19):
        w, _, _ = await link(g, dev, sign=other.sign, headers={"X-Forwarded-For": "10.7.7.7"})
        await w.close()
    try:
        await websockets.connect(f"ws://{g.addr}/ws/agent",
                                 extra_headers={"X-Forwarded-For": "10.7.7.7"})
        check(False, "21. Versuch angenommen")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 429, f"21. Versuch {e.status_code}")
    # Unknown device ids are denied too; a message that is no hello ends the link silently.
    w, _, answer = await link(g, dev, sign=lambda n: dev.sign(n, "0" * 24),
                              info={"hostname": "x"})
    check(json.loads(answer) == {"t": "denied"}, f"Signatur über andere ID {answer}")
    denied = len(g.events("agent.denied"))
    w = await websockets.connect(f"ws://{g.addr}/ws/agent")
    await w.recv()
    await w.send(json.dumps({"t": "ping"}))
    check(await closed(w), "kein hello: geschlossen")
    check(len(g.events("agent.denied")) == denied, "kein hello: nichts protokolliert")
    # Nothing within 15 s: closed without a word, by that wait (not sooner, and well before the
    # 90 s a quiet link may last).
    started = time.monotonic()
    w = await websockets.connect(f"ws://{g.addr}/ws/agent")
    await w.recv()
    check(await closed(w, 80) and time.monotonic() - started >= 14.5, "15 s ohne hello")
    check(len(g.events("agent.denied")) == denied, "Zeitablauf: nichts protokolliert")
    g.stop()

    # An emergency stop in the state: "locked", logged once in ten minutes.
    st = g.state()
    st["Locks"] = {"c1": {"scope": "c1", "since": "2025-03-01T08:15:00Z", "by": "Test",
                          "reason": "Prüfung"}}
    with open(g.state_path(), "w", encoding="utf-8") as f:
        json.dump(st, f)
    g = start("link")
    for _ in range(2):
        w, _, answer = await link(g, dev)
        check(json.loads(answer) == {"t": "locked"}, f"Not-Aus {answer}")
        check(await closed(w), "nach locked geschlossen")
    check(g.events("agent.locked") == [f"{dev.host} ({dev.id}) abgewiesen: Not-Aus Kunde c1"],
          f"agent.locked {g.events('agent.locked')}")
    g.stop()


async def sessions_api():
    g = start("sessions")
    dev = Device(g)
    idle = Device(g, host="PC-Aus")
    ws, _, _ = await link(g, dev, logons=[logon("PRAXIS\\anna", "anna@praxis.de", "active", 3)])
    body = {"deviceId": dev.id, "tech": "max", "techName": "Max", "reason": "Drucker"}
    status, view = g.signed("POST", "/api/session", body)
    check(status == 200 and sorted(view) == VIEW_KEYS and view["state"] == "pending",
          f"Sitzung {status} {view if status != 200 else sorted(set(view) ^ set(VIEW_KEYS))}")
    sid = view.get("sid", "")
    check(re.fullmatch(r"[A-Za-z0-9_-]{16}", sid) and view["started"] == "" and
          view["remainingSec"] == 0 and view["quality"] == "auto" and view["customer"] == "c1" and
          "anna@praxis.de" in view["logonAtStart"], f"Ansicht {view}")
    req = await recv_json(ws)
    check(sorted(req) == REQUEST_KEYS and req["t"] == "request" and req["sid"] == sid and
          len(req["tok"]) == 32 and req["tech"] == "Max" and req["resume"] is False and
          req["maxMin"] == 120, f"request {req}")
    check(any(e.startswith(f"{sid} Gerät {dev.host} Techniker max Ticket  Modus steuern Grund: "
                           "Drucker Angemeldet: ") for e in g.events("session.requested")),
          f"session.requested {g.events('session.requested')}")

    status, doc = g.signed("POST", "/api/session", body)
    check(status == 409 and doc == {"error": "Auf dem Gerät läuft bereits eine Fernwartung",
                                    "code": "busy"}, f"busy {status} {doc}")
    status, doc = g.signed("POST", "/api/session", dict(body, deviceId=idle.id))
    check(status == 409 and doc == {"error": "Gerät ist offline", "code": "offline"},
          f"offline {status} {doc}")
    for name, b in (("unbekannt", dict(body, deviceId="f" * 24)),
                    ("anderer Kunde", dict(body, customer="c9"))):
        status, doc = g.signed("POST", "/api/session", b)
        check(status == 404 and doc == {"error": "Gerät unbekannt oder gehört nicht zum Kunden"},
              f"{name} {status} {doc}")
    for b in (b"kein json", json.dumps({"deviceId": dev.id}).encode(),
              json.dumps(dict(body, maxMin=1.5)).encode()):
        status, doc = g.signed("POST", "/api/session", b)
        check(status == 400 and doc == {"error": "ungültige Anfrage"}, f"400 {b} {status} {doc}")

    status, got = g.signed("GET", f"/api/session/{sid}")
    check(status == 200 and got["sid"] == sid, f"lesen {status}")
    status, doc = g.signed("GET", "/api/session/unbekannt")
    check(status == 404 and doc == {"error": "Sitzung unbekannt"}, f"lesen unbekannt {doc}")
    status, doc = g.signed("DELETE", f"/api/recording/{sid}")
    check(status == 404 and doc == {"error": "Sitzung unbekannt oder noch aktiv"},
          f"Aufzeichnung einer laufenden Sitzung {status} {doc}")

    status, ended = g.signed("POST", f"/api/session/{sid}/end")
    check(status == 200 and ended["state"] == "ended" and ended["result"] == "techniker-beendet"
          and ended["started"] == "" and ended["durationSec"] == 0, f"beenden {status} {ended}")
    status, again = g.signed("POST", f"/api/session/{sid}/end")
    check(status == 200 and again["ended"] == ended["ended"] and
          again["result"] == "techniker-beendet", "erneut beenden")
    check(len([e for e in g.events("session.ended") if e.startswith(sid)]) == 1 and
          f"{sid} Ergebnis techniker-beendet Dauer 0s Eingaben 0 verworfen 0 " in
          g.events("session.ended"), f"session.ended {g.events('session.ended')}")

    # The bounds of the request, and a view-only session's starting permissions.
    cases = [({"maxMin": 0, "idleMin": 241, "keepDays": 0, "maxFileMB": 101}, (120, 0, 30, 10)),
             ({"maxMin": 721, "idleMin": -1, "keepDays": 366, "maxFileMB": 0}, (120, 0, 30, 10)),
             ({"maxMin": 720, "idleMin": 240, "keepDays": 365, "maxFileMB": 100},
              (720, 240, 365, 100))]
    sids = [sid]
    for extra, want in cases:
        status, v = g.signed("POST", "/api/session",
                             dict(body, viewOnly=True, allowClip=True, allowFiles=True, **extra))
        await recv_json(ws)
        got = (v.get("maxMin"), v.get("idleMin"), v.get("keepDays"), v.get("maxFileMB"))
        check(status == 200 and got == want, f"Grenzen {extra}: {status} {got}")
        check(v.get("allowClip") is True and v.get("userClip") is False and
              v.get("userFiles") is False and v.get("userControl") is False, f"ansehen {v}")
        sids.append(v["sid"])
        g.signed("POST", f"/api/session/{v['sid']}/end")

    status, doc = g.signed("POST", "/api/session/unbekannt/ack")
    check(status == 200 and doc == {"ok": False}, f"ack unbekannt {doc}")
    status, doc = g.signed("POST", f"/api/session/{sids[0]}/ack")
    check(status == 200 and doc == {"ok": True}, f"ack {doc}")
    status, pending = g.signed("POST", "/api/session", body)
    await recv_json(ws)
    status, doc = g.signed("GET", "/api/sessions?unacked=1")
    listed = [v["sid"] for v in doc["sessions"]]
    check(sorted(listed) == sorted(sids[1:]), f"unacked {listed}")
    status, doc = g.signed("GET", "/api/sessions?unacked=ja")
    check(len(doc["sessions"]) == len(sids) + 1, "unacked mit anderem Wert: alle")
    created = [v["created"] for v in doc["sessions"]]
    check(created == sorted(created), f"nach created sortiert {created}")

    # An ended session's recording: removed and logged.
    rec = os.path.join(g.data, "rec", sids[1] + ".rec")
    with open(rec, "wb") as f:
        f.write(b"x" * 100)
    status, doc = g.signed("DELETE", f"/api/recording/{sids[1]}")
    check(status == 200 and doc == {"ok": True} and not os.path.exists(rec),
          f"Aufzeichnung löschen {status} {doc}")
    check(sids[1] in g.events("recording.deleted"), "recording.deleted")

    await ws.close()
    g.stop()
    # After a restart the pending session is ended.
    g = start("sessions")
    status, v = g.signed("GET", f"/api/session/{pending['sid']}")
    check(v.get("state") == "ended" and v.get("result") == "gateway-neu-gestartet",
          f"nach Neustart {v}")
    g.stop()


async def held_back():
    """A request the device holds back for its last session's worker: the wait is logged and
    shown to the viewer, a busy answer ends the session at once; neither for another device's
    session or for a session that is no longer pending."""
    g = start("held")
    dev = Device(g)
    other = Device(g, host="PC-Anders")
    ws, _, _ = await link(g, dev)
    ws2, _, _ = await link(g, other)
    status, view = g.signed("POST", "/api/session", {"deviceId": dev.id, "tech": "max"})
    check(status == 200, f"Sitzung {status} {view}")
    sid = view.get("sid", "")
    await recv_json(ws)
    text = "Das Gerät beendet noch die vorige Sitzung – die Anfrage wartet."
    # Another device cannot speak for this one's session.
    await ws2.send(json.dumps({"t": "busy", "sid": sid, "text": "x"}))
    await ws.send(json.dumps({"t": "wait", "sid": sid, "text": text}))
    check(await until(lambda: g.events("session.waiting")),
          f"session.waiting {g.events('session.waiting')}")
    check(g.events("session.waiting") == [f"{sid} Gerät {dev.host}: {text}"],
          f"session.waiting {g.events('session.waiting')}")
    check(g.signed("GET", f"/api/session/{sid}")[1].get("state") == "pending", "wartet noch")
    await ws.send(json.dumps({"t": "busy", "sid": sid, "text": "Gerät beschäftigt"}))
    check(await until(lambda: g.signed("GET", f"/api/session/{sid}")[1].get("state") == "ended"),
          "beendet")
    v = g.signed("GET", f"/api/session/{sid}")[1]
    check(v.get("result") == "beschäftigt" and v.get("started") == "", f"beschäftigt {v}")
    # The end is logged after the session shows as ended.
    check(await until(lambda: [e for e in g.events("session.ended") if e.startswith(sid)]),
          f"session.ended {g.events('session.ended')}")
    check([e for e in g.events("session.ended") if e.startswith(sid)] ==
          [f"{sid} Ergebnis beschäftigt Dauer 0s Eingaben 0 verworfen 0 Gerät beschäftigt"],
          f"session.ended {g.events('session.ended')}")
    # Once ended, a late wait changes nothing and is not logged.
    await ws.send(json.dumps({"t": "wait", "sid": sid, "text": text}))
    await ws.send(json.dumps({"t": "ping"}))
    await recv_json(ws)
    check(len(g.events("session.waiting")) == 1, f"spät {g.events('session.waiting')}")
    await ws.close()
    await ws2.close()
    g.stop()


def stamp(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%SZ")


def purge_at_start():
    data = os.path.join(TMP, "purge")
    g = start("purge")
    g.stop()
    now = datetime.now(timezone.utc)

    def session(sid, ended_days, expires=None):
        return {"sid": sid, "deviceId": "d1", "state": "ended", "result": "techniker-beendet",
                "record": True, "created": stamp(now - timedelta(days=ended_days, hours=1)),
                "ended": stamp(now - timedelta(days=ended_days)),
                "recExpires": stamp(expires) if expires else "0001-01-01T00:00:00Z"}

    st = {"Devices": None, "Revoked": None, "Nets": {}, "Locks": None}
    st["Sessions"] = [session("alt61", 61), session("alt59", 59),
                      session("abgelaufen", 3, now - timedelta(hours=2)),
                      session("gueltig", 3, now + timedelta(days=5))]
    with open(g.state_path(), "w", encoding="utf-8") as f:
        json.dump(st, f)
    for sid in ("alt61", "alt59", "abgelaufen", "gueltig"):
        with open(os.path.join(data, "rec", sid + ".rec"), "wb") as f:
            f.write(b"x")
    g = start("purge")
    sids = {s["sid"]: s for s in g.state()["Sessions"]}
    check(sorted(sids) == ["abgelaufen", "alt59", "gueltig"], f"nach dem Aufräumen {sorted(sids)}")
    present = sorted(n for n in os.listdir(os.path.join(data, "rec")))
    check(present == ["alt59.rec", "gueltig.rec"], f"Dateien {present}")
    check(g.events("recording.expired") == ["abgelaufen"], f"recording.expired "
          f"{g.events('recording.expired')}")
    status, v = g.signed("GET", "/api/session/abgelaufen")
    check(v.get("recording") is False and v.get("recordRequested") is True, f"abgelaufen {v}")
    g.stop()


try:
    asyncio.run(agent_link())
    asyncio.run(sessions_api())
    asyncio.run(held_back())
    purge_at_start()
finally:
    for p in gateways:
        p.stop()
    if not failures:
        shutil.rmtree(TMP, ignore_errors=True)

if failures:
    print(f"{len(failures)} Fehler", file=sys.stderr)
    sys.exit(1)
print("Gateway-Agentenverbindung und Sitzungen: alles in Ordnung")
