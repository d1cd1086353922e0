"""Loopback ports held for children that must be told their port number before they listen
(a role of the program, a peer tool), and for ports where nothing may answer.

A port found free and released again can be taken by a test running beside before the child
binds it. A held port stays bound (SO_REUSEADDR, not listening) for as long as it is held: the
kernel hands it to no other socket, neither for a bind to port 0 nor as the own end of an
outgoing connection; a connection to it is refused until the child listens; and the child,
binding with SO_REUSEADDR as our listeners and Python's servers do, can listen on it, also
again after a restart on the same port."""

import socket

_kept = []


class HeldPort:
    """A fresh port on `host`, held until `close` (or the end of a `with` block)."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def held_port(host="127.0.0.1"):
    """The number of a port on `host` held until the test process ends."""
    held = HeldPort(host)
    _kept.append(held)
    return held.port
