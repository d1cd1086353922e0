"""Device enrolment and the device registry API of the remote-control gateway, against the
binary: tokens made here with python's hmac, the state file read back, the refusals in the
order of their checks, the failure limit and the signed registry routes."""
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check, failures  # noqa: E402
from gw_support import SECRET, Gateway as GatewayProcess, b64url  # noqa: E402

PELKAR = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="gw-reg-e2e-")

TOKEN_DENIED = {"error": "Registrierungstoken ungültig, abgelaufen oder widerrufen"}
gateways = []


class Gateway(GatewayProcess):
    def __init__(self, data):
        super().__init__(PELKAR, data, TMP)
        gateways.append(self)

    def enroll(self, body, client=None):
        headers = {"Content-Type": "application/json"}
        if client:
            headers["X-Forwarded-For"] = client  # believed from a loopback peer
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        status, data = self.request("POST", "/api/enroll", raw, headers)
        return status, data


def token(cust, ser="ser-1", kind="enroll", exp=None):
    payload = {"k": kind, "cust": cust, "ser": ser,
               "exp": int(time.time()) + 3600 if exp is None else exp}
    first = b64url(json.dumps(payload, sort_keys=True, separators=(",", ":")).encode())
    return first + "." + b64url(hmac.new(SECRET.encode(), first.encode(), hashlib.sha256).digest())


def pubkey(n=32):
    return base64.b64encode(os.urandom(n)).decode()


def urlsafe_key():
    while True:
        raw = os.urandom(32)
        std, url = base64.b64encode(raw).decode(), base64.urlsafe_b64encode(raw).decode()
        if std != url:
            return url


def device(cust="c1", host="PC-Empfang", **extra):
    body = {"token": token(cust), "hostname": host, "entraId": "", "os": "Windows – PC",
            "user": "PRAXIS\\anna", "version": "2.3.0", "pubKey": pubkey()}
    body.update(extra)
    return body


def events(g, ev):
    return [l["detail"] for l in g.log() if l["ev"] == ev]


def enrolment_and_state():
    g = Gateway(os.path.join(TMP, "one"))
    body = device()
    status, data = g.enroll(body)
    answer = json.loads(data)
    check(status == 200 and re.fullmatch(r"[0-9a-f]{24}", answer.get("deviceId", "")) and
          answer == {"customer": "c1", "deviceId": answer["deviceId"], "updateKey": ""},
          f"Registrierung {status} {data}")
    check(data.decode().startswith('{"customer":"c1","deviceId":"'), f"kompakt {data}")
    st = g.state()
    check(list(st.keys()) == ["Devices", "Sessions", "Revoked", "Nets", "Locks"], f"state {st}")
    check(st["Sessions"] is None and st["Nets"] == {} and st["Locks"] is None, f"state {st}")
    devs = st["Devices"] or []
    check(len(devs) == 1, f"ein Gerät {devs}")
    if devs:
        d = devs[0]
        check(list(d.keys()) == ["id", "customer", "hostname", "entraId", "os", "user", "version",
                                 "pubKey", "enrolled", "lastSeen", "logonAt"], f"Schlüssel {d}")
        check(d["id"] == answer["deviceId"] and d["pubKey"] == body["pubKey"] and
              d["hostname"] == "PC-Empfang" and d["logonAt"] == "0001-01-01T00:00:00Z",
              f"Gerät {d}")
    check(any(answer["deviceId"] in e and "Kunde c1 von 127.0.0.1" in e
              for e in events(g, "enroll.ok")), f"enroll.ok {events(g, 'enroll.ok')}")

    # Refusals that count as failures, all with the one token message.
    status, data = g.signed_raw("POST", "/api/revoke-token", json.dumps({"serial": "weg"}).encode())
    check(status == 200 and json.loads(data) == {"ok": True}, f"revoke {status} {data}")
    cases = [
        ("31-Byte-Schlüssel", device(pubKey=pubkey(31))),
        ("base64url-Schlüssel", device(pubKey=urlsafe_key())),
        ("leerer Name", device(host="   ")),
        ("Token-Art view", device(token=token("c1", kind="view"))),
        ("abgelaufen", device(token=token("c1", exp=int(time.time()) - 5))),
        ("widerrufen", device(token=token("c1", ser="weg"))),
        ("ohne Kunde", device(token=token(""))),
        ("langer Name, falscher Schlüssel", device(host="h" * 100, pubKey="kein base64")),
    ]
    for i, (name, body) in enumerate(cases):
        status, data = g.enroll(body, client=f"10.50.0.{i + 1}")
        check(status == 403 and json.loads(data) == TOKEN_DENIED, f"{name}: {status} {data}")
    denied = events(g, "enroll.denied")
    check(len(denied) == len(cases), f"enroll.denied {denied}")
    check("von 10.50.0.8 Gerät " + "h" * 60 in denied, f"Name auf 60 gekürzt {denied[-1:]}")
    for bad in (b"kein json", b'{"token": 5}', b"[1]"):
        status, data = g.enroll(bad, client="10.50.0.1")
        check(status == 400 and data == b'{"error":"ung\xc3\xbcltige Anfrage"}\n',
              f"{bad}: {status} {data}")
    check(len(events(g, "enroll.denied")) == len(cases), "kein enroll.denied für kaputte Anfragen")
    g.stop()


