"""The outside system's side of the push relay's signed requests: the five signed lines and
their headers, made with nothing but hmac and hashlib."""
import hashlib
import hmac
import os
import time


def canonical(ts, nonce, method, target, body):
    """Time stamp, nonce, method, request target and the body's SHA-256 in hex, one a line."""
    return "\n".join([ts, nonce, method, target, hashlib.sha256(body).hexdigest()])


def signature(secret, text):
    return hmac.new(secret, text.encode(), hashlib.sha256).hexdigest()


def headers(secret, method, target, body=b"", ts=None, nonce=None, sig=None):
    """The three headers of a signed request; `ts`, `nonce` and `sig` replace what would be
    made (`sig` is a function of the right signature when callable)."""
    ts = str(int(time.time())) if ts is None else ts
    nonce = os.urandom(16).hex() if nonce is None else nonce
    good = signature(secret, canonical(ts, nonce, method, target, body))
    if callable(sig):
        good = sig(good)
    elif sig is not None:
        good = sig
    return {"X-TOLVI-TS": ts, "X-TOLVI-Nonce": nonce, "X-TOLVI-Sig": good}
