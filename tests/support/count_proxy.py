#!/usr/bin/python3
"""A counting HTTP proxy between a client under test and its peer (the role "m365-sim").

Every request is passed on unchanged to --target (method, path with query, header fields and
body) and the answer back unchanged. Each passed request counts under "METHOD PATH" (the
path without its query); GET "/_zaehler" answers the counts as a JSON object and
"/_zaehler?leeren=1" answers them and starts again from zero. With --log every passed
request is also appended as one JSON line (method, path, query), with --bodies also its
body as text (undecodable bytes replaced).
Prints "PORT <n>" with --port-line (tests/support/python_peer.h), else "Proxy auf
http://127.0.0.1:PORT".

It also puts faults in: POST "/_stoerung" with {"match": text, "kind": kind, "times": n (default
1)} makes the next n requests whose path with query or body contains the text fail, without
reaching the peer unless said otherwise; "/_stoerung?leeren=1" drops every fault. Kinds: "500"
and "429" (a Microsoft error body, 429 with "Retry-After: 1"), "json" (200 with JSON that ends
early) and "abbruch" (the peer's own answer with its whole length announced, cut off halfway
and the connection closed).
"""
import argparse
import http.client
import json
import threading
import urllib.parse
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
COUNTS = Counter()
FAULTS = []
LOCK = threading.Lock()
HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers):
        self.send_response(status)
        for name, value in headers:
            if name.lower() not in HOP and name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_zaehler":
            with LOCK:
                body = json.dumps(dict(COUNTS)).encode()
                if "leeren=1" in url.query:
                    COUNTS.clear()
            return self.reply(200, body, [("Content-Type", "application/json")])
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if url.path == "/_stoerung":
            with LOCK:
                if "leeren=1" in url.query:
                    FAULTS.clear()
                else:
                    fault = json.loads(body or b"{}")
                    fault.setdefault("times", 1)
                    FAULTS.append(fault)
            return self.reply(200, b"{}", [("Content-Type", "application/json")])
        fault = None
        with LOCK:
            text = self.path + " " + (body or b"").decode("utf-8", "replace")
            for f in FAULTS:
                if f["times"] > 0 and f["match"] in text:
                    f["times"] -= 1
                    fault = f["kind"]
                    break
        if fault in ("500", "429"):
            error = json.dumps({"error": {"code": "ProxyFault", "message": "Störung " + fault}})
            extra = [("Retry-After", "1")] if fault == "429" else []
            return self.reply(int(fault), error.encode(),
                              [("Content-Type", "application/json")] + extra)
        if fault == "json":
            return self.reply(200, b'{"value": [{"id": ', [("Content-Type", "application/json")])
        with LOCK:
            COUNTS[self.command + " " + url.path] += 1
            if ARGS.log:
                with open(ARGS.log, "a") as f:
                    line = {"method": self.command, "path": url.path, "query": url.query}
                    if ARGS.bodies:
                        line["body"] = (body or b"").decode("utf-8", "replace")
                    f.write(json.dumps(line) + "\n")
        target = urllib.parse.urlsplit(ARGS.target)
        conn = http.client.HTTPConnection(target.hostname, target.port, timeout=300)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        try:
            conn.request(self.command, self.path, body=body, headers=headers)
            answer = conn.getresponse()
            data = answer.read()
            if fault == "abbruch":
                self.send_response(answer.status)
                self.send_header("Content-Type", answer.getheader("Content-Type") or "")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            self.reply(answer.status, data, answer.getheaders())
        finally:
            conn.close()

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = handle_any


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--target", required=True, help="http://HOST:PORT of the peer")
    p.add_argument("--log")
    p.add_argument("--bodies", action="store_true")
    p.add_argument("--port-line", action="store_true")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.port_line:
        print("PORT %d" % server.server_address[1], flush=True)
    else:
        print("Proxy auf http://127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
