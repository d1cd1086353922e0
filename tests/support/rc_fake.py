#!/usr/bin/python3
"""The main server's helper interface "/rc/" as a script plays it, for the helper's failure
rows, on a free loopback port.

Prints "PORT <n>" once it listens. Every request is appended to the record file as one JSON
line {"t" (seconds), "method", "path" (with the query), "contentType", "token", "screenW",
"screenH", "body" (base64)}. The answers come from the script file, read at every request:
{"hello": [answers], "poll": [answers], "quick": [answers]}, each answer {"status", "body" (JSON value)}; the
n-th request of its kind takes the n-th answer and the last one repeats. Consent and end
answer {"ok": true}. POST "/api/quick" (the gateway's quick-help registration) takes the
"quick" answers.
"""
import argparse
import base64
import http.server
import json
import threading
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--script", required=True)
    args = p.parse_args()
    lock = threading.Lock()
    counts = {"hello": 0, "poll": 0, "quick": 0}

    def answer(kind):
        with open(args.script) as f:
            answers = json.load(f).get(kind) or [{"status": 500, "body": {"error": "kein Skript"}}]
        with lock:
            n = counts[kind]
            counts[kind] += 1
        return answers[min(n, len(answers) - 1)]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n)
            with lock, open(args.record, "a") as f:
                f.write(json.dumps({
                    "t": time.time(), "method": "POST", "path": self.path,
                    "contentType": self.headers.get("Content-Type", ""),
                    "token": self.headers.get("X-RC-Token", ""),
                    "screenW": self.headers.get("X-Screen-W", ""),
                    "screenH": self.headers.get("X-Screen-H", ""),
                    "body": base64.b64encode(body).decode()}) + "\n")
            path = self.path.split("?")[0]
            if path == "/rc/hello":
                a = answer("hello")
            elif path == "/api/quick":
                a = answer("quick")
            elif path.endswith("/poll"):
                a = answer("poll")
            else:
                a = {"status": 200, "body": {"ok": True}}
            out = json.dumps(a["body"]).encode()
            self.send_response(a["status"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
