"""Clients that hold a listener without doing their part, from the loopback addresses
127.0.0.2 on, for the tests that check that everybody else is still served."""
import http.client
import socket


def unfinished_bodies(addr, count, path="/", length=4096, addresses=5):
    """`count` connections from `addresses` addresses in turn that send a POST header
    announcing `length` bytes and one byte of the body, then nothing; the caller closes them.
    A connection the listener refuses on arrival is kept all the same."""
    host, port = addr.rsplit(":", 1)
    held = []
    for i in range(count):
        s = socket.socket()
        s.bind((f"127.0.0.{2 + i % addresses}", 0))
        s.connect((host, int(port)))
        try:
            s.sendall(f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: {length}\r\n\r\n{{"
                      .encode())
        except OSError:
            pass
        held.append(s)
    return held


def statuses(addr, path="/healthz", count=10, tls_context=None):
    """The status of `count` GET requests from 127.0.0.1, each on a connection of its own;
    0 for one that got no answer within half a minute."""
    host, port = addr.rsplit(":", 1)
    out = []
    for _ in range(count):
        if tls_context:
            conn = http.client.HTTPSConnection(host, int(port), timeout=30, context=tls_context)
        else:
            conn = http.client.HTTPConnection(host, int(port), timeout=30)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            r.read()
            out.append(r.status)
        except OSError:
            out.append(0)
        finally:
            conn.close()
    return out
