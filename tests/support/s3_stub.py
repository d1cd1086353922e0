#!/usr/bin/python3
"""A scripted S3 answerer for the failure cases a real server does not produce on demand
(503 series, short ranges, broken listings, refused deletions).

  python3 s3_stub.py RULES.json RECORD.jsonl

RULES.json is a list of rules {"method": "GET", "query": "versions", "path": "/x",
"answers": [{"status": 503, "body": "...", "headers": {...}}, ...]}; "method", "query" (a
query parameter that must be present) and "path" (a substring of the path) are optional.
The first matching rule answers with its next answer, its last one repeating; without a
match the answer is 404 NoSuchKey. Each request is appended to RECORD.jsonl as
{"method", "path", "query", "headers"}. Prints "PORT <n>" once it listens."""

import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


class Stub(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    rules = []
    record = ""
    used = {}

    def log_message(self, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        answer = {"status": 404, "body": "<Error><Code>NoSuchKey</Code><Message>nicht da</Message></Error>"}
        with LOCK:
            with open(self.record, "a") as f:
                f.write(json.dumps({"method": self.command, "path": split.path, "query": split.query,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": body.decode("utf-8", "replace")}) + "\n")
            for i, rule in enumerate(self.rules):
                if rule.get("method", self.command) != self.command:
                    continue
                if "query" in rule and rule["query"] not in query:
                    continue
                if rule.get("path", "") not in split.path:
                    continue
                n = self.used.get(i, 0)
                self.used[i] = n + 1
                answers = rule["answers"]
                answer = answers[min(n, len(answers) - 1)]
                break
        data = answer.get("body", "")
        data = data.encode("latin-1") if isinstance(data, str) else bytes(data)
        if "repeat" in answer:
            data = data * answer["repeat"]
        self.send_response(answer["status"])
        for k, v in answer.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle


def main():
    with open(sys.argv[1]) as f:
        Stub.rules = json.load(f)
    Stub.record = sys.argv[2]
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Stub)
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