def order_of_checks():
    d = os.path.join(TMP, "order")
    g = Gateway(d)
    status, _ = g.signed_raw("POST", "/api/nets",
                         json.dumps({"customer": "c2", "nets": "10.1.0.0/16"}).encode())
    check(status == 200, "Netze für c2")
    # A valid token from the wrong network: the network message, even with a bad key.
    status, data = g.enroll(device("c2", pubKey="x"), client="10.2.0.1")
    check(status == 403 and json.loads(data) == {
        "error": "Zugriff aus diesem Netz für diesen Kunden nicht zugelassen"},
        f"Netz abgelehnt {status} {data}")
    check("Registrierung für Kunde c2 aus nicht zugelassenem Netz 10.2.0.1" in
          events(g, "net.denied"), f"net.denied {events(g, 'net.denied')}")
    # An expired token from there: the network does not matter for it.
    status, data = g.enroll(device("c2", token=token("c2", exp=1)), client="10.2.0.1")
    check(status == 403 and json.loads(data) == TOKEN_DENIED, f"abgelaufen aus Netz {status}")
    status, _ = g.enroll(device("c2"), client="10.1.5.5")
    check(status == 200, f"c2 aus seinem Netz {status}")
    g.signed_raw("POST", "/api/revoke-token", json.dumps({"serial": "ser-3"}).encode())
    g.stop()

    # Stops stand in the state file; a revoked token of a stopped customer still meets the stop.
    st = g.state()
    st["Locks"] = {"c3": {"scope": "c3", "since": "2025-03-01T08:15:00Z", "by": "Test",
                          "reason": "Prüfung"}}
    with open(os.path.join(d, "state.json"), "w", encoding="utf-8") as f:
        json.dump(st, f)
    g = Gateway(d)
    status, data = g.enroll(device("c3", token=token("c3", ser="ser-3")), client="10.3.0.1")
    check(status == 423 and data == b'{"error":"Registrierung gesperrt (Not-Aus)"}\n',
          f"Not-Aus {status} {data}")
    check("Registrierung für Kunde c3 abgewiesen: Not-Aus Kunde c3" in events(g, "enroll.locked"),
          f"enroll.locked {events(g, 'enroll.locked')}")
    status, _ = g.enroll(device("c4"), client="10.3.0.1")
    check(status == 200, f"anderer Kunde ohne Not-Aus {status}")
    g.stop()
    st = g.state()
    st["Locks"]["*"] = {"scope": "*", "since": "2025-03-01T08:15:00Z", "by": "Test",
                        "reason": "Prüfung"}
    with open(os.path.join(d, "state.json"), "w", encoding="utf-8") as f:
        json.dump(st, f)
    g = Gateway(d)
    status, _ = g.enroll(device("c4"), client="10.3.0.1")
    check(status == 423 and "Registrierung für Kunde c4 abgewiesen: Not-Aus GLOBAL" in
          events(g, "enroll.locked"), f"globaler Not-Aus {status}")

    # 20 failures of one address, then the 21st attempt is not even looked at.
    for i in range(20):
        status, _ = g.enroll(device("c5", token=token("c5", kind="view")), client="10.9.9.9")
        check(status == 403, f"Fehlversuch {i} {status}")
        if i == 10:
            status, _ = g.enroll(b"{", client="10.9.9.9")  # not counted
            check(status == 400, "kaputte Anfrage zwischendurch")
    status, data = g.enroll(device("c5"), client="10.9.9.9")
    check(status == 429 and json.loads(data) == {"error": "zu viele Fehlversuche"},
          f"21. Versuch {status} {data}")
    status, _ = g.enroll(b"{", client="10.9.9.8")
    check(status == 400, "andere Adresse unberührt")
    g.stop()


