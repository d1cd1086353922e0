#!/usr/bin/python3
"""A scripted stand-in for the Microsoft services, reached through PELKAR_M365_ENDPOINT.

Paths arrive as "/HOST/PATH?QUERY". Answers, in this order:
- the first entry of the --script file (a JSON list) whose "path" is the request's path and
  whose "query" (when given) occurs in its query, as long as its "times" (default 1) last:
  {"path", "query", "times", "delay" (seconds before the answer), "status",
  "headers": {name: value}, "body": text or "json": value, "size": with a text body, the
  body's length after padding it with lines of "x", streamed in pieces and never held whole};
- the token endpoint hands out tokens ("expires_in" from --expires);
- "/graph.microsoft.com/v1.0/users" is a collection of --users users paged by "$top" with
  absolute next links carrying "$skiptoken" (--next-host names their host);
- "/storeedgefd.dsx.mp.microsoft.com/v9.0/..." answers a small catalogue search;
- "{stub}" in a scripted body stands for the stub's own "http://127.0.0.1:PORT" (next links);
- every other path answers 404.
Every request is appended to --log as one JSON line (method, path, query, headers, body (its
first --body-limit bytes when given) and,
for a form, "form" as urllib.parse.parse_qs reads it). Prints "Stub auf http://127.0.0.1:PORT",
or "PORT <n>" with --port-line (tests/support/python_peer.h).
"""
import argparse
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
SCRIPT = []
LOCK = threading.Lock()


def scripted(path, query):
    with LOCK:
        for entry in SCRIPT:
            if entry["path"] != path or entry.get("query", "") not in query:
                continue
            if entry.setdefault("times", 1) <= 0:
                continue
            entry["times"] -= 1
            return entry
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=None, content_type="application/json"):
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, status, head, size):
        self.send_response(status)
        self.send_header("Content-Type", "message/rfc822")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        piece = (b"x" * 76 + b"\r\n") * 13797  # about 1 MiB
        try:
            self.wfile.write(head)
            left = size - len(head)
            while left > 0:
                self.wfile.write(piece[:left])
                left -= min(left, len(piece))
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def answer(self, status, obj):
        self.send(status, json.dumps(obj).encode())

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        body = body[:ARGS.body_limit]
        url = urllib.parse.urlsplit(self.path)
        record = {"method": self.command, "path": url.path, "query": url.query,
                  "headers": dict(self.headers.items()), "body": body}
        if self.headers.get("Content-Type") == "application/x-www-form-urlencoded":
            record["form"] = urllib.parse.parse_qs(body, keep_blank_values=True)
        with LOCK, open(ARGS.log, "a") as f:
            f.write(json.dumps(record) + "\n")

        entry = scripted(url.path, url.query)
        if entry is not None:
            time.sleep(entry.get("delay", 0))
            if "json" in entry:
                data, kind = json.dumps(entry["json"]), "application/json"
            else:
                data, kind = entry.get("body", ""), "text/plain"
            data = data.replace("{stub}", "http://127.0.0.1:%d" % self.server.server_address[1])
            data = data.encode()
            if "size" in entry:
                return self.stream(entry["status"], data, entry["size"])
            return self.send(entry["status"], data, entry.get("headers"), kind)
        if url.path.endswith("/oauth2/v2.0/token"):
            return self.answer(200, {"access_token": "stub-token", "expires_in": ARGS.expires,
                                     "token_type": "Bearer"})
        if url.path == "/graph.microsoft.com/v1.0/users":
            q = urllib.parse.parse_qs(url.query)
            top = int(q.get("$top", ["100"])[0])
            skip = int(q.get("$skiptoken", ["0"])[0])
            page = {"value": [{"id": "u%d" % i} for i in range(skip, min(ARGS.users, skip + top))]}
            if skip + top < ARGS.users:
                page["@odata.nextLink"] = "https://%s/v1.0/users?$top=%d&$skiptoken=%d" % (
                    ARGS.next_host, top, skip + top)
            return self.answer(200, page)
        if url.path.startswith("/storeedgefd.dsx.mp.microsoft.com/v9.0/"):
            return self.answer(200, {"Data": [{"PackageIdentifier": "9WZDNCRFJ3TJ",
                                               "PackageName": "Netflix"}]})
        return self.answer(404, {"error": {"code": "NotFound", "message": "stub"}})

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = handle_any


def main():
    global ARGS, SCRIPT
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--users", type=int, default=0)
    p.add_argument("--expires", type=int, default=3600)
    p.add_argument("--next-host", default="graph.microsoft.com")
    p.add_argument("--script")
    p.add_argument("--port-line", action="store_true")
    # Bytes of a request body the log keeps, so a test that uploads gigabytes keeps no
    # copy of them.
    p.add_argument("--body-limit", type=int, default=None)
    ARGS = p.parse_args()
    if ARGS.script:
        with open(ARGS.script) as f:
            SCRIPT = json.load(f)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.port_line:
        print("PORT %d" % server.server_address[1], flush=True)
    else:
        print("Stub auf http://127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
