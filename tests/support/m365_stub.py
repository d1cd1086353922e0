#!/usr/bin/python3
"""A scripted stand-in for the Microsoft services, reached through PELKAR_M365_ENDPOINT.

Paths arrive as "/HOST/PATH?QUERY". The token endpoint hands out tokens ("expires_in" from
--expires); "/graph.microsoft.com/v1.0/users" is a collection of --users users paged by "$top"
with absolute next links carrying "$skiptoken" (--next-host names their host); every other
path answers 404. Every request is appended to --log as one JSON line. Prints "PORT PID".
"""
import argparse
import json
import os
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        url = urllib.parse.urlsplit(self.path)
        with open(ARGS.log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": url.path, "query": url.query,
                                "headers": dict(self.headers.items()), "body": body}) + "\n")
        if url.path.endswith("/oauth2/v2.0/token"):
            return self.answer(200, {"access_token": "stub-token", "expires_in": ARGS.expires})
        if url.path == "/graph.microsoft.com/v1.0/users":
            q = urllib.parse.parse_qs(url.query)
            top = int(q.get("$top", ["100"])[0])
            skip = int(q.get("$skiptoken", ["0"])[0])
            page = {"value": [{"id": "u%d" % i} for i in range(skip, min(ARGS.users, skip + top))]}
            if skip + top < ARGS.users:
                page["@odata.nextLink"] = "https://%s/v1.0/users?$top=%d&$skiptoken=%d" % (
                    ARGS.next_host, top, skip + top)
            return self.answer(200, page)
        return self.answer(404, {"error": {"code": "NotFound", "message": "stub"}})

    do_GET = do_POST = do_PATCH = do_DELETE = handle_any


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--users", type=int, default=0)
    p.add_argument("--expires", type=int, default=3600)
    p.add_argument("--next-host", default="graph.microsoft.com")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], os.getpid(), flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