def registry_api():
    g = Gateway(os.path.join(TMP, "api"))
    status, data = g.signed_raw("GET", "/api/devices")
    check(status == 200 and data == b'{"devices":[]}\n', f"leere Liste {status} {data}")
    ids = {}
    for cust, host in (("c1", "zeta"), ("c1", "Alpha"), ("c2", "beta"), ("c1", "Mitte")):
        status, data = g.enroll(device(cust, host))
        ids[host] = json.loads(data)["deviceId"]
    status, data = g.signed_raw("GET", "/api/devices")
    names = [d["hostname"] for d in json.loads(data)["devices"]]
    check(names == ["Alpha", "beta", "Mitte", "zeta"], f"sortiert {names}")
    view = json.loads(data)["devices"][0]
    check(sorted(view) == sorted(["id", "customer", "hostname", "entraId", "os", "user", "version",
                                  "mode", "hint", "online", "busy", "enrolled", "lastSeen",
                                  "logonAt", "logons", "logonKnown"]), f"Ansicht {view}")
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", view["enrolled"]) and
          view["logonAt"] == "" and view["logons"] == [] and view["online"] is False,
          f"Ansicht Werte {view}")
    status, data = g.signed_raw("GET", "/api/devices?customer=c2")
    check([d["hostname"] for d in json.loads(data)["devices"]] == ["beta"], f"Kunde c2 {data}")

    status, data = g.signed_raw("POST", "/api/devices/match",
                            json.dumps({"customer": "c1", "ids": ["anna@praxis.de"]}).encode())
    doc = json.loads(data)
    check(status == 200 and doc["preferred"] == "" and
          [d["match"] for d in doc["devices"]] == [{"class": "offline"}] * 3,
          f"Zuordnung {status} {data}")
    status, data = g.signed_raw("POST", "/api/devices/match", json.dumps({"customer": ""}).encode())
    check(status == 400 and data == b'{"error":"Kunde fehlt"}\n', f"ohne Kunde {status} {data}")

    path = "/api/device/" + ids["zeta"]
    status, data = g.signed_raw("DELETE", path)
    check(status == 200 and data == b'{"ok":true}\n', f"löschen {status} {data}")
    status, data = g.signed_raw("DELETE", path)
    check(status == 404 and json.loads(data) == {"error": "Gerät unbekannt"}, f"2. {status} {data}")
    check("zeta (" + ids["zeta"] + ")" in events(g, "device.removed"), "device.removed")

    status, data = g.signed_raw("POST", "/api/revoke-token", b"{}")
    check(status == 400 and json.loads(data) == {"error": "Seriennummer fehlt"},
          f"ohne Seriennummer {status} {data}")
    for _ in range(2):
        status, data = g.signed_raw("POST", "/api/revoke-token",
                                json.dumps({"Serial": " s-9 "}).encode())
        check(status == 200 and json.loads(data) == {"ok": True}, f"widerrufen {status}")
    check(g.state()["Revoked"] == [" s-9 "], f"Revoked {g.state()['Revoked']}")
    status, data = g.enroll(device(token=token("c1", ser=" s-9 ")))
    check(status == 403, f"widerrufener Token {status}")
    # Unsigned, the registry answers nothing.
    status, _ = g.request("GET", "/api/devices")
    check(status == 401, f"unsigniert {status}")
    g.stop()


try:
    enrolment_and_state()
    order_of_checks()
    registry_api()
finally:
    for p in gateways:
        p.stop()
    if not failures:
        shutil.rmtree(TMP, ignore_errors=True)

if failures:
    print(f"{len(failures)} Fehler", file=sys.stderr)
    sys.exit(1)
print("Gateway-Registrierung: alles in Ordnung")
