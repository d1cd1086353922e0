"""A client of the backup service's signed API, as the outside management system drives it:
every request signed with the shared secret (X-TOLVI-TS, X-TOLVI-Nonce, X-TOLVI-Sig over time
stamp, nonce, method, request URI and the body's SHA-256), and privacy views made with the
view key derived from the same secret. Standard library only."""
import base64
import hashlib
import hmac
import json
import os
import socket
import time
import urllib.error
import urllib.request

VIEW_LABEL = b"tolvi-m365|einsicht|v1"


def signature(secret, ts, nonce, method, uri, body):
    text = "\n".join([ts, nonce, method, uri, hashlib.sha256(body).hexdigest()])
    return hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()


def sign_headers(secret, method, uri, body=b"", skew=0, nonce=None, upper=False):
    ts = str(int(time.time()) + skew)
    nonce = nonce or os.urandom(12).hex()
    sig = signature(secret, ts, nonce, method, uri, body)
    return {"X-TOLVI-TS": ts, "X-TOLVI-Nonce": nonce,
            "X-TOLVI-Sig": sig.upper() if upper else sig}


def make_view(secret, view):
    """The header value of a privacy view: unpadded base64url of the JSON, ".", hex HMAC."""
    payload = base64.urlsafe_b64encode(json.dumps(view).encode()).decode().rstrip("=")
    key = hmac.new(secret.encode(), VIEW_LABEL, hashlib.sha256).digest()
    return payload + "." + hmac.new(key, payload.encode(), hashlib.sha256).hexdigest()


class Client:
    def __init__(self, base, secret):
        self.base = base.rstrip("/")
        self.secret = secret

    def request(self, method, uri, body=None, view=None, **signing):
        """(status, headers, decoded JSON or text) of one signed request; `body` is a dict
        (sent as JSON) or bytes."""
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        headers = sign_headers(self.secret, method, uri, data or b"", **signing)
        if view:
            headers["X-TOLVI-View"] = view
        if data is not None:
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.base + uri, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=120) as resp:
                return resp.status, dict(resp.headers), _decode(resp)
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), _decode(e)

    def partial_request(self, method, uri, size, part, **signing):
        """Sends a signed request that announces a body of `size` bytes, sends only its first
        `part` of them and waits for the answer; returns the answer's status line. A server
        that reads the whole body before it answers never answers this one."""
        host, port = self.base.split("//", 1)[1].split(":")
        body = b"a" * size
        headers = sign_headers(self.secret, method, uri, body, **signing)
        head = "%s %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n" % (method, uri, host, size)
        head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
        with socket.create_connection((host, int(port)), timeout=120) as s:
            s.sendall(head.encode())
            try:
                s.sendall(body[:part])
            except (BrokenPipeError, ConnectionResetError):
                pass  # answered and closed already: the answer is read below
            answer = b""
            while b"\r\n" not in answer:
                try:
                    more = s.recv(4096)
                except ConnectionResetError:
                    break
                if not more:
                    break
                answer += more
        return answer.split(b"\r\n", 1)[0].decode()


def _decode(resp):
    raw = resp.read()
    if (resp.headers.get("Content-Type") or "").startswith("application/json"):
        return json.loads(raw)
    return raw.decode("utf-8", "replace")
